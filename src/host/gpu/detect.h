// Local GPU detection: three guarded vendor probes merged into one inventory.
#pragma once

#include <string>
#include <vector>

struct GpuRecord {
    std::string name;
    std::string vendor;
    int clock_mhz = 0;
    int compute_units = 0;
    int device_num = 0;
    int target = -1;
};

struct GpuInventory {
    std::vector<GpuRecord> records;
    std::vector<std::string> messages;  // complete lines ending in "\n"
};

void detect_gpus(GpuInventory& inventory);
