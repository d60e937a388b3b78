// The cache's lock file when something else lies in its place (POSIX only: symbolic links,
// hard links and FIFOs): the lock holds all the same, and nothing the task did not create is
// emptied or followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "frame/journal.h"
#include "frame/ownership.h"
#include "frame/state.h"
#include "platform/platform.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

const std::string cache_contents = "Run\tx;y\t3\nTask\tsondrel_wu_r0\t4\n";

void load_nothing() {}

struct Case {
    const char* name;
    std::function<void(TempDir&)> put_in_place;  // what lies at cache.lock
    const char* held_path;  // what another task finds locked: the lock file or the directory
};

const Case cases[] = {
    {"a symbolic link to the cache",
     [](TempDir& d) { ASSERT_EQ(::symlink("cache", d.file("cache.lock").c_str()), 0); }, "."},
    {"a hard link to the cache",
     [](TempDir& d) {
         ASSERT_EQ(::link(d.file("cache").c_str(), d.file("cache.lock").c_str()), 0);
     },
     "cache.lock"},
    {"a directory", [](TempDir& d) { ASSERT_EQ(::mkdir(d.file("cache.lock").c_str(), 0700), 0); },
     "cache.lock"},
    {"a FIFO", [](TempDir& d) { ASSERT_EQ(::mkfifo(d.file("cache.lock").c_str(), 0600), 0); }, "."},
};

TEST(OwnershipLockFile, WhateverLiesInItsPlaceTheCacheIsLockedAndLeftWhole) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_process_state();
        VirtualClock clock(1'700'000'000);
        TempDir dir;
        task_files.cache_path = dir.file("cache");
        task_files.output_path = dir.file("out");
        task_files.task = "sondrel_wu2_r0";
        write_file(dir.file("cache"), cache_contents);
        c.put_in_place(dir);

        take_collection(load_nothing);
        EXPECT_EQ(read_file(dir.file("cache")), cache_contents);
        EXPECT_GE(ownership.lock, 0);
        EXPECT_FALSE(ownership.unlocked);
        int64_t other = -1;
        const std::string held =
            std::string(c.held_path) == "." ? dir.path() : dir.file(c.held_path);
        EXPECT_EQ(platform::lock_file(held, "another", other), platform::FileLock::held);
        platform::unlock_file(other);

        ASSERT_EQ(journal.open(task_files.output_path.c_str(), "wb"), 0);
        write_collection_wait_record();
        EXPECT_EQ(read_file(task_files.output_path), "");
        reset_process_state();
    }
}

}  // namespace
