// Host and display description, in the first cycle of each process run.
#pragma once

#include <string>

struct HostDescription {
    int host_id = 0;
    std::string model;     // processor model, at most 255 characters
    int client_ncpus = 0;  // from the task start-up data
    int local_ncpus = 0;   // from the operating system
};

extern HostDescription host;

// Sysfs root for the display-adapter enumeration (tests point it at a fixture tree).
extern std::string display_root;

enum class HostPhase { continue_cycle, end_cycle };

// The host block with its guard. end_cycle when a normal run has host id 0.
HostPhase run_host_phase();
