/*
 * Checks platform calls against independent sources: the C library's clock, files of known length,
 * std::filesystem and the standard thread library. Each file test builds its own tree in a
 * TempDir, so no test relies on another's files. The size calls give a bool and fill an
 * out-parameter, which the tests preset to -1 to see what a failed call does to it. The counter
 * tests sleep between two readings and look at the difference.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

TEST(PlatformClock, CountsWholeSecondsSince1970) {
    // Readings on both sides of the call keep the test right when the second changes midway.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t seconds = platform::clock_seconds();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(PlatformFiles, SizeOfAnExistingFileOnly) {
    TempDir dir;
    write_file(dir.file("five"), "12345");
    write_file(dir.file("empty"), "");
    double size = -1;
    ASSERT_TRUE(platform::file_size(dir.file("five"), size));
    EXPECT_EQ(size, 5.0);
    ASSERT_TRUE(platform::file_size(dir.file("empty"), size));
    EXPECT_EQ(size, 0.0);
    // Preset again because a failed file_size must leave the caller's value alone; the 0 from the
    // empty file would hide a write of 0.
    size = -1;
    EXPECT_FALSE(platform::file_size(dir.file("missing"), size));
    EXPECT_FALSE(platform::file_size(dir.path(), size));  // a directory has no file size
    EXPECT_EQ(size, -1);
}

TEST(PlatformFiles, PathExists) {
    TempDir dir;
    write_file(dir.file("f"), "x");
    EXPECT_TRUE(platform::path_exists(dir.file("f")));
    EXPECT_TRUE(platform::path_exists(dir.path()));
    EXPECT_FALSE(platform::path_exists(dir.file("missing")));
}

// A directory's size: its files and those of its subdirectories; a path that cannot be opened
// as a directory is not measured.
TEST(PlatformFiles, DirectorySizeCountsFilesAtEveryDepth) {
    TempDir dir;
    write_file(dir.file("slot/a"), std::string(9000, 'a'));
    write_file(dir.file("slot/empty"), "");
    write_file(dir.file("slot/sub/deeper/b"), std::string(1234, 'b'));
    write_file(dir.file("slot/sub/c"), "ccc");
    std::filesystem::create_directories(dir.file("slot/nothing"));
    struct Case {
        const char* path;
        bool measured;
        double size;
    };
    for (const Case& c : {Case{"slot", true, 9000.0 + 1234 + 3}, Case{"slot/sub", true, 1237.0},
                          Case{"slot/nothing", true, 0.0}, Case{"missing", false, 0.0},
                          Case{"slot/a", false, 0.0}}) {
        // Unlike file_size, directory_size sets 0 when it fails, so the preset -1 must be gone
        // even for "missing" and "slot/a".
        double size = -1;
        EXPECT_EQ(platform::directory_size(dir.file(c.path), size), c.measured) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
    }
}

TEST(PlatformFiles, CurrentDirectory) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // canonical resolves symbolic links, since the temporary directory may be reached through one.
    EXPECT_EQ(platform::current_dir(), std::filesystem::canonical(dir.path()).string());
}

TEST(PlatformCounters, PerformanceCounterCountsIn100NanosecondUnits) {
    uint64_t frequency = 0;
    ASSERT_TRUE(platform::perf_frequency(frequency));
    EXPECT_EQ(frequency, 10'000'000u);
    const uint64_t first = platform::perf_counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t second = platform::perf_counter();
    // 2 ms is 2,000,000 ns, or 20,000 units of 100 ns. There is no upper bound because a sleep may
    // last longer.
    EXPECT_GE(second - first, 20'000u);  // at least the 2 ms slept
}

TEST(PlatformCounters, TimeStampCounterAdvances) {
    uint64_t first = 0;
    uint64_t second = 0;
    if (!platform::read_tsc(first)) GTEST_SKIP() << "no time-stamp counter on this processor";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(platform::read_tsc(second));
    EXPECT_GT(second, first);
}

TEST(PlatformCounters, ProcessorCountMatchesTheSystem) {
    EXPECT_EQ(static_cast<unsigned>(platform::processor_count()),
              std::thread::hardware_concurrency());
}

}  // namespace
