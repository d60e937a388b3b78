// Local GPU detection: three guarded vendor probes, run in a child process (host/gpu/child.h),
// merged into one inventory.
#pragma once

#include <string>
#include <vector>

// Vendor texts of the GPU records, for the local detection and the client's own description.
inline constexpr char nvidia_vendor[] = "NVIDIA";
inline constexpr char ati_vendor[] = "ATI/AMD";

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
