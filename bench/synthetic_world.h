// A client data directory at scale: client_state.xml with N results laid out as the client
// writes it, the project and slot directories with files of the sizes it names, and the
// GUI RPC replies that describe the same tasks.
#pragma once

#include <string>

struct SyntheticWorld {
    std::string data_dir;
    std::string own_slot_dir;
    std::string active_results_reply;  // <results>...</results>, the tasks with an active task
    std::string all_results_reply;     // every result the client holds
    long long state_file_bytes = 0;
    int executing = 0;
    double last_new_wu = 0;  // half of the results arrived after this time
};

// `tasks` results over four projects (one of them non-CPU-intensive), seven applications and
// fourteen application versions; every `executing_every`-th result executes, the others wait
// in the queue. Work units have one input file of their own and one that all work units of
// their application share; every result has two output files on disk. Slot 0 is the program's.
SyntheticWorld generate_world(const std::string& root, int tasks, int executing_every);
