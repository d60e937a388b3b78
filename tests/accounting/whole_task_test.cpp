// A whole task of the program in a small BOINC world, in virtual time: tasks start, write
// their output files, finish and leave the client's list, and the task ends with its
// summaries. Run once straight through and once killed in the middle of a cycle and
// restarted from its checkpoint and cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounting/survey.h"
#include "client/link.h"
#include "fakes/fake_rpc_server.h"
#include "frame/clock.h"
#include "frame/driver.h"
#include "frame/journal.h"
#include "frame/options.h"
#include "frame/state.h"
#include "frame/messages.h"
#include "host/host.h"
#include "journal/check.h"
#include "support/fixture_world.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

constexpr int64_t start_time = 1'700'100'000;
constexpr int cycle_count = 5;
const std::string url = "http://alpha.example/";

const std::string not_suspended =
    "<cc_status>\n<network_suspend_reason>0</network_suspend_reason>\n</cc_status>\n";

// Thrown from the clock to stop the program where a kill would.
struct Killed {};

// The clock the program reads while a kill is armed: it stops the program at its first clock
// reading in the chosen cycle once that cycle's finished-task records have reached the file
// and its checkpoint has not been written, with nothing left in the journal's buffer.
// The task's virtual clock: a sleep advances it at once, after letting the world move on.
VirtualClock* task_clock = nullptr;
int kill_cycle = 0;
std::string kill_after_record;
std::string kill_journal_path;
std::string kill_checkpoint_path;
bool killed = false;

int64_t killing_now() {
    if (!killed && progress.cycle_counter == kill_cycle && journal.pending() == 0 &&
        read_file(kill_journal_path).find(kill_after_record) != std::string::npos &&
        read_file(kill_checkpoint_path).rfind(std::to_string(kill_cycle - 1) + "\n", 0) == 0) {
        killed = true;
        throw Killed{};
    }
    return task_clock->seconds();
}

// The journal's lines without the header records of each process run, with the processor
// clock of `active_project` records (measured anew by each process run) masked as "<MHz>".
std::vector<std::string> masked_lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" method 3;") != std::string::npos || line.rfind("Longueur_wu;", 0) == 0 ||
            line.rfind("Credit_cycle;", 0) == 0)
            continue;
        if (line.find(";active_project;") != std::string::npos) {
            const size_t last = line.rfind(';');
            const size_t before = line.rfind(';', last - 1);
            line.replace(before + 1, last - before - 1, "<MHz>");
        }
        lines.push_back(line);
    }
    return lines;
}

// One BOINC world with its fake client, and the program's files beside it.
class TaskWorld {
  public:
    TaskWorld() {
        task_clock = &clock_;
        clock_.on_sleep = [this](int64_t) { stage_world(progress.cycle_counter + 1); };
        kill_cycle = 0;
        build_world();
        stage_world(1);
    }

    ~TaskWorld() {
        cwd_.reset();
        clock_.on_sleep = nullptr;
        task_clock = nullptr;
    }

    // Five tasks of one application: A runs, writes two output files, is uploaded and leaves
    // the list in cycle 4; B and D run to the end; E fails and leaves in cycle 5; C waits in
    // the queue and is never started.
    void build_world() {
        world_.add_project(url, "Alpha");
        world_.add_app(url, "astro", "Astro Search");
        world_.add_app_version(url, "astro", 714, "x86_64-pc-linux-gnu", "",
                               {{"astro_7.14", 4096}});
        const char* names[] = {"a", "b", "c", "d", "e"};
        for (int i = 0; i < 5; ++i) {
            const std::string wu = std::string("wu_") + names[i];
            world_.add_workunit(url, wu, "astro",
                                {{"in_" + std::string(names[i]), 1000u * (i + 1)}});
            WorldResult& result = world_.add_result(url, wu + "_0", wu, 714);
            result.received_time = start_time - 3600 + i;
            result.report_deadline = start_time + 86400.75;
            result.elapsed_time = 3600;
            result.estimated_cpu_time_remaining = 36000;
            result.working_set_size_smoothed = 1048575.9 + i;
            result.current_cpu_time = 59.99 + i;
            result.checkpoint_cpu_time = 50.5;
        }
        world_.result("wu_a_0")->executing(1, "1 CPUs");
        world_.result("wu_b_0")->executing(2, "0.5 CPUs");
        world_.result("wu_b_0")->slot_files = {{"state", 1536}};
        world_.result("wu_c_0")->queued().listed_active = false;
        world_.result("wu_d_0")->executing(3);
        world_.result("wu_e_0")->executing(4, "1 CPUs");
        world_.write_files();
    }

    // Brings the world to what the client shows in the given cycle; each change happens once,
    // as it would in the client, whichever run of the program watches it.
    void stage_world(int cycle) {
        for (; staged_ < cycle; ++staged_) {
            const int next = staged_ + 1;
            WorldResult* a = world_.result("wu_a_0");
            const std::string a_output = world_.project_dir(url) + "/wu_a_0_";
            if (next == 2) a->output_file_sizes = {1000};
            if (next == 3) a->output_file_sizes = {1000, 500};
            if (next == 4) {
                // Uploaded: the output files are gone and the client holds it ready to report.
                a->output_file_sizes.clear();
                std::filesystem::remove(a_output + "0");
                std::filesystem::remove(a_output + "1");
                a->queued().listed_active = false;
                a->state = 5;
                a->ready_to_report = true;
                a->final_cpu_time = 3000.5;
                a->final_elapsed_time = 3100.25;
            }
            if (next == 5) {
                world_.remove_result("wu_a_0");
                world_.remove_result("wu_e_0");
            }
            world_.write_files();
            serve_world(server_, world_);
            server_.set_reply("get_cc_status", not_suspended);
        }
    }

    // What start-up does for a first start or a restart: options, journal, checkpoint, cache.
    void start_process() {
        const bool was_killed = killed;
        const Clock seam = clock_seam;
        reset_process_state();
        killed = was_killed;
        clock_seam = seam;
        run_options.test_mode = true;
        run_options.data_dir = world_.data_dir();
        run_options.cycle_count = cycle_count;
        run_options.cycle_length = 60;
        display_root = dir_.file("no_sys");
        client_link.rpc_port = server_.port();
        task_files.output_path = dir_.file("out");
        // The checkpoint is the task's logical file in its slot, the working directory.
        task_files.checkpoint_path = world_.own_slot_dir() + "/checkpoint";
        task_files.cache_path = dir_.file("cache");
        cwd_.reset();
        cwd_ = std::make_unique<ScopedCwd>(world_.own_slot_dir());

        FILE* checkpoint = std::fopen(task_files.checkpoint_path.c_str(), "r");
        ASSERT_EQ(journal.open(task_files.output_path.c_str(), checkpoint ? "ab" : "wb"), 0);
        if (checkpoint) {
            progress.cycle_counter = static_cast<int>(read_checkpoint_line(checkpoint));
            progress.cycle_start = read_checkpoint_line(checkpoint);
            progress.run_start = read_checkpoint_line(checkpoint);
            std::fclose(checkpoint);
        }
        if (FILE* cache = std::fopen(task_files.cache_path.c_str(), "r")) {
            load_cache(cache);
            std::fclose(cache);
        }
        progress.run_start = clock_now();
        if (collection.Last_new_wu == 0) collection.Last_new_wu = start_time - 7200;
        using journals::RecordKind, journals::description_of;
        journal.printf(description_of(RecordKind::method).format, msg_prefix().c_str(), 0);
        journal.printf(description_of(RecordKind::longueur_wu).format, cycle_count * 60);
        journal.printf(description_of(RecordKind::credit_cycle).format, 7.0, cycle_count);
        journal.flush();
    }

    void run_to_end() {
        testing::internal::CaptureStderr();
        run_cycles_until_end();
        stderr_ += testing::internal::GetCapturedStderr();
    }

    // What the project's check says of the journal the task wrote.
    std::string check_problems() const {
        const std::string path = dir_.file("out");
        return journals::format_problems(path, journals::check_file(path));
    }

    std::string journal_text() const { return mask_msg_prefix(read_file(dir_.file("out"))); }
    std::vector<std::string> journal_lines() const { return masked_lines_of(journal_text()); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    VirtualClock clock_{start_time};
    TempDir dir_;
    FakeRpcServer server_;
    FixtureWorld world_{dir_.file("boinc")};
    std::unique_ptr<ScopedCwd> cwd_;
    int staged_ = 0;
    std::string stderr_;
};

std::vector<std::string> uninterrupted_run() {
    TaskWorld world;
    world.start_process();
    world.run_to_end();
    return world.journal_lines();
}

TEST(WholeTask, ClosesEachTaskInTheCycleItLeavesAndEndsWithTheSummaries) {
    TaskWorld world;
    world.start_process();
    world.run_to_end();
    const std::vector<std::string> lines = world.journal_lines();
    const std::string journal = world.journal_text();
    EXPECT_EQ(world.check_problems(), "");

    const std::string t4 = std::to_string(start_time + 180), t5 = std::to_string(start_time + 240);
    const std::string a_description = "cpu;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
    const std::string closing_a =
        t4 + ";upload;" + a_description + ";1500.000000;3000.500000\n" + t4 +
        ";download;Alpha;astro|Astro Search;1000.000000;;3000.500000\n" + t4 + ";conso|wu_a;" +
        a_description + ";1048575;1048575;1048575\n" + t4 + ";check|wu_a;" + a_description +
        ";59|50;59|50;59|50\n" + t4 + ";occupation;" + a_description + ";0;0;0\n" + t4 +
        ";duree|wu_a;" + a_description + ";3000.500000;3100.250000;\n" + t4 + ";run;wu_a_0;" +
        a_description + ";3;1 CPUs;\n";
    EXPECT_NE(journal.find(closing_a), std::string::npos) << journal;
    const std::string closing_e =
        t5 + ";download;Alpha;astro|Astro Search;5000.000000;\n" + t5 + ";conso|wu_e;";
    EXPECT_NE(journal.find(closing_e), std::string::npos) << journal;
    EXPECT_NE(journal.find(t5 + ";run;wu_e_0;" + a_description + ";4;1 CPUs;\n"),
              std::string::npos);
    EXPECT_EQ(journal.find("duree|wu_e"), std::string::npos);

    // The end of the task: the queued task counted at the time of the count, then the
    // application's files, the tasks still running, and the active task lines last.
    ASSERT_GE(lines.size(), 6u);
    const size_t n = lines.size();
    // Four tasks met by the survey and the queued one found at the end.
    EXPECT_EQ(lines[n - 6], std::to_string(clock_now()) + ";New_wu;Alpha;astro|Astro Search;5")
        << journal;
    EXPECT_EQ(lines[n - 5], t5 + ";Dl_app;Alpha;astro|Astro Search;4096.000000;");
    EXPECT_EQ(lines[n - 4], t5 + ";run;wu_b_0;" + a_description + ";5;0.5 CPUs");
    EXPECT_EQ(lines[n - 3], t5 + ";run;wu_d_0;" + a_description + ";5;1 CPUs");
    EXPECT_EQ(lines[n - 2], "Activetask\t" + a_description + ";0.5 CPUs");
    EXPECT_EQ(lines[n - 1], "Activetask\t" + a_description + ";1 CPUs");

    // Nothing of the finished tasks is left in the cache; the running ones stay.
    const std::string cache = read_file(world.file("cache"));
    EXPECT_EQ(cache.find("wu_a_0"), std::string::npos);
    EXPECT_EQ(cache.find("wu_e_0"), std::string::npos);
    EXPECT_NE(cache.find("wu_b_0"), std::string::npos);
}

TEST(WholeTask, RestartFromCheckpointAndCacheWritesWhatAnUninterruptedRunWrites) {
    const std::vector<std::string> expected = uninterrupted_run();

    TaskWorld world;
    killed = false;
    kill_cycle = 5;
    kill_after_record = ";run;wu_e_0;";
    kill_journal_path = world.file("out");
    kill_checkpoint_path = world.world_.own_slot_dir() + "/checkpoint";
    world.start_process();
    clock_seam.now = killing_now;
    testing::internal::CaptureStderr();
    EXPECT_THROW(run_cycles_until_end(), Killed);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(killed);

    world.start_process();
    world.run_to_end();
    const std::vector<std::string> lines = world.journal_lines();
    EXPECT_EQ(world.check_problems(), "");

    // Split at the repeated cycle record: the first process wrote a prefix of the straight
    // run, the second process the rest from the start of the interrupted cycle.
    const std::string cycle_record = "<P> cycle" + std::to_string(kill_cycle);
    std::vector<size_t> starts;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == cycle_record) starts.push_back(i);
    }
    ASSERT_EQ(starts.size(), 2u);
    const std::vector<std::string> first(lines.begin(), lines.begin() + starts[1]);
    std::vector<std::string> second(lines.begin() + starts[1], lines.end());
    ASSERT_LE(first.size(), expected.size());
    EXPECT_EQ(first, std::vector<std::string>(expected.begin(), expected.begin() + first.size()));
    EXPECT_NE(first.back().find(";run;wu_e_0;"), std::string::npos);

    // A new process run describes the host again and announces the resources of the tasks
    // it finds running, as its resources map starts empty; nothing else differs.
    const std::string t5 = std::to_string(start_time + 240);
    const std::string description = "cpu;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
    const std::vector<std::string> process_run_records = {
        "hostid;1", "p_model;cpu;5;4", t5 + ";resources;wu_b_0;" + description + ";0.5 CPUs",
        t5 + ";resources;wu_d_0;" + description + ";1 CPUs"};
    std::vector<std::string> found;
    for (auto it = second.begin(); it != second.end();) {
        if (std::find(process_run_records.begin(), process_run_records.end(), *it) !=
            process_run_records.end()) {
            found.push_back(*it);
            it = second.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(found, process_run_records);
    // The resources of a task live for one process run only: E, gone from the list before the
    // new run began, is reported without them.
    std::vector<std::string> rest(std::find(expected.begin(), expected.end(), cycle_record),
                                  expected.end());
    const std::string e_run = t5 + ";run;wu_e_0;" + description + ";4;";
    auto e_line = std::find(rest.begin(), rest.end(), e_run + "1 CPUs;");
    ASSERT_NE(e_line, rest.end());
    *e_line = e_run;
    EXPECT_EQ(second, rest);
}

}  // namespace
