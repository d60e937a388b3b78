// The detection child against vendor libraries that fight back: one that forks a process which
// keeps the report pipe open and then aborts, and one stuck where SIGKILL cannot end it at once
// (frozen by the cgroup freezer, as a call blocked inside a driver).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fake_gpu_libraries.h"
#include "host/gpu/detect.h"
#include "support/temp_dir.h"

using ::testing::ElementsAre;

namespace {

// The state letter of /proc/<pid>/stat; 0 once the process is gone and collected.
char process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Whether the process has ended (gone, or dead and waiting to be collected), within a bound.
bool ends_within(int pid, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const char state = process_state(pid);
        if (state == 0 || state == 'Z' || state == 'X') return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(ChildGroup, AnAbortIsReportedAndWhatTheLibraryForkedEndsWithTheChild) {
    TempDir dir;
    const std::string pid_file = dir.file("grandchild.pid");
    FakeGpuLibraries fakes;
    fakes.cuda("fork_abort=cuInit:" + pid_file);
    fakes.cal("board=8:850:20");
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(inventory.messages, ElementsAre("NVIDIA GPU detection ended by signal 6\n"));
    const int grandchild = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_within(grandchild, 5)) << "the forked process outlives the detection";
    if (process_state(grandchild) != 0) ::kill(grandchild, SIGKILL);
}

// A cgroup of the version 1 freezer, made for one test and removed after it.
class Freezer {
  public:
    Freezer() {
        const std::string root = "/sys/fs/cgroup/freezer";
        path_ = root + "/sondrel_test_" + std::to_string(::getpid());
        std::error_code error;
        made_ = std::filesystem::exists(root + "/tasks") &&
                std::filesystem::create_directory(path_, error);
    }
    ~Freezer() {
        thaw();
        for (int i = 0; i < 100 && !std::filesystem::remove(path_, ignored_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool made() const { return made_; }
    const std::string& path() const { return path_; }
    void thaw() {
        if (made_) std::ofstream(path_ + "/freezer.state") << "THAWED";
    }
    int member() const {
        std::ifstream procs(path_ + "/cgroup.procs");
        int pid = 0;
        procs >> pid;
        return pid;
    }

  private:
    std::string path_;
    bool made_ = false;
    std::error_code ignored_;
};

// The deadline bounds the task, not only the child: a child that SIGKILL cannot end yet is
// left behind, and collected once it has ended.
TEST(ChildGroup, AChildThatCannotBeKilledYetIsLeftBehindAtTheDeadline) {
    Freezer freezer;
    if (!freezer.made()) GTEST_SKIP() << "needs a writable cgroup v1 freezer (root)";
    FakeGpuLibraries fakes;
    fakes.cuda("freeze=cuInit:" + freezer.path());

    std::atomic<bool> returned{false}, thawed{false};
    std::thread watchdog([&] {
        // Bounds the test should the detection wait for the child: it is thawed after this.
        for (int i = 0; i < 200 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        thawed = true;
        freezer.thaw();
    });
    GpuInventory inventory;
    detect_gpus(inventory);
    const bool returned_while_frozen = !thawed;
    const int child = freezer.member();
    returned = true;
    watchdog.join();
    EXPECT_TRUE(returned_while_frozen) << "the detection waited for a child it could not kill";
    EXPECT_THAT(inventory.messages,
                ElementsAre("NVIDIA GPU detection timed out after 2 seconds\n"));

    // Thawed, the child dies of the kill it got; the next detection collects it.
    ASSERT_GT(child, 0);
    ASSERT_TRUE(ends_within(child, 10));
    FakeGpuLibraries none;
    GpuInventory again;
    detect_gpus(again);
    EXPECT_EQ(process_state(child), 0) << "the child left behind was never collected";
}

}  // namespace
