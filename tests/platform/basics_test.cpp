#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "filesys.h"
#include "platform/platform.h"
#include "support/fixture_world.h"
#include "support/temp_dir.h"

namespace {

TEST(PlatformClock, CountsWholeSecondsSince1970) {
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

// The slot measure answers what the BOINC library's dir_size answers, over nested directories,
// symbolic links to files and to directories, a dangling link, a pipe and sparse files.
TEST(PlatformFiles, DirectorySizeCountsAsTheLibrarysDirSize) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string slot = dir.file("slot");
    make_sized_file(slot + "/init_data.xml", 9000);
    make_sized_file(slot + "/stderr.txt", 0);
    make_sized_file(slot + "/.hidden", 77);
    make_sized_file(slot + "/sub/deeper/big.bin", uint64_t{3} << 32);
    make_sized_file(slot + "/sub/small", 3);
    fs::create_directories(slot + "/empty");
    make_sized_file(dir.file("outside/counted_once"), 123456);
    fs::create_symlink(dir.file("outside/counted_once"), slot + "/link_to_file");
    fs::create_directory_symlink(dir.file("outside"), slot + "/link_to_dir");
    fs::create_symlink(dir.file("nowhere"), slot + "/dangling");
    ASSERT_EQ(::mkfifo((slot + "/pipe").c_str(), 0600), 0);

    for (const std::string& path : {slot, slot + "/sub", slot + "/empty", slot + "/link_to_dir",
                                    dir.file("missing"), slot + "/init_data.xml"}) {
        double expected = -1;
        dir_size(path.c_str(), expected, true);
        EXPECT_EQ(platform::directory_size(path), expected) << path;
    }
    EXPECT_EQ(platform::directory_size(slot), 9000.0 + 77 + (uint64_t{3} << 32) + 3);
}

TEST(PlatformFiles, CurrentDirectory) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(platform::current_dir(), std::filesystem::canonical(dir.path()).string());
}

TEST(PlatformCounters, PerformanceCounterCountsIn100NanosecondUnits) {
    uint64_t frequency = 0;
    ASSERT_TRUE(platform::perf_frequency(frequency));
    EXPECT_EQ(frequency, 10'000'000u);
    const uint64_t first = platform::perf_counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t second = platform::perf_counter();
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
