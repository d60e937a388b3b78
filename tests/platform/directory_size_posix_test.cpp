// POSIX-only: the slot measure against the BOINC library's own dir_size, on file systems whose
// directory entries carry their type and on those whose entries carry none, and on trees of
// any depth.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "filesys.h"
#include "platform/platform.h"
#include "support/directory_chain.h"
#include "support/fixture_world.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads every directory entry as typeless for the life of the object.
class TypelessEntries {
  public:
    explicit TypelessEntries(bool on) { platform::directory_entry_types_unknown = on; }
    ~TypelessEntries() { platform::directory_entry_types_unknown = false; }
};

// A slot with what applications leave in one: nested directories, symbolic links to files and
// to directories, a dangling link, a pipe, hidden and sparse files.
void make_slot(const std::string& slot, const std::string& outside) {
    make_sized_file(slot + "/init_data.xml", 9000);
    make_sized_file(slot + "/stderr.txt", 0);
    make_sized_file(slot + "/.hidden", 77);
    make_sized_file(slot + "/sub/deeper/big.bin", uint64_t{3} << 32);
    make_sized_file(slot + "/sub/small", 3);
    fs::create_directories(slot + "/empty");
    make_sized_file(outside + "/counted_once", 123456);
    fs::create_symlink(outside + "/counted_once", slot + "/link_to_file");
    fs::create_directory_symlink(outside, slot + "/link_to_dir");
    fs::create_symlink(outside + "/nowhere", slot + "/dangling");
    ASSERT_EQ(::mkfifo((slot + "/pipe").c_str(), 0600), 0);
}

// The measure of each directory of the slot equals the library's, with entry types read from
// the directory and with every entry's type left for a status call to tell.
void expect_sizes_of_library(const std::string& slot, const std::string& outside) {
    for (const std::string& path : {slot, slot + "/sub", slot + "/empty", slot + "/link_to_dir",
                                    outside + "/missing", slot + "/init_data.xml"}) {
        double expected = -1;
        const bool opened = dir_size(path.c_str(), expected, true) == 0;
        double size = -1;
        EXPECT_EQ(platform::directory_size(path, size), opened) << path;
        EXPECT_EQ(size, expected) << path;
    }
    double size = 0;
    ASSERT_TRUE(platform::directory_size(slot, size));
    EXPECT_EQ(size, 9000.0 + 77 + (uint64_t{3} << 32) + 3);
}

TEST(PlatformFilesPosix, DirectorySizeCountsAsTheLibrarysDirSize) {
    TempDir dir;
    make_slot(dir.file("slot"), dir.file("outside"));
    for (const bool typeless : {false, true}) {
        SCOPED_TRACE(typeless ? "entries without type" : "entries with their type");
        TypelessEntries entries(typeless);
        expect_sizes_of_library(dir.file("slot"), dir.file("outside"));
    }
}

// The same on a real file system that stores no type in its entries: ext4 made without
// `filetype`, loop-mounted. Needs root and a loop device.
TEST(PlatformFilesPosix, DirectorySizeOnExt4WithoutFileTypes) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
    TempDir dir;
    const std::string image = dir.file("ext4.img"), mounted = dir.file("mnt");
    fs::create_directories(mounted);
    const std::string make = "truncate -s 16M " + shell_quoted(image) +
                             " && mkfs.ext4 -q -F -O ^filetype " + shell_quoted(image) +
                             " > /dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) cannot make the image";
    const std::string mount =
        "mount -o loop " + shell_quoted(image) + " " + shell_quoted(mounted) + " > /dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no loop device can be mounted here";
    struct Unmount {
        std::string path;
        ~Unmount() { std::system(("umount " + shell_quoted(path)).c_str()); }
    } unmount{mounted};

    make_slot(mounted + "/slot", mounted + "/outside");
    // The file system really gives no entry types, else this test would show nothing.
    DIR* listing = ::opendir((mounted + "/slot").c_str());
    ASSERT_NE(listing, nullptr);
    int entries = 0;
    while (const dirent* entry = ::readdir(listing)) {
        EXPECT_EQ(entry->d_type, DT_UNKNOWN) << entry->d_name;
        ++entries;
    }
    ::closedir(listing);
    EXPECT_GT(entries, 2);
    expect_sizes_of_library(mounted + "/slot", mounted + "/outside");
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// An application may nest directories as deep as it likes. Within the depth limit the measure
// is the library's; beyond it the tree cannot be measured whole, which reads as 0, without a
// crash and without a descriptor left open.
TEST(PlatformFilesPosix, DeepTreesAreMeasuredWithinTheLimitAndFailBeyondIt) {
    struct Case {
        int depth;  // directories below the measured one
        bool whole;
    };
    const int limit = static_cast<int>(platform::directory_depth_limit);
    for (const Case& c : {Case{limit - 1, true}, Case{limit, false}, Case{10000, false}}) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        TempDir dir(tree_scratch_dir());
        make_sized_file(dir.file("slot/top.bin"), 1000);
        DirectoryChain chain(dir.file("slot"), c.depth, 24);
        ASSERT_TRUE(chain.ok());
        for (const bool typeless : {false, true}) {
            TypelessEntries entries(typeless);
            const int descriptors = open_descriptors();
            double size = -1;
            EXPECT_EQ(platform::directory_size(dir.file("slot"), size), c.whole);
            EXPECT_EQ(size, c.whole ? 1024.0 : 0.0);
            EXPECT_EQ(open_descriptors(), descriptors);
        }
        if (c.whole) {
            double expected = -1;
            dir_size(dir.file("slot").c_str(), expected, true);
            EXPECT_EQ(expected, 1024.0);
        }
    }
}

}  // namespace
