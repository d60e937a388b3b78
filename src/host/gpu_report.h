// The GPU block: GPU records from local detection (client 7 and later) or from the client's own
// description (client 6).
#pragma once

#include "host/gpu/detect.h"

extern GpuInventory gpu_inventory;

// Runs after a successful get_host_info that reports a coprocessor.
void run_gpu_block();
