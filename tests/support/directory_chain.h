// Deep directory chains for tests (POSIX): `d` inside `d` inside `d`..., made and removed with a
// handful of descriptors and short paths, so that neither their depth nor the length of the
// deepest path limits them.
#pragma once

#include <string>

class DirectoryChain {
  public:
    // Creates `top`/d/d/... with `depth` directories named d; when `leaf_bytes` is above 0, the
    // deepest one holds a file of that many bytes (sparse). ok() tells whether it was all made.
    DirectoryChain(const std::string& top, int depth, long leaf_bytes = 0);
    // Removes the chain, from the top down: each step moves the rest of it one level up.
    ~DirectoryChain();
    DirectoryChain(const DirectoryChain&) = delete;
    DirectoryChain& operator=(const DirectoryChain&) = delete;

    bool ok() const { return ok_; }

  private:
    std::string top_;
    bool ok_ = false;
};

// Where deep and wide trees are quickest to make and remove: the memory-backed /dev/shm where
// the machine has one with room to spare (on a disk mounted with `discard`, removing a
// directory costs a discard of its block), else the system's temporary directory.
std::string tree_scratch_dir();

// Creates `count` files named f0, f1, ... of `bytes` bytes each (sparse) in the existing
// directory `dir`; how many were made.
int make_files(const std::string& dir, int count, long bytes = 0);
