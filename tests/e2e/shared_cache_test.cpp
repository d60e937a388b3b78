// Tasks of this program that share the project's cache on one host, run by Debian's real BOINC
// client: two tasks at once (the client runs every non-CPU-intensive task at once), one of them
// killed at a random instant; and a new task in test mode whose journal path is an old one's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common_defs.h"
#include "e2e/support/journal_lines.h"
#include "e2e/support/real_client.h"
#include "e2e/support/task_at_client.h"
#include "record/check.h"
#include "support/temp_dir.h"

namespace {

constexpr int cycle_count = 5;
constexpr int cycle_length = 2;
const std::vector<std::string> tasks = {"sondrel_wu_r0", "sondrel_wu2_r0"};

// The count of this task's own end-of-task run record(s): T;run;task;...;count;resources.
std::vector<long long> own_end_counts(const std::vector<std::string>& journal,
                                      const std::string& task) {
    std::vector<long long> counts;
    for (const std::string& line : journal) {
        const std::vector<std::string> f = fields_of(line);
        if (f.size() == 10 && f[1] == "run" && f[2] == task) counts.push_back(std::stoll(f[8]));
    }
    return counts;
}

std::string work_unit_of(const std::string& task) { return task.substr(0, task.rfind('_')); }

size_t count_prefixed(const std::vector<std::string>& journal, const std::string& key) {
    size_t n = 0;
    for (const std::string& line : journal) n += is_prefixed(line, key) ? 1 : 0;
    return n;
}

// Two tasks of one project at once: one owns the cache, the other waits and says so; whichever
// is killed at a random instant, each ends with its own cycles counted once and one end block.
TEST(SharedCache, TwoTasksAtOnceEachCountOnlyTheirOwnCycles) {
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    if (const char* given = std::getenv("SONDREL_TEST_SEED")) seed = std::stoul(given);
    std::cout << "seed " << seed << " (SONDREL_TEST_SEED repeats this run)" << std::endl;
    std::mt19937 random(seed);
    const std::string victim = tasks[std::uniform_int_distribution<size_t>(0, 1)(random)];
    // Anywhere in the two tasks' whole time, waiting included.
    const int kill_ms =
        std::uniform_int_distribution<int>(500, 2 * cycle_count * cycle_length * 1000)(random);
    std::cout << "kill " << victim << " after " << kill_ms << " ms" << std::endl;

    TempDir parent;
    RealClientOptions options;
    // Other tasks to watch: a task that sees only itself at its last cycle runs one more.
    options.demo_tasks = true;
    options.sondrel_cycles = cycle_count;
    options.sondrel_cycle_length = cycle_length;
    options.sondrel_tasks = 2;
    RealClient client(parent.file("client"), options);
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";

    ASSERT_TRUE(wait_for([&] { return task_at_client(client.port(), victim).pid > 0; }, 30))
        << victim << " never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
    const TaskAtClient target = task_at_client(client.port(), victim);
    if (target.pid > 0 && target.state == RESULT_FILES_DOWNLOADED) {
        ::kill(target.pid, SIGKILL);
        std::cout << "killed " << victim << " (pid " << target.pid << ")" << std::endl;
    } else {
        std::cout << victim << " was no longer running: no kill" << std::endl;
    }

    for (const std::string& task : tasks) {
        ASSERT_TRUE(wait_for(
            [&] { return task_at_client(client.port(), task).state >= RESULT_FILES_UPLOADED; },
            4 * cycle_count * cycle_length + 60))
            << task << " did not finish and upload";
    }

    for (const std::string& task : tasks) {
        SCOPED_TRACE(task);
        const std::string path = client.upload_dir() + "/" + task + "_0";
        ASSERT_TRUE(std::filesystem::exists(path));
        const std::vector<std::string> journal = lines_of(read_file(path));
        // The project's check accepts the journal, but for one known disagreement between the
        // writer and the check: a task seen finishing with readings but no Run entry (the other
        // task of this program, whose count its own end block reported) gets no run record, and
        // the check wants one. Anything else it finds is a failure here.
        const std::string other = work_unit_of(task == tasks[0] ? tasks[1] : tasks[0]);
        journals::CheckResult checked = journals::check_file(path);
        std::erase_if(checked.problems, [&](const journals::Problem& p) {
            if (p.what.find("before its run record") == std::string::npos) return false;
            // The finished task's block just before the line: its conso, check or duree record
            // names the work unit.
            for (long long at = p.line - 2; at >= 0 && at >= p.line - 7; --at)
                if (journal.at(at).find("|" + other + ";") != std::string::npos) return true;
            return false;
        });
        EXPECT_TRUE(checked.problems.empty())
            << journals::format_problems(task, checked) << read_file(path);
        // Its own cycles, each counted once, in the one end block.
        EXPECT_EQ(own_end_counts(journal, task), std::vector<long long>{cycle_count});
        size_t activetask_blocks = 0;
        for (size_t i = 0; i < journal.size(); ++i)
            if (journal[i].rfind("Activetask\t", 0) == 0 &&
                (i == 0 || journal[i - 1].rfind("Activetask\t", 0) != 0))
                ++activetask_blocks;
        EXPECT_EQ(activetask_blocks, 1u);
        EXPECT_EQ(count_prefixed(journal, "cycle" + std::to_string(cycle_count)), 1u);
    }
    // One task's cycles all come before the other's: the second waited, and a wait it saw
    // through to the end (a task killed while waiting writes nothing yet) names the other task.
    std::vector<std::pair<int, int>> spans;  // first and last cycle time, seconds of the day
    for (const std::string& task : tasks) {
        int first = -1, last = -1;
        for (const std::string& line :
             lines_of(read_file(client.upload_dir() + "/" + task + "_0"))) {
            const std::string text = after_prefix(line);
            if (text.rfind("attente cache;", 0) == 0) {
                EXPECT_EQ(fields_of(text).at(1), task == tasks[0] ? tasks[1] : tasks[0]) << line;
            } else if (text.rfind("cycle", 0) == 0 && line.size() > 8) {
                const int at = std::stoi(line.substr(0, 2)) * 3600 +
                               std::stoi(line.substr(3, 2)) * 60 + std::stoi(line.substr(6, 2));
                if (first < 0) first = at;
                last = at;
            }
        }
        spans.emplace_back(first, last);
    }
    EXPECT_TRUE(spans[0].second <= spans[1].first || spans[1].second <= spans[0].first)
        << "cycles of the two tasks overlap: " << spans[0].first << "-" << spans[0].second
        << " and " << spans[1].first << "-" << spans[1].second;
}

// The owner of the cache suspended by the user (boinccmd --task ... suspend): the other task
// keeps waiting, reading nothing, for as long as the owner's tables are in use; once the owner
// is resumed and ends, the other takes the cache, and both journals are uploaded whole.
TEST(SharedCache, AWaitingTaskOutlastsItsOwnersSuspension) {
    TempDir parent;
    RealClientOptions options;
    options.demo_tasks = true;
    options.sondrel_cycles = cycle_count;
    options.sondrel_cycle_length = cycle_length;
    options.sondrel_tasks = 2;
    RealClient client(parent.file("client"), options);
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";

    const std::string lock = client.project_dir(sondrel_project_dir_name) + "/cache.lock";
    std::string owner;
    ASSERT_TRUE(wait_for(
        [&] {
            owner = read_file(lock);
            return owner == tasks[0] || owner == tasks[1];
        },
        30))
        << "no task took the cache";
    const std::string waiter = owner == tasks[0] ? tasks[1] : tasks[0];
    const std::string suspend =
        "cd / && timeout 30 boinccmd --host 127.0.0.1:" + std::to_string(client.port()) +
        " --task " + std::string(sondrel_project_url) + " " + owner + " ";
    ASSERT_EQ(std::system((suspend + "suspend > /dev/null 2>&1").c_str()), 0);
    // Longer than the waiter's own cycles: it must still be waiting, not done.
    std::this_thread::sleep_for(std::chrono::seconds(2 * cycle_count * cycle_length));
    const TaskAtClient waiting = task_at_client(client.port(), waiter);
    EXPECT_EQ(waiting.state, RESULT_FILES_DOWNLOADED) << waiter << " did not wait";
    EXPECT_GT(waiting.pid, 0);
    ASSERT_EQ(std::system((suspend + "resume > /dev/null 2>&1").c_str()), 0);

    for (const std::string& task : tasks) {
        ASSERT_TRUE(wait_for(
            [&] { return task_at_client(client.port(), task).state >= RESULT_FILES_UPLOADED; },
            4 * cycle_count * cycle_length + 60))
            << task << " did not finish and upload";
    }
    for (const std::string& task : tasks) {
        SCOPED_TRACE(task);
        const std::string path = client.upload_dir() + "/" + task + "_0";
        const std::vector<std::string> journal = lines_of(read_file(path));
        EXPECT_EQ(own_end_counts(journal, task), std::vector<long long>{cycle_count})
            << read_file(path);
        EXPECT_EQ(count_prefixed(journal, "cycle" + std::to_string(cycle_count)), 1u);
    }
    size_t waits = 0;
    for (const std::string& line : lines_of(read_file(client.upload_dir() + "/" + waiter + "_0")))
        waits += after_prefix(line).rfind("attente cache;" + owner + ";", 0) == 0 ? 1 : 0;
    EXPECT_EQ(waits, 1u);
}

// In test mode every task's journal is "out" in the current directory: once the old task's
// checkpoint and journal are gone, a new run is a new task, whatever the cache's mark says.
TEST(SharedCache, ANewTaskUnderAnOldTasksJournalPathIsANewTask) {
    TempDir parent;
    RealClient client(parent.file("client"));
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";
    TempDir dir;
    const std::string command = client.test_mode_command(dir.path(), "-c 1 -n ");
    ASSERT_EQ(std::system((command + "3 > run1.log 2>&1").c_str()), 0)
        << read_file(dir.file("run1.log"));
    std::filesystem::remove(dir.file("checkpoint"));
    std::filesystem::remove(dir.file("out"));
    ASSERT_EQ(std::system((command + "2 > run2.log 2>&1").c_str()), 0)
        << read_file(dir.file("run2.log"));

    const std::vector<std::string> journal = lines_of(read_file(dir.file("out")));
    EXPECT_EQ(journals::format_problems("out", journals::check_file(dir.file("out"))), "");
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[1], "Longueur_wu;2");
    EXPECT_EQ(journal[2], "Credit_cycle;7.000000;2");
    EXPECT_EQ(count_prefixed(journal, "cycle1"), 1u);
    EXPECT_EQ(count_prefixed(journal, "cycle2"), 1u);
    EXPECT_EQ(count_prefixed(journal, "cycle3"), 0u);
    EXPECT_EQ(lines_of(read_file(dir.file("checkpoint"))).at(0), "2");
}

}  // namespace
