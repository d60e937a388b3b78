#include "host/gpu/probes.h"

void probe_opencl(Warnings&, std::vector<GpuRecord>&) {}
int opencl_chip_code(const std::string&) { return -1; }
