// Command-line options and what start-up derives from them.
#pragma once

#include <cstdint>
#include <string>

struct RunOptions {
    int rpc_port = 31416;           // -p
    int cycle_length = 60;          // -c, seconds
    int cycle_count = 180;          // -n; the cycle driver may raise it
    double credit_per_cycle = 7.0;  // -g
    std::string data_dir;           // -t, else derived from the current directory
    bool test_mode = false;         // -t given
};

// The process-wide options, filled by start_task.
extern RunOptions run_options;

RunOptions parse_run_options(int argc, const char* const* argv);

// The BOINC data directory two levels above `cwd` (the task's slot directory), with
// backslashes turned into slashes.
std::string derive_data_dir(const std::string& cwd);
std::string derive_data_dir();

// The time-stamp-counter rate in MHz; 0 without a performance counter.
int measure_cpu_mhz();

// The counters the rate is measured with; tests hand in counters of their own.
struct CpuCounters {
    bool (*perf_frequency)(uint64_t& counts_per_second);
    uint64_t (*perf_counter)();
    bool (*read_tsc)(uint64_t& value);
};
int measure_cpu_mhz(const CpuCounters& counters);
