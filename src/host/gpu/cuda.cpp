#include "host/gpu/probes.h"

void probe_cuda(Warnings&, std::vector<CudaDevice>&) {}
