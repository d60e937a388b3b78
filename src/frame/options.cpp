#include "frame/options.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/platform.h"

RunOptions run_options;

namespace {

constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int64_t int32_min = std::numeric_limits<int32_t>::min();

// Reads an integer as atoi does (leading blanks, a sign, the leading digits, 0 without any),
// but refuses a value that a 32-bit integer cannot hold instead of letting it wrap.
bool read_int32(const char* text, int& value) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    int64_t magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > int32_max + 1) return false;
    }
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > int32_max) return false;
    value = static_cast<int>(result);
    return true;
}

std::string refusal(const char* name, const char* value, const char* range) {
    return std::string("Valeur invalide pour l'option ") + name + " : " + value + " (" + range +
           ")";
}

}  // namespace

RunOptions parse_run_options(int argc, const char* const* argv) {
    RunOptions options;
    // As with the values, only the last occurrence of an option counts.
    std::string port_error, length_error, count_error;
    // Every argument, the program name included, is compared as a whole token; an option
    // given last, with no value after it, is ignored rather than read past the list.
    for (int i = 0; i + 1 < argc; ++i) {
        const char* name = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(name, "-p") == 0) {
            // 0 (also what a text without digits reads as) stands for the default port.
            const bool valid = read_int32(value, options.rpc_port) && options.rpc_port >= 0 &&
                               options.rpc_port <= 65535;
            port_error = valid ? "" : refusal(name, value, "port de 1 a 65535");
        } else if (std::strcmp(name, "-c") == 0) {
            const bool valid = read_int32(value, options.cycle_length);
            length_error = valid ? "" : refusal(name, value, "secondes, entier sur 32 bits");
        } else if (std::strcmp(name, "-n") == 0) {
            const bool valid = read_int32(value, options.cycle_count);
            count_error = valid ? "" : refusal(name, value, "cycles, entier sur 32 bits");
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
    for (const std::string* error : {&port_error, &length_error, &count_error}) {
        if (options.error.empty()) options.error = *error;
    }
    return options;
}

void check_run_options(RunOptions& options, int64_t now) {
    if (!options.error.empty()) return;
    const int64_t length = int64_t{options.cycle_count} * options.cycle_length;
    if (length > int32_max || length < int32_min || now + length > int32_max) {
        options.error = "Duree de tache hors limites : " + std::to_string(options.cycle_count) +
                        " cycles de " + std::to_string(options.cycle_length) + " secondes";
    }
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
