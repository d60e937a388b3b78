// NVIDIA GPUs through the CUDA driver library.
#include <cstdio>

#include "host/gpu/probes.h"
#include "platform/platform.h"

namespace {

using CuInit = int (*)(unsigned int flags);
using CuDeviceGetCount = int (*)(int* count);
using CuDeviceGet = int (*)(int* device, int ordinal);
using CuDeviceGetName = int (*)(char* name, int length, int device);
using CuDeviceGetAttribute = int (*)(int* value, int attribute, int device);

// These numbers go to cuDeviceGetAttribute as plain ints, so they must equal the driver's own
// attribute values; the compiler cannot check them.
constexpr int attribute_clock_rate = 13;  // kHz
constexpr int attribute_multiprocessor_count = 16;

constexpr char no_library[] = "No NVIDIA library found\n";
constexpr char no_cu_init[] = "cuInit() missing from NVIDIA library\n";
constexpr char no_cu_device_get_count[] = "cuDeviceGetCount() missing from NVIDIA library\n";
constexpr char no_cu_device_get[] = "cuDeviceGet() missing from NVIDIA library\n";
constexpr char no_cu_device_get_attribute[] =
    "cuDeviceGetAttribute() missing from NVIDIA library\n";
constexpr char init_failed[] = "NVIDIA drivers present but no GPUs found\n";
constexpr char count_failed[] = "cuDeviceGetCount() returned %d\n";
constexpr char count_line[] = "NVIDIA library reports %d GPU%s\n";
constexpr char device_get_failed[] = "cuDeviceGet(%d) returned %d\n";

// The cast is unchecked: Fn must match the exported function's real signature, or calling through
// it is undefined. The caller has to test the result for null.
template <typename Fn>
Fn lookup(void* library, const char* name) {
    return reinterpret_cast<Fn>(platform::find_symbol(library, name));
}

}  // namespace

// Appends to both lists as it goes, so an early return or a fault keeps what was stored before it.
// Warnings are collected even when devices are found; merge_probe_results shows them only when the
// device list is empty.
void probe_cuda(Warnings& warnings, std::vector<CudaDevice>& devices) {
    void* library = platform::load_library(gpu_library_names.cuda.c_str());
    if (!library) {
        warnings.push_back(no_library);
        return;
    }
    auto cu_init = lookup<CuInit>(library, "cuInit");
    auto cu_device_get_count = lookup<CuDeviceGetCount>(library, "cuDeviceGetCount");
    auto cu_device_get = lookup<CuDeviceGet>(library, "cuDeviceGet");
    auto cu_device_get_attribute = lookup<CuDeviceGetAttribute>(library, "cuDeviceGetAttribute");
    // Not tested with the others below: a library without this entry point still gets through
    // initialisation and counting, and the loop deals with the null pointer once there is a device
    // to name.
    auto cu_device_get_name = lookup<CuDeviceGetName>(library, "cuDeviceGetName");
    if (!cu_init) {
        warnings.push_back(no_cu_init);
        return;
    }
    if (!cu_device_get_count) {
        warnings.push_back(no_cu_device_get_count);
        return;
    }
    if (!cu_device_get) {
        warnings.push_back(no_cu_device_get);
        return;
    }
    if (!cu_device_get_attribute) {
        warnings.push_back(no_cu_device_get_attribute);
        return;
    }

    char line[128];
    // The driver must be initialised before the calls below. Any non-zero result ends the probe
    // with one fixed line that leaves out the code.
    if (cu_init(0) != 0) {
        warnings.push_back(init_failed);
        return;
    }
    int count = 0;
    int retval = cu_device_get_count(&count);
    if (retval != 0) {
        std::snprintf(line, sizeof line, count_failed, retval);
        warnings.push_back(line);
        return;
    }
    std::snprintf(line, sizeof line, count_line, count, count == 1 ? "" : "s");
    warnings.push_back(line);

    for (int ordinal = 0; ordinal < count; ++ordinal) {
        int device = 0;
        retval = cu_device_get(&device, ordinal);
        // One failing ordinal ends the whole loop; devices stored for lower ordinals stay in the
        // list.
        if (retval != 0) {
            std::snprintf(line, sizeof line, device_get_failed, ordinal, retval);
            warnings.push_back(line);
            return;
        }
        // The library exports no name query: end as a faulting probe would, without a call
        // through the missing entry point.
        if (!cu_device_get_name) throw ProbeFault{};
        // Only plain locals live across the vendor calls, so a fault jumping out of them
        // leaves nothing to destroy.
        char name[256] = {};
        cu_device_get_name(name, sizeof name, device);
        name[sizeof name - 1] = '\0';
        // Both values start at 0, which is what the record carries if a query fails without
        // writing.
        int clock_rate_khz = 0;
        int multiprocessor_count = 0;
        cu_device_get_attribute(&clock_rate_khz, attribute_clock_rate, device);
        cu_device_get_attribute(&multiprocessor_count, attribute_multiprocessor_count, device);
        // The strings are built only here, after the last vendor call for this device. device_num
        // gets the ordinal, not the handle from cuDeviceGet.
        devices.push_back(CudaDevice{name, clock_rate_khz, multiprocessor_count, ordinal});
    }
}
