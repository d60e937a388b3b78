/*
 * Builds nested directories by stepping from one open descriptor to the next, and removes them by
 * repeatedly cutting out the top level. Neither direction spells out the full path, so PATH_MAX
 * does not apply. The file also makes numbered files the same way and picks a directory for large
 * trees.
 */
#include "support/directory_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

DirectoryChain::DirectoryChain(const std::string& top, int depth, long leaf_bytes) : top_(top) {
    std::error_code ignored;
    std::filesystem::create_directories(top_, ignored);
    int at = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return;
    for (int level = 0; level < depth; ++level) {
        if (::mkdirat(at, "d", 0755) != 0) {
            ::close(at);
            return;
        }
        // The inner level is opened before the outer is closed, so two descriptors at most are
        // held.
        const int inner = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        if (inner < 0) return;
        at = inner;
    }
    bool made = true;
    if (leaf_bytes > 0) {
        const int file = ::openat(at, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        made = file >= 0 && ::ftruncate(file, leaf_bytes) == 0;
        if (file >= 0) ::close(file);
    }
    ::close(at);
    ok_ = made;
}

DirectoryChain::~DirectoryChain() {
    const std::string first = top_ + "/d", second = top_ + "/d/d", moved = top_ + "/d.rest";
    std::error_code ignored;
    // With three levels, d/d moves to d.rest, the emptied d is removed and d.rest becomes d. Two
    // such rounds leave one d, which the last remove_all takes with its leaf.
    while (::access(second.c_str(), F_OK) == 0) {
        if (::rename(second.c_str(), moved.c_str()) != 0) break;
        std::filesystem::remove_all(first, ignored);
        if (::rename(moved.c_str(), first.c_str()) != 0) break;
    }
    std::filesystem::remove_all(first, ignored);
}

int make_files(const std::string& dir, int count, long bytes) {
    const int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return 0;
    int made = 0;
    for (; made < count; ++made) {
        char name[32];
        std::snprintf(name, sizeof name, "f%d", made);
        const int file = ::openat(at, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0) break;
        const bool sized = bytes == 0 || ::ftruncate(file, bytes) == 0;
        ::close(file);
        // A file that could not be given its size is not counted, though it stays on disk.
        if (!sized) break;
    }
    ::close(at);
    return made;
}

std::string tree_scratch_dir() {
    struct statvfs room;
    // Asks for 1 GiB and a million inodes available to unprivileged users.
    if (::access("/dev/shm", W_OK | X_OK) == 0 && ::statvfs("/dev/shm", &room) == 0 &&
        static_cast<double>(room.f_bavail) * room.f_frsize >= 1024.0 * 1024 * 1024 &&
        room.f_favail >= 1000000)
        return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
}
