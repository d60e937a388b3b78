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
// guard of run_probes treats it as a fault of that probe.
struct ProbeFault {};

void probe_cuda(Warnings& warnings, std::vector<CudaDevice>& devices);
void probe_cal(Warnings& warnings, std::vector<CalDevice>& devices);
void probe_opencl(Warnings& warnings, std::vector<GpuRecord>& devices);

// What one probe stored, whether it ran to its end (a probe still running when detection was
// stopped did not) and whether it faulted.
template <typename Device>
struct ProbeLists {
    Warnings warnings;
    std::vector<Device> devices;
    bool finished = false;
    bool faulted = false;
};

enum class Probe { cuda, cal, opencl };
inline constexpr int probe_count = 3;

struct ProbeResults {
    ProbeLists<CudaDevice> cuda;
    ProbeLists<CalDevice> cal;
    ProbeLists<GpuRecord> opencl;
};

// Hears of each probe before it starts and once it has ended.
class ProbeProgress {
  public:
    virtual ~ProbeProgress() = default;
    virtual void started(Probe probe) = 0;
    virtual void finished(Probe probe, const ProbeResults& results) = 0;
};

// Runs the three probes in turn, each under the fault guard.
void run_probes(ProbeResults& results, ProbeProgress& progress);
// Adds what the finished probes found to the inventory: records, fault lines and warnings.
void merge_probe_results(const ProbeResults& results, GpuInventory& inventory);

// Board name for a CAL target; chip code for an OpenCL device name (-1 when none matches).
const char* cal_board_name(int target);
int opencl_chip_code(const std::string& device_name);
