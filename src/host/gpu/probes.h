// Vendor GPU probes: each loads its vendor library at run time and lists the devices.
#pragma once

#include <string>
#include <vector>

#include "host/gpu/detect.h"

struct CudaDevice {
    std::string name;
    int clock_rate_khz = 0;
    int multiprocessor_count = 0;
    int device_num = 0;
};

struct CalDevice {
    std::string name;
    int engine_clock = 0;
    int simd_count = 0;
    int device_num = 0;
    int target = 0;
};

using Warnings = std::vector<std::string>;

// File names under which the probes load the vendor libraries: the platform's names by default;
// tests point them at fake libraries.
struct GpuLibraryNames {
    std::string cuda;
    std::string cal;
    std::string opencl;
};
GpuLibraryNames default_gpu_library_names();
extern GpuLibraryNames gpu_library_names;

// Raised by a probe that cannot go on without calling through a missing entry point; the
// guard of detect_gpus treats it as a fault of that probe.
struct ProbeFault {};

void probe_cuda(Warnings& warnings, std::vector<CudaDevice>& devices);
void probe_cal(Warnings& warnings, std::vector<CalDevice>& devices);
void probe_opencl(Warnings& warnings, std::vector<GpuRecord>& devices);

// Board name for a CAL target; chip code for an OpenCL device name (-1 when none matches).
const char* cal_board_name(int target);
int opencl_chip_code(const std::string& device_name);
