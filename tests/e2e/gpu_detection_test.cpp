// Whole tasks of the program against Debian's real BOINC client, declared with a coprocessor so
// that the GPU block runs, with fake vendor libraries that misbehave found under their real
// names: detection may hang, fault or abort, and the task still runs all its cycles.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/support/real_client.h"
#include "host/gpu/child.h"
#include "support/temp_dir.h"

namespace {

constexpr int cycle_seconds = 2;
constexpr int cycles = 3;

struct TaskRun {
    int exit_code = -1;
    std::vector<std::string> journal;
    std::string log;
    std::string checkpoint;
    std::string cache;
};

// One task in test mode; `environment` holds the scenarios of the fake libraries.
TaskRun run_task(const std::string& environment) {
    TaskRun run;
    TempDir parent;
    RealClientOptions options;
    options.accelerator = true;
    RealClient client(parent.file("client"), options);
    EXPECT_TRUE(client.running()) << "the real BOINC client did not start";
    if (!client.running()) return run;
    TempDir slot;
    const std::string fakes = std::string(SONDREL_TEST_BINARY_DIR) + "/fakes/gpu/full";
    // Bounded in time: timeout ends the program should it hang.
    const std::string command =
        "cd " + shell_quoted(slot.path()) + " && LD_LIBRARY_PATH=" + shell_quoted(fakes) + " " +
        environment + " timeout 150 " + shell_quoted(SONDREL_BINARY) + " -t " +
        shell_quoted(client.data_dir()) + " -p " + std::to_string(client.port()) + " -c " +
        std::to_string(cycle_seconds) + " -n " + std::to_string(cycles) + " > run.log 2>&1";
    const int status = std::system(command.c_str());
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.journal = lines_of(read_file(slot.file("out")));
    run.log = read_file(slot.file("run.log")) + read_file(slot.file("stderr.txt"));
    run.checkpoint = read_file(slot.file("checkpoint"));
    run.cache = read_file(slot.file("cache"));
    return run;
}

// Seconds since midnight of a line with the message prefix "HH:MM:SS (pid): ", or -1.
int time_of_day(const std::string& line) {
    if (line.size() < 11 || line[2] != ':' || line[5] != ':') return -1;
    return std::atoi(line.substr(0, 2).c_str()) * 3600 + std::atoi(line.substr(3, 2).c_str()) * 60 +
           std::atoi(line.substr(6, 2).c_str());
}

bool ends_with(const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Index of the first line from `from` that is `text` (or, with `prefixed`, ends with ": text").
size_t find_line(const std::vector<std::string>& lines, const std::string& text, bool prefixed,
                 size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (prefixed ? ends_with(lines[i], "): " + text) : lines[i] == text) return i;
    return lines.size();
}

// Every cycle ran, the checkpoint and the cache were written and the task ended normally.
void expect_whole_task(const TaskRun& run) {
    EXPECT_EQ(run.exit_code, 0) << run.log;
    for (int cycle = 1; cycle <= cycles; ++cycle)
        EXPECT_LT(find_line(run.journal, "cycle" + std::to_string(cycle), true), run.journal.size())
            << "cycle" << cycle;
    const std::vector<std::string> checkpoint = lines_of(run.checkpoint);
    EXPECT_EQ(checkpoint.empty() ? "" : checkpoint[0], std::to_string(cycles));
    EXPECT_NE(run.cache.find("Last_new_wu"), std::string::npos) << run.cache;
}

// The deadline is the program's own, so the run takes that long and some more.
TEST(GpuDetectionInTheTask, AHangingCudaLibraryCostsTheDeadlineOnceAndTheTaskGoesOn) {
    const TaskRun run = run_task("SONDREL_FAKE_CUDA='hang=cuInit;device=A:1000:1'");
    expect_whole_task(run);
    const std::string timeout_line = "NVIDIA GPU detection timed out after " +
                                     std::to_string(gpu_detection_deadline_seconds) + " seconds";
    const size_t cycle1 = find_line(run.journal, "cycle1", true);
    const size_t timeout = find_line(run.journal, timeout_line, false);
    const size_t cycle2 = find_line(run.journal, "cycle2", true);
    ASSERT_LT(cycle2, run.journal.size());
    ASSERT_LT(cycle1, run.journal.size());
    EXPECT_LT(cycle1, timeout);
    EXPECT_LT(timeout, cycle2);
    // Nothing of the libraries after the hanging one: the child was killed inside cuInit.
    EXPECT_EQ(find_line(run.journal, "No usable CAL devices found", false), run.journal.size());
    const int waited = time_of_day(run.journal[cycle2]) - time_of_day(run.journal[cycle1]);
    EXPECT_GE(waited, gpu_detection_deadline_seconds);
    EXPECT_LE(waited, gpu_detection_deadline_seconds + cycle_seconds + 3);
}

// The constructor's fault leaves the loader's lock held in the child only; the parent never
// loads a vendor library, so its end (exit handlers, the BOINC runtime's threads) is untouched.
TEST(GpuDetectionInTheTask, AFaultingConstructorAndAnAbortingProbeLeaveTheirLinesOnly) {
    const TaskRun run =
        run_task("SONDREL_FAKE_CUDA=crash_on_load SONDREL_FAKE_OPENCL='abort=clGetPlatformIDs'");
    expect_whole_task(run);
    const size_t fault = find_line(run.journal, "Caught SIGSEGV in NVIDIA GPU detection", false);
    ASSERT_LT(fault, run.journal.size());
    ASSERT_LT(fault + 2, run.journal.size());
    EXPECT_EQ(run.journal[fault + 1], "No usable CAL devices found");
    EXPECT_EQ(run.journal[fault + 2], "OpenCL detection ended by signal 6");
}

}  // namespace
