// A whole task of the program in a small BOINC world, in virtual time: tasks start, write
// their output files, finish and leave the client's list, and the task ends with its
// summaries. Run once straight through and once killed in the middle of a cycle and
// restarted from its checkpoint and cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "client/state_document.h"
#include "frame/clock.h"
#include "frame/driver.h"
#include "frame/journal.h"
#include "frame/state.h"
#include "record/check.h"
#include "support/task_world.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t start_time = TaskWorld::start_time;

// Thrown from the clock to stop the program where a kill would.
struct Killed {};

// The clock the program reads while a kill is armed: it stops the program at its first clock
// reading in the chosen cycle once that cycle's finished-task records have reached the file
// and its checkpoint has not been written, with nothing left in the journal's buffer.
TaskWorld* task_world = nullptr;
int kill_cycle = 0;
std::string kill_after_record;
bool killed = false;

int64_t killing_now() {
    if (!killed && progress.cycle_counter == kill_cycle && journal.pending() == 0 &&
        read_file(task_world->file("out")).find(kill_after_record) != std::string::npos &&
        read_file(task_world->slot_file("checkpoint"))
                .rfind(std::to_string(kill_cycle - 1) + "\n", 0) == 0) {
        killed = true;
        throw Killed{};
    }
    return task_world->clock.seconds();
}

// What the project's check says of the journal a task wrote.
std::string check_problems(const std::string& path) {
    return journals::format_problems(path, journals::check_file(path));
}

std::vector<std::string> uninterrupted_run() {
    TempDir dir;
    TaskWorld world(dir.path());
    world.start_process();
    world.run_to_end();
    return world.journal_lines();
}

TEST(WholeTask, ClosesEachTaskInTheCycleItLeavesAndEndsWithTheSummaries) {
    TempDir dir;
    TaskWorld world(dir.path());
    world.start_process();
    EXPECT_EQ(world.run_to_end(), 0);
    const std::vector<std::string> lines = world.journal_lines();
    const std::string journal = world.journal_text();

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

// Texts from the client that would split a record (";"), end it (LF, CR) or split the
// application pair ("|") are written with those characters replaced, each value in its field.
TEST(WholeTask, ClientTextsThatWouldBreakALineKeepEachValueInItsField) {
    struct Case {
        WorldNames names;
        const char* pair;     // application|user-friendly name as written
        const char* project;  // as written
    };
    const Case cases[] = {
        {{"Al;pha", "astro", "Astro Search"}, "astro|Astro Search", "Al,pha"},
        {{"Alpha", "as|tro;x", "Astro;Search"}, "as/tro,x|Astro,Search", "Alpha"},
        {{"Al\npha", "astro", "Astro\nSearch|2"}, "astro|Astro Search/2", "Al pha"},
        {{"Alpha\r", "astro", "Astro\rSearch"}, "astro|Astro Search", "Alpha "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        TempDir dir;
        TaskWorld world(dir.path(), c.names);
        world.start_process(true);
        EXPECT_EQ(world.run_to_end(), 0);
        const std::string journal = world.journal_text();
        EXPECT_EQ(check_problems(world.file("out")), "") << journal;
        const std::string description =
            std::string("cpu;") + c.project + ";" + c.pair + ";x86_64-pc-linux-gnu;";
        EXPECT_NE(journal.find(";run;wu_a_0;" + description + ";3;1 CPUs;\n"), std::string::npos)
            << journal;
        EXPECT_NE(journal.find(std::string(";Dl_app;") + c.project + ";" + c.pair + ";"),
                  std::string::npos)
            << journal;
    }
}

// What the 7.16 to 8.2 clients write raw beside the world's own texts, each with "<" and "&":
// the task writes the journal of the plain world, record for record, whether it reads the state
// file (whose file lists give the download and Dl_app records) or the get_state reply, and the
// file's texts read back as the client wrote them.
// The journal's lines with what each process run measures anew masked: the processor clock of
// the header's method line and of active_project records.
std::vector<std::string> measured_masked(const std::string& journal) {
    return masked_lines_of(
        std::regex_replace(journal, std::regex("method 3;[0-9]+"), "method 3;<MHz>"));
}

TEST(WholeTask, RawTextsOfNewerClientsLoseNothing) {
    struct Case {
        const char* name;
        WorldExtraXml extra;
        const char* path;  // of the text in client_state.xml
        const char* text;
    };
    const Case cases[] = {
        {"sub_appname",
         {"", "<sub_appname>s<1 & 2</sub_appname>\n", ""},
         "workunit/sub_appname",
         "s<1 & 2"},
        {"docker_version",
         {"<docker_version>podman version 5<beta & co</docker_version>\n"
          "<docker_type>2</docker_type>\n",
          "", ""},
         "host_info/docker_version",
         "podman version 5<beta & co"},
        {"docker_compose_version",
         {"<docker_compose_version>compose <2> & co</docker_compose_version>\n", "", ""},
         "host_info/docker_compose_version",
         "compose <2> & co"},
        {"model of an Apple GPU",
         {"<coprocs>\n<coproc_apple_gpu>\n<count>1</count>\n<model>M2 <Max> & co</model>\n"
          "</coproc_apple_gpu>\n</coprocs>\n",
          "", ""},
         "host_info/coprocs/coproc_apple_gpu/model",
         "M2 <Max> & co"},
        {"cpid of the user",
         {"", "",
          "<user_cpids>\n<user_cpid>\n<email_hash>e<1&</email_hash>\n<cpid>c<2&</cpid>\n"
          "<time>1700000000.000000</time>\n</user_cpid>\n</user_cpids>\n"},
         "user_cpids/user_cpid/cpid",
         "c<2&"},
        {"locale and proxy of the host",
         {"", "",
          "<language>de<CH></language>\n<proxy_info>\n"
          "<http_server_name>p<1&</http_server_name>\n</proxy_info>\n"},
         "proxy_info/http_server_name",
         "p<1&"},
    };
    for (StateFile state_file : {StateFile::present, StateFile::absent}) {
        const bool from_file = state_file == StateFile::present;
        SCOPED_TRACE(from_file ? "client_state.xml" : "get_state");
        TempDir plain_dir;
        TaskWorld plain(plain_dir.path(), {}, {}, state_file);
        plain.start_process(true);
        ASSERT_EQ(plain.run_to_end(), 0);
        const std::vector<std::string> expected = measured_masked(plain.journal_text());
        const std::string plain_text = plain.journal_text();
        if (from_file) {
            ASSERT_NE(plain_text.find(";Dl_app;Alpha;"), std::string::npos) << plain_text;
            ASSERT_NE(plain_text.find(";download;Alpha;"), std::string::npos) << plain_text;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            TaskWorld world(dir.path(), {}, c.extra, state_file);
            world.start_process(true);
            EXPECT_EQ(world.run_to_end(), 0);
            EXPECT_EQ(measured_masked(world.journal_text()), expected) << world.journal_text();
            EXPECT_EQ(world.stderr_text, plain.stderr_text);
            if (!from_file) continue;
            client_state.reset();
            ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
            EXPECT_EQ(client_state.source(), "file");
            EXPECT_STREQ(client_state.document()
                             .first_element_by_path((std::string("client_state/") + c.path).c_str())
                             .child_value(),
                         c.text);
        }
    }
}

// The count of a task's run record(s) in the journal: T;run;task;description (5);count;...
std::vector<long long> run_counts(const std::vector<std::string>& lines, const std::string& task) {
    std::vector<long long> counts;
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t end; (end = line.find(';', start)) != std::string::npos; start = end + 1)
            f.push_back(line.substr(start, end - start));
        f.push_back(line.substr(start));
        if (f.size() >= 9 && f[1] == "run" && f[2] == task) counts.push_back(std::stoll(f[8]));
    }
    return counts;
}

// A run count is the number of cycles whose survey saw the task executing: a cycle in which
// the client did not answer (stopped, restarting) counts for no task, so a task that ran
// through every cycle of a task with such a gap has one cycle less.
TEST(WholeTask, ACycleWithoutTheClientCountsForNoTask) {
    const std::vector<std::string> straight = uninterrupted_run();
    TempDir dir;
    TaskWorld world(dir.path());
    world.clock.on_sleep = [&world](int64_t) {
        const int next = progress.cycle_counter + 1;
        world.stage_world(next);
        world.server.set_behaviour("get_results_active", next == 3
                                                             ? FakeRpcServer::Behaviour::close_early
                                                             : FakeRpcServer::Behaviour::reply);
    };
    world.start_process(true);
    EXPECT_EQ(world.run_to_end(), 0);
    const std::vector<std::string> gapped = world.journal_lines();
    EXPECT_EQ(check_problems(world.file("out")), "") << world.journal_text();
    for (const char* task : {"wu_b_0", "wu_d_0"}) {
        SCOPED_TRACE(task);
        const std::vector<long long> full = run_counts(straight, task);
        ASSERT_EQ(full, std::vector<long long>{TaskWorld::cycle_count});
        EXPECT_EQ(run_counts(gapped, task), std::vector<long long>{TaskWorld::cycle_count - 1});
    }
}

TEST(WholeTask, RestartFromCheckpointAndCacheWritesWhatAnUninterruptedRunWrites) {
    const std::vector<std::string> expected = uninterrupted_run();

    TempDir dir;
    TaskWorld world(dir.path());
    task_world = &world;
    killed = false;
    kill_cycle = 5;
    kill_after_record = ";run;wu_e_0;";
    world.start_process();
    clock_seam.now = killing_now;
    testing::internal::CaptureStderr();
    EXPECT_THROW(run_cycles_until_end(), Killed);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(killed);

    world.start_process();
    world.run_to_end();
    const std::vector<std::string> lines = world.journal_lines();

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
#ifdef _WIN32
    // The new run describes the host's own display adapters too: Windows lists them itself.
    second.erase(std::remove_if(second.begin(), second.end(),
                                [](const std::string& line) { return line.rfind("edd;", 0) == 0; }),
                 second.end());
#endif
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

// The project's check accepts what a straight task and a killed and restarted task write.
TEST(WholeTask, StraightAndRestartedJournalsPassTheProjectsCheck) {
    {
        TempDir dir;
        TaskWorld world(dir.path());
        world.start_process(true);
        EXPECT_EQ(world.run_to_end(), 0);
        EXPECT_EQ(check_problems(world.file("out")), "");
    }
    TempDir dir;
    TaskWorld world(dir.path());
    task_world = &world;
    killed = false;
    kill_cycle = 5;
    kill_after_record = ";run;wu_e_0;";
    world.start_process(true);
    clock_seam.now = killing_now;
    testing::internal::CaptureStderr();
    EXPECT_THROW(run_cycles_until_end(), Killed);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(killed);
    world.start_process(true);
    EXPECT_EQ(world.run_to_end(), 0);
    EXPECT_EQ(check_problems(world.file("out")), "");
}

}  // namespace
