// POSIX-only: the slot measure against the BOINC library's own dir_size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "filesys.h"
#include "platform/platform.h"
#include "support/fixture_world.h"
#include "support/temp_dir.h"

namespace {

// The slot measure answers what the BOINC library's dir_size answers, over nested directories,
// symbolic links to files and to directories, a dangling link, a pipe and sparse files.
TEST(PlatformFilesPosix, DirectorySizeCountsAsTheLibrarysDirSize) {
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

}  // namespace
