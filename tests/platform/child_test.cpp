// Child processes: start, output through the pipe, waiting with a timeout, ending. The cases
// start POSIX shell commands.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr char shell[] = "/bin/sh";

// Everything the child writes, until its output closes or the time is up.
std::string read_all(platform::ChildProcess& child, int64_t timeout_ms) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A timeout of one 100 ms read does not end the loop, only the end of output or the deadline
    // does. The deadline is looked at between reads, so the last read may run past it.
    while (std::chrono::steady_clock::now() < deadline &&
           platform::read_child(child, text, 100) != platform::ChildRead::end) {
    }
    return text;
}

TEST(ChildProcess, OutputComesThroughThePipeAndTheExitCodeIsKept) {
    platform::ChildProcess child;
    // The shell receives a backslash and an n inside single quotes, and printf turns them into the
    // newline expected below.
    ASSERT_TRUE(platform::start_child(shell, {"-c", "printf 'one\\ntwo'; exit 7"}, child));
    EXPECT_EQ(read_all(child, 5000), "one\ntwo");
    platform::ChildExit how;
    ASSERT_TRUE(platform::wait_child(child, 5000, how));
    EXPECT_FALSE(how.signalled);
    EXPECT_EQ(how.code, 7);
    platform::end_child(child);
}

TEST(ChildProcess, DeathBySignalGivesTheSignal) {
    platform::ChildProcess child;
    // $$ is the shell's own process id, so the started child itself dies by the signal; SIGTERM is
    // 15, the code expected below.
    ASSERT_TRUE(platform::start_child(shell, {"-c", "kill -TERM $$"}, child));
    platform::ChildExit how;
    ASSERT_TRUE(platform::wait_child(child, 5000, how));
    EXPECT_TRUE(how.signalled);
    EXPECT_EQ(how.code, 15);
    platform::end_child(child);
}

TEST(ChildProcess, ASilentChildTimesOutAndIsKilled) {
    platform::ChildProcess child;
    ASSERT_TRUE(platform::start_child(shell, {"-c", "sleep 30"}, child));
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_EQ(platform::read_child(child, text, 200), platform::ChildRead::timeout);
    platform::ChildExit how;
    EXPECT_FALSE(platform::wait_child(child, 200, how));
    // Copied before end_child, so the check at the end does not depend on what that call leaves in
    // child.
    const pid_t pid = static_cast<pid_t>(child.process);
    platform::end_child(child);
    // The child would sleep for 30 seconds, so finishing within 5 shows that end_child does not
    // wait for it to exit by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(text.empty());
    // Collected: the process id is no longer ours.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, AMissingExecutableIsNotStarted) {
    platform::ChildProcess child;
    EXPECT_FALSE(platform::start_child("/nonexistent/program", {}, child));
    // -1 in process marks that no child was started.
    EXPECT_EQ(child.process, -1);
}

// The files this process has open (journal, cache, the client's socket) stay out of the child.
TEST(ChildProcess, OnlyTheStandardStreamsAreInherited) {
    // Opened without O_CLOEXEC, so the descriptor would pass through exec unless start_child keeps
    // it out.
    const int open_file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open_file, 0);
    // The shell looks up the parent's descriptor number among its own. The second test, on
    // descriptor 2, must succeed, which shows that /proc can be read and that "closed" does not
    // merely come from its absence.
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(open_file) +
                              " && echo open || echo closed; test -e /proc/self/fd/2 && echo err";
    platform::ChildProcess child;
    ASSERT_TRUE(platform::start_child(shell, {"-c", probe}, child));
    EXPECT_EQ(read_all(child, 5000), "closed\nerr\n");
    platform::end_child(child);
    ::close(open_file);
}

TEST(ChildProcess, TheProgramsOwnExecutable) {
    const std::string path = platform::executable_path();
    ASSERT_FALSE(path.empty());
    // Resolved first, so that a path through a symbolic link still ends in the real file's name.
    const std::string file = std::filesystem::canonical(path).filename().string();
    EXPECT_EQ(file, "platform_tests");
}

}  // namespace

#endif  // _WIN32
