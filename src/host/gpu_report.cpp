#include "host/gpu_report.h"

GpuInventory gpu_inventory;

void run_gpu_block() {}
