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
    // Why the options cannot be run, as the message for standard error (without the message
    // prefix); empty when they can. Set by parse_run_options and check_run_options.
    std::string error;
};

// The process-wide options, filled by start_task.
extern RunOptions run_options;

RunOptions parse_run_options(int argc, const char* const* argv);
// Refuses a task whose planned length (cycle count times cycle length, the Longueur_wu record)
// or planned end, counted from `now`, is beyond a 32-bit time.
void check_run_options(RunOptions& options, int64_t now);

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
