// A short task killed at each of its file operations and restarted in the same slot, as the
// client does after a reboot or a quit: the final journal and cache must be those of an
// uninterrupted run, apart from the cycle that the restart runs again. Each kill is a real
// SIGKILL of a child process, so nothing the program still held in memory survives it.
// POSIX only: each kill is made in a fork of the test process, and Windows has no fork; the
// Windows program is killed and restarted against a real client in the equivalence test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "frame/journal.h"
#include "platform/platform.h"
#include "support/task_world.h"
#include "support/temp_dir.h"

namespace {

enum class KillMode {
    before,  // the operation never happens (after operation n is the same as before n + 1)
    after,   // the operation is done
    torn,    // a write passes half its bytes, as when the kernel stops it between pages
};

struct KillPoint {
    int operation = 0;  // counted from 1; 0 kills nowhere
    KillMode mode = KillMode::before;
};

KillPoint kill_point;
int operations_seen = 0;
std::vector<std::string> operation_names;

size_t killing_hook(const char* operation, const std::string& path, size_t size, bool done) {
    if (done) {
        if (operations_seen == kill_point.operation && kill_point.mode != KillMode::before)
            ::raise(SIGKILL);
        return 0;
    }
    ++operations_seen;
    operation_names.push_back(std::string(operation) + " " +
                              std::filesystem::path(path).filename().string());
    if (operations_seen != kill_point.operation) return size;
    if (kill_point.mode == KillMode::before) ::raise(SIGKILL);
    if (kill_point.mode == KillMode::torn && size > 1) return size / 2;
    return size;
}

// tmpfs, where the program's flushes to disk cost nothing, keeps hundreds of runs quick.
std::string fast_parent_dir() {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
}

// Runs `body` in a child process with standard error silenced; its wait status.
template <typename Body>
int in_child(Body body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stderr);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Journal lines with every run-dependent part masked: message prefixes, processor clocks.
std::vector<std::string> comparable_journal(const std::string& dir) {
    std::vector<std::string> lines = masked_lines_of(mask_msg_prefix(read_file(dir + "/out")));
    for (std::string& line : lines)
        if (line.rfind("<P> method 3;", 0) == 0) line = "<P> method 3;<MHz>";
    return lines;
}

// The cache with the directory masked, without the journal lengths of the mark (journals with
// a restart in them are longer).
std::string comparable_cache(const std::string& dir) {
    std::istringstream in(read_file(dir + "/cache"));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Task_ending\t", 0) == 0 || line.rfind("Task_journal\t", 0) == 0)
            continue;
        for (size_t at; (at = line.find(dir)) != std::string::npos;)
            line.replace(at, dir.size(), "<DIR>");
        out += line + "\n";
    }
    return out;
}

// Records that every process run writes anew: the host block of its first cycle and the
// resources of the tasks its first survey finds running.
bool is_process_run_record(const std::string& line) {
    return line.rfind("hostid;", 0) == 0 || line.rfind("p_model;", 0) == 0 ||
           line.rfind("edd;", 0) == 0 || line.rfind("GPU;", 0) == 0 ||
           line.find(";resources;") != std::string::npos;
}

// A finished task's run record written by a process run that never saw the task running
// lacks its resources text.
bool is_run_record_without_resources(const std::string& line, const std::string& expected) {
    return line.find(";run;") != std::string::npos && !line.empty() && line.back() == ';' &&
           expected.size() > line.size() && expected.compare(0, line.size(), line) == 0;
}

int count_starting(const std::vector<std::string>& lines, const std::string& start) {
    int count = 0;
    for (const std::string& line : lines) count += line.rfind(start, 0) == 0;
    return count;
}

int count_containing(const std::vector<std::string>& lines, const std::string& part) {
    int count = 0;
    for (const std::string& line : lines) count += line.find(part) != std::string::npos;
    return count;
}

struct Reference {
    std::vector<std::string> journal;
    std::string cache;
    std::vector<std::string> operations;
};

Reference uninterrupted_run() {
    TempDir dir(fast_parent_dir());
    // Whatever an earlier test left in the journal's buffer goes before the count begins.
    journal.open(dir.file("scratch").c_str(), "wb");
    operations_seen = 0;
    operation_names.clear();
    kill_point = KillPoint{};
    platform::file_operation_hook = killing_hook;
    {
        TaskWorld world(dir.path());
        world.start_process(true);
        EXPECT_EQ(world.run_to_end(), 0);
    }
    platform::file_operation_hook = nullptr;
    return Reference{comparable_journal(dir.path()), comparable_cache(dir.path()), operation_names};
}

// Compares the journal of a killed and restarted task with the uninterrupted one.
void expect_same_task(const Reference& reference, const std::string& dir) {
    const std::string raw = read_file(dir + "/out");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '\n') << "the journal ends inside a record";
    const std::vector<std::string> lines = comparable_journal(dir);
    const std::vector<std::string>& expected = reference.journal;

    // One process run, or two: the killed one and the restart, each beginning with its header.
    std::vector<size_t> headers;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "<P> method 3;<MHz>") headers.push_back(i);
    ASSERT_TRUE(headers.size() == 1 || headers.size() == 2) << raw;
    ASSERT_EQ(headers[0], 0u) << raw;
    const std::vector<std::string> first(lines.begin(), lines.begin() + headers.back());
    const std::vector<std::string> second(lines.begin() + headers.back(), lines.end());

    // The killed run wrote the beginning of the uninterrupted journal, every line whole.
    ASSERT_LE(first.size(), expected.size()) << raw;
    EXPECT_EQ(first, std::vector<std::string>(expected.begin(), expected.begin() + first.size()))
        << raw;

    // The restart writes the rest, from the cycle after the last one completed: no gap.
    ASSERT_GE(second.size(), 4u) << raw;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(second[i], expected[i]);
    size_t resume = 3;
    while (resume < expected.size() && expected[resume] != second[3]) ++resume;
    ASSERT_LT(resume, expected.size()) << "restart begins with " << second[3] << "\n" << raw;
    EXPECT_LE(resume, std::max<size_t>(first.size(), 3)) << "records lost\n" << raw;
    size_t e = resume;
    for (size_t j = 3; j < second.size(); ++j) {
        if (e < expected.size() && second[j] == expected[e]) {
            ++e;
        } else if (e < expected.size() && is_run_record_without_resources(second[j], expected[e])) {
            ++e;
        } else if (resume > 3 && is_process_run_record(second[j])) {
            continue;
        } else if (e < expected.size() && expected[e].find(";upload;") != std::string::npos) {
            // The total size of a task's output files is measured between cycles and kept by
            // the process run only: a task uploaded while no process watched has no record.
            ++e;
            --j;
        } else {
            ADD_FAILURE() << "unexpected line " << second[j] << "\n"
                          << "expected " << (e < expected.size() ? expected[e] : "the end") << "\n"
                          << raw;
            return;
        }
    }
    EXPECT_EQ(e, expected.size()) << "the restart ended early\n" << raw;

    // The end of the task once, with the last survey's active tasks.
    EXPECT_EQ(count_starting(lines, "Activetask\t"), count_starting(expected, "Activetask\t"));
    EXPECT_EQ(count_containing(lines, ";New_wu;"), 1);
    EXPECT_EQ(count_containing(lines, ";Dl_app;"), count_containing(expected, ";Dl_app;"));

    // Same tables, same Run counts, same end-of-task mark, and no temporary file left over.
    EXPECT_EQ(comparable_cache(dir), reference.cache);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name != "temp" && name.find(".new") == std::string::npos) << entry.path();
    }
}

TEST(KilledTask, RestartAfterAKillAtAnyFileOperationLosesNothingAndCountsNothingTwice) {
    const Reference reference = uninterrupted_run();
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_GE(count_starting(reference.journal, "Activetask\t"), 2);
    const int total = static_cast<int>(reference.operations.size());

    ASSERT_GT(total, 20);

    std::vector<KillPoint> points;
    for (int n = 1; n <= total; ++n) {
        points.push_back({n, KillMode::before});
        if (reference.operations[n - 1].rfind("write ", 0) == 0)
            points.push_back({n, KillMode::torn});
    }
    points.push_back({total, KillMode::after});
    RecordProperty("kill_points", static_cast<int>(points.size()));

    for (const KillPoint& point : points) {
        const char* mode = point.mode == KillMode::before  ? "before"
                           : point.mode == KillMode::after ? "after"
                                                           : "torn";
        SCOPED_TRACE(std::string("kill ") + mode + " operation " + std::to_string(point.operation) +
                     ": " + reference.operations[point.operation - 1]);
        TempDir dir(fast_parent_dir());
        const int killed = in_child([&] {
            operations_seen = 0;
            operation_names.clear();
            kill_point = point;
            platform::file_operation_hook = killing_hook;
            TaskWorld world(dir.path());
            world.start_process(true);
            if (::testing::Test::HasFailure()) return 2;
            world.run_to_end();
            return 3;
        });
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
            << "not killed: status " << killed;

        const int restarted = in_child([&] {
            platform::file_operation_hook = nullptr;
            TaskWorld world(dir.path());
            world.restart_process(true);
            if (::testing::Test::HasFailure()) return 2;
            return world.run_to_end() == 0 ? 0 : 1;
        });
        ASSERT_TRUE(WIFEXITED(restarted) && WEXITSTATUS(restarted) == 0)
            << "restart status " << restarted;

        expect_same_task(reference, dir.path());
        if (::testing::Test::HasFailure()) return;  // one kill point's story is enough to read
    }
}

}  // namespace
