#include "host/host.h"

HostDescription host;
std::string display_root = "/sys";

HostPhase run_host_phase() { return HostPhase::continue_cycle; }
