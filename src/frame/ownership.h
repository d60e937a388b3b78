// One task of the program at a time owns the project's collection (the cache and its tables):
// two tasks that both read and replace it would count each other's cycles and overwrite each
// other's marks.
#pragma once

#include <cstdint>
#include <string>

struct CollectionOwnership {
    int64_t lock = -1;           // the lock file's handle while this process holds it
    int64_t waited_seconds = 0;  // how long this process waited for the collection
    std::string waited_for;      // the task that owned it meanwhile (the last one seen), as a
                                 // journal field; empty when this process did not wait
    bool unlocked = false;       // no lock could be had: the collection is used without one
};
extern CollectionOwnership ownership;

// The lock file beside the cache.
std::string collection_lock_path(const std::string& cache_path);

// Takes the collection for this task, then calls `load`, which reads the cache into
// `collection` and `found_mark`. Waits, reading nothing, while another live process holds the
// lock; and after loading, while the cache's mark names another task that the client has not
// finished yet (killed, it is about to be restarted and must find its tables as it left them):
// the tables are then dropped again and the lock given back. The lock is kept until the process
// ends. A lock file that cannot be locked (a symbolic link, a FIFO) gives way to a lock on the
// cache's directory; where neither can be locked, the collection is taken as before, without
// a lock, and the journal says so.
void take_collection(void (*load)());

// The journal records of a wait for the collection and of a collection used without a lock,
// written after the header; nothing when this process neither waited nor went without a lock.
void write_collection_wait_record();
