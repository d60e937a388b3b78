#include "host/gpu/detect.h"

void detect_gpus(GpuInventory&) {}
