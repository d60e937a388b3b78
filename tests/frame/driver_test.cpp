// The cycle driver in virtual time: schedule, progress, checkpoints, extensions and the end
// of the task, against the fake GUI RPC server or no client at all.
#include "frame/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boinc_api.h"
#include "client/link.h"
#include "error_numbers.h"
#include "fakes/fake_rpc_server.h"
#include "frame/journal.h"
#include "frame/options.h"
#include "frame/startup.h"
#include "frame/state.h"
#include "platform/platform.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

constexpr int64_t start_time = 1'700'000'000;

// The journal as it stood when the cache was renamed into place.
std::string saved_journal;

const std::string not_suspended =
    "<cc_status>\n<network_suspend_reason>0</network_suspend_reason>\n</cc_status>\n";
const std::string suspended =
    "<cc_status>\n<network_suspend_reason>4</network_suspend_reason>\n</cc_status>\n";

// A port on which nothing listens: the fake server's, once it has stopped.
int unused_port() {
    FakeRpcServer server;
    return server.port();
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class CycleDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        cwd_ = std::make_unique<ScopedCwd>(dir_.path());
        reset_process_state(dir_.file("out"));
        task_files.output_path = dir_.file("out");
        task_files.checkpoint_path = dir_.file("checkpoint");
        task_files.cache_path = dir_.file("cache");
        run_options.test_mode = true;
        run_options.data_dir = dir_.path();
        client_link.rpc_port = server_.port();
        clock_ = std::make_unique<VirtualClock>(start_time);
        boinc_fraction_done(0);
        // Each sleep shows the cycle it belongs to and what was reported for it.
        clock_->on_sleep = [this](int64_t) {
            cycle_starts_[progress.cycle_counter] = progress.cycle_start;
            fractions_[progress.cycle_counter] = boinc_get_fraction_done();
            if (on_sleep_) on_sleep_();
        };
    }

    void TearDown() override {
        clock_.reset();
        cwd_.reset();
    }

    void run() {
        testing::internal::CaptureStderr();
        status_ = run_cycles_until_end();
        stderr_ = testing::internal::GetCapturedStderr();
        journal_ = read_file(dir_.file("out"));
    }

    // The numbers of the cycle records, in journal order.
    std::vector<int> cycle_records() const {
        static const std::regex record(R"(^\d\d:\d\d:\d\d \(\d+\): cycle(\d+)$)");
        std::vector<int> numbers;
        std::istringstream lines(journal_);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, record)) numbers.push_back(std::stoi(match[1]));
        }
        return numbers;
    }

    // The cycle count saved in the checkpoint's first line.
    int checkpointed_cycles() const { return std::stoi(read_file(dir_.file("checkpoint"))); }

    static std::vector<int> one_to(int n) {
        std::vector<int> numbers;
        for (int i = 1; i <= n; ++i) numbers.push_back(i);
        return numbers;
    }

    int requests_of(const std::string& kind) const {
        int count = 0;
        for (const std::string& request : server_.requests()) count += request == kind;
        return count;
    }

    TempDir dir_;
    FakeRpcServer server_;
    std::unique_ptr<ScopedCwd> cwd_;
    std::unique_ptr<VirtualClock> clock_;
    std::function<void()> on_sleep_;
    std::map<int, int64_t> cycle_starts_;
    std::map<int, double> fractions_;
    int status_ = -1;
    std::string stderr_;
    std::string journal_;
};

TEST_F(CycleDriver, DefaultScheduleRunsEveryCycleOnTimeAndReportsProgress) {
    server_.set_reply("get_cc_status", not_suspended);
    run();

    EXPECT_EQ(status_, 0);
    EXPECT_EQ(cycle_records(), one_to(180));
    ASSERT_EQ(cycle_starts_.size(), 180u);
    for (int k = 1; k <= 180; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(cycle_starts_[k], start_time + 60 * (k - 1));
        EXPECT_EQ(fractions_[k], static_cast<double>(static_cast<float>(k) / 181.0f));
    }
    EXPECT_EQ(requests_of("get_cc_status"), 1);
    EXPECT_EQ(read_file(dir_.file("checkpoint")),
              "180\n" + std::to_string(start_time + 60 * 179) + "\n0\n");
    EXPECT_EQ(stderr_.find("Erreur"), std::string::npos) << stderr_;
    EXPECT_EQ(stderr_.find("checkpoint failed"), std::string::npos) << stderr_;
}

struct ExtensionCase {
    const char* name;
    bool network_suspended;  // at the first two end checks
    int run_entries;         // in the Run table until the end of cycle 4
    int expected_cycles;
    const char* message;
    int message_count;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

class CycleDriverExtension : public CycleDriver,
                             public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(CycleDriverExtension, EndCheckAddsOneCycleAtATime) {
    const ExtensionCase& c = GetParam();
    run_options.cycle_count = 3;
    server_.set_reply("get_cc_status", c.network_suspended ? suspended : not_suspended);
    for (int i = 0; i < c.run_entries; ++i)
        collection.Run["task_" + std::to_string(i) + ";cpu;Alpha;astro|Astro;x86;"] = 1.0;
    on_sleep_ = [&] {
        if (progress.cycle_counter >= 4) server_.set_reply("get_cc_status", not_suspended);
        if (progress.cycle_counter >= 4 && c.run_entries == 1) collection.Run.clear();
    };
    run();

    EXPECT_EQ(status_, 0);
    EXPECT_EQ(cycle_records(), one_to(c.expected_cycles));
    EXPECT_EQ(requests_of("get_cc_status"), c.expected_cycles - 2);
    EXPECT_EQ(count_of(stderr_, c.message), c.message_count) << stderr_;
    EXPECT_TRUE(collection.Run.empty()) << "the end of the task empties the Run table";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleDriverExtension,
    ::testing::Values(
        // Suspended at the checks after cycles 3 and 4 (the reply changes during cycle 4).
        ExtensionCase{"NetworkSuspended", true, 0, 4, " Activite reseau suspendue\n", 1},
        ExtensionCase{"OneRunEntry", false, 1, 4, " Aucun projet actif\n", 1},
        ExtensionCase{"NoRunEntry", false, 0, 3, " Aucun projet actif\n", 0},
        ExtensionCase{"TwoRunEntries", false, 2, 3, " Aucun projet actif\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CycleDriver, SuspensionThatLastsExtendsAgainAtEveryEndCheck) {
    run_options.cycle_count = 2;
    server_.set_reply("get_cc_status", suspended);
    on_sleep_ = [&] {
        if (progress.cycle_counter >= 5) server_.set_reply("get_cc_status", not_suspended);
    };
    run();

    EXPECT_EQ(cycle_records(), one_to(5));
    EXPECT_EQ(count_of(stderr_, " Activite reseau suspendue\n"), 3);
    // The extension counts in the progress: cycle 3 of an extended task of 3 is 3 / 4.
    EXPECT_EQ(fractions_[3], static_cast<double>(3.0f / 4.0f));
}

// A restart with the checkpoint at the largest counter, while the network is suspended: the
// extra cycle runs (the counter cannot go further and stays there) instead of the extension
// wrapping round and ending the task at once.
TEST_F(CycleDriver, ExtensionAtTheLargestCounterStillRunsTheExtraCycle) {
    constexpr int largest = 2147483647;
    progress.cycle_counter = largest;
    progress.cycle_start = start_time - 600;
    server_.set_reply("get_cc_status", suspended);
    on_sleep_ = [&] {
        if (requests_of("get_cc_status") >= 2) server_.set_reply("get_cc_status", not_suspended);
    };
    run();

    EXPECT_EQ(status_, 0);
    // Suspended before the first cycle and at the end check after it: two extra cycles.
    EXPECT_EQ(cycle_records(), (std::vector<int>{largest, largest})) << journal_;
    EXPECT_EQ(count_of(stderr_, " Activite reseau suspendue\n"), 2) << stderr_;
    EXPECT_EQ(checkpointed_cycles(), largest);
}

struct ShortCycleCase {
    int cycle_length;
    int64_t sleep_before_each_later_cycle_ms;
};

void PrintTo(const ShortCycleCase& c, std::ostream* os) {
    *os << "cycle_length " << c.cycle_length;
}

class CycleDriverShortCycles : public CycleDriver,
                               public ::testing::WithParamInterface<ShortCycleCase> {};

TEST_P(CycleDriverShortCycles, CyclesFollowWithoutWaitingBeyondTheirLength) {
    run_options.cycle_length = GetParam().cycle_length;
    run_options.cycle_count = 4;
    server_.set_reply("get_cc_status", not_suspended);
    run();

    EXPECT_EQ(cycle_records(), one_to(4));
    EXPECT_EQ(clock_->slept_ms(), 3 * GetParam().sleep_before_each_later_cycle_ms);
    EXPECT_EQ(checkpointed_cycles(), 4);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CycleDriverShortCycles,
                         ::testing::Values(ShortCycleCase{1, 1000}, ShortCycleCase{0, 0},
                                           ShortCycleCase{-5, 0}));

class CycleDriverOutputFilePass : public CycleDriver, public ::testing::WithParamInterface<int> {};

// The output-file pass measures a task's output files between cycles; it needs a cycle of at
// least two seconds.
TEST_P(CycleDriverOutputFilePass, RunsOnlyInCyclesOfTwoSecondsOrMore) {
    const int length = GetParam();
    TempDir slot;
    write_file(slot.file("wu_a1_0_0"), std::string(1234, 'x'));
    // The survey fails, so that the task stays in the tables from one cycle to the next.
    server_.set_behaviour("get_results_active", FakeRpcServer::Behaviour::close_early);
    collection.Result["wu_a1_0"] = "cpu;Alpha;astro|Astro;x86;";
    collection.Dir["wu_a1_0"] = slot.path();
    run_options.cycle_length = length;
    run_options.cycle_count = 2;
    run();

    EXPECT_EQ(cycle_records(), one_to(2));
    const auto measured = collection.Size_file_result.find("wu_a1_0_0");
    if (length < 2) {
        EXPECT_EQ(measured, collection.Size_file_result.end());
    } else {
        ASSERT_NE(measured, collection.Size_file_result.end());
        EXPECT_EQ(measured->second, 1234.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CycleDriverOutputFilePass, ::testing::Values(1, 2, 60));

struct NoCycleCase {
    int cycle_count;
    const std::string* cc_status;  // null: no client listening
    int expected_cycles;
    const char* message;
    int message_count;
};

void PrintTo(const NoCycleCase& c, std::ostream* os) {
    *os << "cycle_count " << c.cycle_count << ", "
        << (!c.cc_status                ? "no client"
            : c.cc_status == &suspended ? "suspended"
                                        : "not suspended");
}

class CycleDriverNoCycleLeft : public CycleDriver,
                               public ::testing::WithParamInterface<NoCycleCase> {};

// A first start with no cycle to run, or a restart after the last checkpointed cycle: the
// client status decides whether one more cycle runs.
TEST_P(CycleDriverNoCycleLeft, StatusBeforeTheFirstCycleDecidesOnOneMore) {
    const NoCycleCase& c = GetParam();
    run_options.cycle_count = c.cycle_count;
    if (c.cycle_count > 0) {
        progress.cycle_counter = c.cycle_count;
        progress.cycle_start = start_time - 600;
    }
    if (c.cc_status)
        server_.set_reply("get_cc_status", *c.cc_status);
    else
        client_link.rpc_port = unused_port();
    on_sleep_ = [&] { server_.set_reply("get_cc_status", not_suspended); };
    run();

    EXPECT_EQ(status_, 0);
    const int first = c.cycle_count > 0 ? c.cycle_count : 0;
    std::vector<int> expected;
    for (int i = 1; i <= c.expected_cycles; ++i) expected.push_back(first + i);
    EXPECT_EQ(cycle_records(), expected);
    if (c.message) {
        EXPECT_EQ(count_of(stderr_, c.message), c.message_count) << stderr_;
    }
    // The end of the task writes a last checkpoint in every case.
    EXPECT_EQ(checkpointed_cycles(), first + c.expected_cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleDriverNoCycleLeft,
    ::testing::Values(NoCycleCase{0, &not_suspended, 0, nullptr, 0},
                      NoCycleCase{-3, &not_suspended, 0, nullptr, 0},
                      NoCycleCase{0, &suspended, 1, " Activite reseau suspendue\n", 1},
                      NoCycleCase{10, &not_suspended, 0, nullptr, 0},
                      NoCycleCase{10, &suspended, 1, " Activite reseau suspendue\n", 1},
                      // Before cycle 11 and again at the end check that follows it.
                      NoCycleCase{10, nullptr, 1, " Erreur reception cc_status\n", 2}));

struct RestartCase {
    const char* name;
    int64_t restart_after_cycle_start;  // virtual time of the restart, from the saved start
    int64_t expected_next_start;        // from the saved start
    int64_t expected_wait_ms;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class CycleDriverRestart : public CycleDriver, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(CycleDriverRestart, NextCycleIsMeasuredFromTheSavedCycleStart) {
    const RestartCase& c = GetParam();
    const int64_t saved_start = start_time;
    progress.cycle_counter = 12;
    progress.cycle_start = saved_start;
    run_options.cycle_count = 14;
    clock_->set_seconds(saved_start + c.restart_after_cycle_start);
    server_.set_reply("get_cc_status", not_suspended);
    run();

    EXPECT_EQ(cycle_records(), (std::vector<int>{13, 14}));
    ASSERT_FALSE(clock_->sleeps().empty());
    EXPECT_EQ(cycle_starts_[13], saved_start + c.expected_next_start);
    EXPECT_EQ(cycle_starts_[14], saved_start + c.expected_next_start + 60);
    // The wait before cycle 13 is whatever was slept before it began.
    int64_t waited_ms = 0;
    for (const VirtualClock::Sleep& sleep : clock_->sleeps())
        if (sleep.at_ms < (saved_start + c.expected_next_start) * 1000) waited_ms += sleep.ms;
    EXPECT_EQ(waited_ms, c.expected_wait_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleDriverRestart,
    ::testing::Values(RestartCase{"TwentySecondsIntoTheCycle", 20, 60, 40'000},
                      RestartCase{"LongAfterTheLastCheckpoint", 5000, 5000, 0},
                      // The clock was set back an hour between the runs: the wait is capped
                      // at one cycle length instead of lasting an hour and a minute.
                      RestartCase{"ClockSetBackAnHour", -3600, -3540, 60'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CycleDriver, ClockSetBackDuringTheOutputFilePassDelaysTheNextCycleByOneLengthAtMost) {
    run_options.cycle_count = 3;
    server_.set_reply("get_cc_status", not_suspended);
    bool set_back = false;
    on_sleep_ = [&] {
        if (!set_back && progress.cycle_counter == 2 &&
            clock_->seconds() == progress.cycle_start + 30) {
            set_back = true;
            clock_->set_seconds(clock_->seconds() - 3600);
        }
    };
    run();

    ASSERT_TRUE(set_back);
    EXPECT_EQ(cycle_records(), one_to(3));
    // Slept between the start of cycle 2 and the start of cycle 3: the 30 seconds of the pass
    // before the change, then one cycle length.
    const int64_t cycle2_start_ms = cycle_starts_[2] * 1000;
    int64_t slept_in_cycle2 = 0;
    bool in_cycle2 = false;
    for (const VirtualClock::Sleep& sleep : clock_->sleeps()) {
        if (sleep.at_ms == cycle2_start_ms) in_cycle2 = true;
        if (in_cycle2 && sleep.at_ms < cycle_starts_[3] * 1000) slept_in_cycle2 += sleep.ms;
    }
    EXPECT_LE(slept_in_cycle2, 2 * 60 * 1000);
    EXPECT_GE(slept_in_cycle2, 60 * 1000);
}

TEST_F(CycleDriver, HostIdZeroRunsOnlyCycleRecordsAndNoCheckpointUntilTheEnd) {
    run_options.test_mode = false;
    init_data.hostid = 0;
    std::strcpy(init_data.host_info.p_model, "Intel(R) Core(TM) i5");
    init_data.host_info.p_ncpus = 4;
    run_options.cycle_count = 3;
    bool checkpoint_during_task = false;
    on_sleep_ = [&] {
        checkpoint_during_task = checkpoint_during_task ||
                                 std::filesystem::exists(dir_.file("checkpoint")) ||
                                 std::filesystem::exists(dir_.file("cache"));
    };
    run();

    EXPECT_EQ(status_, 0);
    EXPECT_FALSE(checkpoint_during_task);
    EXPECT_EQ(cycle_records(), one_to(3));
    EXPECT_EQ(journal_.find("hostid;"), std::string::npos);
    EXPECT_EQ(journal_.find("p_model;"), std::string::npos);
    EXPECT_EQ(fractions_[3], 0.0) << "no progress is reported";
    // Each cycle still lasts a full cycle length.
    EXPECT_EQ(cycle_starts_[1], start_time);
    EXPECT_EQ(cycle_starts_[2], start_time + 60);
    EXPECT_EQ(progress.cycle_start, start_time + 120);
    // Neither the host information, the survey nor the end check asks the client.
    EXPECT_EQ(requests_of("get_host_info"), 0);
    EXPECT_EQ(requests_of("get_results_active"), 0);
    EXPECT_EQ(requests_of("get_cc_status"), 0);
    // The end of the task still writes its last checkpoint.
    EXPECT_EQ(checkpointed_cycles(), 3);
}

struct TaskTablesCase {
    const char* name;
    int cycle_counter;  // after start-up: 0 for a new task, else restored from the checkpoint
    bool task_tables_kept;
};

void PrintTo(const TaskTablesCase& c, std::ostream* os) { *os << c.name; }

class CycleDriverTaskTables : public CycleDriver,
                              public ::testing::WithParamInterface<TaskTablesCase> {};

// A new task starts its own tables afresh; a restarted one goes on with what it had gathered.
// The tables of the client's tasks carry over in both cases.
TEST_P(CycleDriverTaskTables, ANewTaskEmptiesOnlyTheTablesOfOneTask) {
    const TaskTablesCase& c = GetParam();
    progress.cycle_counter = c.cycle_counter;
    progress.cycle_start = start_time - 600;
    run_options.cycle_count = c.cycle_counter;  // no cycle to run: straight to the end
    collection.Delai["r1"] = "1699990000;1700500000";
    collection.Result["r1"] = "cpu;Alpha;astro|Astro;x86;";
    collection.Project["http://alpha/"] = "Alpha";
    collection.App["astro"] = "Astro";
    collection.Platform["astro_714"] = "x86";
    collection.Dl_app["astro"] = "Alpha;astro;1000.000000";
    collection.Active_project = {"Alpha"};
    run();

    EXPECT_EQ(collection.Delai.size(), 1u);
    EXPECT_EQ(collection.Result.size(), 1u);
    const size_t task_entries = c.task_tables_kept ? 1 : 0;
    EXPECT_EQ(collection.Project.size(), task_entries);
    EXPECT_EQ(collection.App.size(), task_entries);
    EXPECT_EQ(collection.Platform.size(), task_entries);
    EXPECT_EQ(collection.Dl_app.size(), task_entries);
    EXPECT_EQ(collection.Active_project.size(), task_entries);
    EXPECT_EQ(count_of(journal_, ";Dl_app;Alpha;astro;1000.000000;\n"), int(task_entries));
}

INSTANTIATE_TEST_SUITE_P(Cases, CycleDriverTaskTables,
                         ::testing::Values(TaskTablesCase{"NewTask", 0, false},
                                           TaskTablesCase{"RestartedTask", 12, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CheckpointFailureCase {
    const char* name;
    const char* blocking_directory;  // a directory where the driver needs a file, or null
    const char* cache_path;          // in the task's directory, or null
};

void PrintTo(const CheckpointFailureCase& c, std::ostream* os) { *os << c.name; }

class CycleDriverCheckpointFailure : public CycleDriver,
                                     public ::testing::WithParamInterface<CheckpointFailureCase> {};

TEST_P(CycleDriverCheckpointFailure, EveryCycleReportsTheFailureAndGoesOn) {
    const CheckpointFailureCase& c = GetParam();
    if (c.blocking_directory)
        write_file(dir_.file(std::string(c.blocking_directory) + "/keep"), "x");
    if (c.cache_path) task_files.cache_path = dir_.file(c.cache_path);
    run_options.cycle_count = 3;
    server_.set_reply("get_cc_status", not_suspended);
    run();

    EXPECT_EQ(cycle_records(), one_to(3));
    // Both failures return 1, which the message shows as that error number's text.
    const std::string expected_message =
        " checkpoint failed " + std::string(std::strerror(1)) + "\n";
    EXPECT_EQ(count_of(stderr_, expected_message), 3) << stderr_;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleDriverCheckpointFailure,
    ::testing::Values(CheckpointFailureCase{"TempCannotBeCreated", "temp", nullptr},
                      CheckpointFailureCase{"CacheCannotBeWritten", nullptr, "missing/cache"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no client listening, every request fails at once; each request that follows a failure
// by less than 31 seconds first waits until those 31 seconds are over.
TEST_F(CycleDriver, NoClientListeningStillRunsEveryCycleWithTheFailureMessages) {
    client_link.rpc_port = unused_port();
    run_options.cycle_length = 1;
    run_options.cycle_count = 3;
    run();

    EXPECT_EQ(status_, 0);
    EXPECT_EQ(cycle_records(), one_to(3));
    EXPECT_EQ(count_of(stderr_, " Erreur reception host_info\n"), 1) << stderr_;
    EXPECT_EQ(count_of(stderr_, " Erreur reception active_result\n"), 3) << stderr_;
    EXPECT_EQ(count_of(stderr_, " Erreur reception cc_status\n"), 1) << stderr_;
    // Without active results a cycle writes its cycle record and, in the first cycle, the host
    // records; nothing about the failures reaches the journal.
    static const std::regex cycle_or_host(
        R"(\d\d:\d\d:\d\d \(\d+\): cycle\d+|(hostid|p_model|edd);.*)");
    std::istringstream lines(journal_);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, cycle_or_host)) << line;
    EXPECT_EQ(count_of(journal_, "hostid;"), 1);
    // Cycle 1 asks for the host information at its start and for the active results 31 s
    // later; each later one-second cycle starts at once and its survey waits 31 s again.
    EXPECT_EQ(cycle_starts_[1], start_time);
    EXPECT_EQ(cycle_starts_[2], start_time + 31);
    EXPECT_EQ(cycle_starts_[3], start_time + 62);
    for (const VirtualClock::Sleep& sleep : clock_->sleeps())
        EXPECT_TRUE(sleep.ms == 31'000 || sleep.ms <= 1000) << sleep.ms;
    EXPECT_EQ(checkpointed_cycles(), 3);
}

// A task restarted after its last checkpointed cycle goes straight to its end: the lines of the
// last survey and the resources of its tasks come from the cache's mark, as no survey runs.
TEST_F(CycleDriver, EndAfterARestartWritesTheLastSurveysLinesFromTheMark) {
    const std::string task_key = "wu_b_0;cpu;Alpha;astro|Astro;x86;";
    run_options.cycle_count = 3;
    progress.cycle_counter = 3;
    progress.cycle_start = start_time - 30;
    collection.Run[task_key] = 3.0;
    collection.Run["wu_c_0;cpu;Alpha;astro|Astro;x86;"] = 1.0;
    found_mark.task = "/slot/out";
    found_mark.active_tasks = {"cpu;Alpha;astro|Astro;x86;;0.5 CPUs"};
    found_mark.resources = {{task_key, "0.5 CPUs"}};
    server_.set_reply("get_cc_status", not_suspended);
    run();

    EXPECT_EQ(status_, 0);
    const std::string t = std::to_string(start_time - 30);
    EXPECT_NE(journal_.find(t + ";run;" + task_key + ";3;0.5 CPUs\n" + t +
                            ";run;wu_c_0;cpu;Alpha;astro|Astro;x86;;1\n"
                            "Activetask\tcpu;Alpha;astro|Astro;x86;;0.5 CPUs\n"),
              std::string::npos)
        << journal_;
    EXPECT_EQ(journal_.substr(journal_.size() - 1), "\n");
}

// The end-of-task block is saved in the cache's mark, with the journal's length before it,
// before any of it reaches the journal; a restart then writes exactly that block again.
TEST_F(CycleDriver, EndOfTaskBlockIsSavedBeforeItIsWrittenAndRepeatedAfterAKill) {
    task_files.task = "/slot/out";
    write_file(dir_.file("out"), "");
    journal.open(dir_.file("out").c_str(), "ab");
    journal.printf("earlier;1\n");
    journal.flush();
    run_options.cycle_count = 0;
    collection.Dl_app["astro"] = "Alpha;astro|Astro;4096.000000";
    progress.cycle_counter = 1;  // a restarted task: its task tables stay
    server_.set_reply("get_cc_status", not_suspended);
    platform::file_operation_hook = [](const char* operation, const std::string& path, size_t size,
                                       bool done) {
        if (done && std::string(operation) == "rename" && path.find("cache") != std::string::npos)
            saved_journal = read_file(task_files.output_path);
        return size;
    };
    run();
    platform::file_operation_hook = nullptr;

    const std::string block = journal_.substr(std::string("earlier;1\n").size());
    EXPECT_EQ(saved_journal, "earlier;1\n") << "the block reached the journal before the mark";
    EXPECT_NE(block.find(";Dl_app;Alpha;astro|Astro;4096.000000;\n"), std::string::npos) << block;
    const std::string cache = read_file(dir_.file("cache"));
    std::string saved_lines = "Task_ending\t10\n";
    for (const std::string& line : lines_of(block)) saved_lines += "Task_end_line\t" + line + "\n";
    EXPECT_NE(cache.find(saved_lines), std::string::npos) << cache;

    // Killed after the block reached the journal, the restart cuts it and writes it once more.
    reset_process_state();
    task_files =
        TaskFiles{dir_.file("out"), dir_.file("checkpoint"), dir_.file("cache"), "/slot/out"};
    int open_errno = 0;
    ASSERT_EQ(restore_task(open_errno), 0);
    journal.printf("header;2\n");
    const int requests_before = static_cast<int>(server_.requests().size());
    run();
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(journal_, "earlier;1\nheader;2\n" + block);
    EXPECT_EQ(static_cast<int>(server_.requests().size()), requests_before)
        << "the repeated end asks the client nothing";
}

// A disk full for the whole task: the journal holds nothing, so the task must not pass for a
// success that the client would upload.
TEST_F(CycleDriver, JournalBytesLeftUnwrittenEndTheTaskWithAFailure) {
    if (journal.open("/dev/full", "wb") != 0) GTEST_SKIP() << "no /dev/full";
    run_options.cycle_count = 2;
    server_.set_reply("get_cc_status", not_suspended);
    run();

    EXPECT_NE(status_, 0);
    EXPECT_EQ(status_, ERR_WRITE);
    journal.open(dir_.file("out").c_str(), "wb");  // lets go of the records left unwritten
    const std::regex unwritten(
        R"(\d\d:\d\d:\d\d \(\d+\): Erreur ecriture fichier de sortie: \d+ octets non ecrits\n)");
    EXPECT_TRUE(std::regex_search(stderr_, unwritten)) << stderr_;
}

// A cache that can never be written: the checkpoint stays at the cycle the cache describes
// (here none), so a restart runs the cycles again rather than counting them from old tables,
// and it keeps the journal.
TEST_F(CycleDriver, CacheNeverWrittenKeepsTheCheckpointBackAndTheJournalForARestart) {
    task_files.cache_path = dir_.file("missing/cache");
    run_options.cycle_count = 3;
    server_.set_reply("get_cc_status", not_suspended);
    run();
    EXPECT_EQ(cycle_records(), one_to(3));
    EXPECT_EQ(checkpointed_cycles(), 0);

    reset_process_state();
    task_files =
        TaskFiles{dir_.file("out"), dir_.file("checkpoint"), dir_.file("missing/cache"), ""};
    int open_errno = 0;
    ASSERT_EQ(restore_task(open_errno), 0);
    EXPECT_EQ(progress.cycle_counter, 0);
    journal.printf("restarted\n");
    journal.flush();
    EXPECT_EQ(read_file(dir_.file("out")), journal_ + "restarted\n");
}

}  // namespace
