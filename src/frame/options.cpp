#include "frame/options.h"

RunOptions run_options;

RunOptions parse_run_options(int, const char* const*) { return {}; }
std::string derive_data_dir(const std::string& cwd) { return cwd; }
std::string derive_data_dir() { return {}; }
int measure_cpu_mhz() { return 0; }
