#include "frame/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

RunOptions run_options;

RunOptions parse_run_options(int argc, const char* const* argv) {
    RunOptions options;
    // Every argument, the program name included, is compared as a whole token; an option
    // given last, with no value after it, is ignored rather than read past the list.
    for (int i = 0; i + 1 < argc; ++i) {
        const char* name = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(name, "-p") == 0) {
            options.rpc_port = std::atoi(value);
        } else if (std::strcmp(name, "-c") == 0) {
            options.cycle_length = std::atoi(value);
        } else if (std::strcmp(name, "-n") == 0) {
            options.cycle_count = std::atoi(value);
        } else if (std::strcmp(name, "-g") == 0) {
            options.credit_per_cycle = std::atof(value);
        } else if (std::strcmp(name, "-t") == 0) {
            options.data_dir = value;
            options.test_mode = true;
        } else {
            continue;
        }
        ++i;  // the value is consumed and is never taken as an option itself
    }
    return options;
}

std::string derive_data_dir(const std::string& cwd) {
    std::string dir = cwd;
    for (char& c : dir) {
        if (c == '\\') c = '/';
    }
    for (int level = 0; level < 2; ++level) {
        std::string::size_type slash = dir.rfind('/');
        if (slash != std::string::npos) dir.erase(slash);
    }
    return dir;
}

std::string derive_data_dir() { return derive_data_dir(platform::current_dir()); }

int measure_cpu_mhz() {
    return measure_cpu_mhz(
        CpuCounters{platform::perf_frequency, platform::perf_counter, platform::read_tsc});
}

int measure_cpu_mhz(const CpuCounters& counters) {
    uint64_t frequency = 0;
    if (!counters.perf_frequency(frequency) || frequency == 0) return 0;
    uint64_t t0 = 0;
    if (!counters.read_tsc(t0)) return 0;
    uint64_t q0 = counters.perf_counter();
    while (counters.perf_counter() - q0 < 10000) {
    }
    uint64_t t1 = 0;
    counters.read_tsc(t1);
    uint64_t q1 = counters.perf_counter();
    double mhz = static_cast<double>(t1 - t0) * static_cast<double>(frequency) /
                 static_cast<double>(q1 - q0) / 1000000.0;
    if (!(mhz < 2147483647.0)) return 0;  // a counter that stood still or ran wild
    return static_cast<int>(mhz);
}
