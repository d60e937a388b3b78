// GPUs and accelerators of every OpenCL platform.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/gpu/probes.h"
#include "platform/platform.h"

namespace {

// The few OpenCL types and constants the probe needs, as the Khronos headers define them.
using cl_int = int32_t;
using cl_uint = uint32_t;
using cl_platform_id = struct opaque_platform*;
using cl_device_id = struct opaque_device*;
using cl_device_type = uint64_t;
constexpr cl_uint CL_PLATFORM_VERSION = 0x0901;
constexpr cl_device_type CL_DEVICE_TYPE_GPU = 1 << 2;
constexpr cl_device_type CL_DEVICE_TYPE_ACCELERATOR = 1 << 3;
constexpr cl_uint CL_DEVICE_MAX_COMPUTE_UNITS = 0x1002;
constexpr cl_uint CL_DEVICE_MAX_CLOCK_FREQUENCY = 0x100C;
constexpr cl_uint CL_DEVICE_NAME = 0x102B;
constexpr cl_uint CL_DEVICE_VENDOR = 0x102C;

using ClGetPlatformIDs = cl_int (*)(cl_uint entries, cl_platform_id* platforms, cl_uint* count);
using ClGetPlatformInfo = cl_int (*)(cl_platform_id platform, cl_uint name, size_t size,
                                     void* value, size_t* size_ret);
using ClGetDeviceIDs = cl_int (*)(cl_platform_id platform, cl_device_type type, cl_uint entries,
                                  cl_device_id* devices, cl_uint* count);
using ClGetDeviceInfo = cl_int (*)(cl_device_id device, cl_uint name, size_t size, void* value,
                                   size_t* size_ret);

// Sizes of the arrays handed to the library. Platforms or devices beyond them are not looked at,
// so one run lists at most 16 * 64 = 1024 devices.
constexpr cl_uint max_platforms = 16;
constexpr cl_uint max_devices = 64;

constexpr char no_library[] = "No OpenCL library found\n";
constexpr char no_get_platform_ids[] = "clGetPlatformIDs() missing from OpenCL library\n";
constexpr char no_get_platform_info[] = "clGetPlatformInfo() missing from OpenCL library\n";
constexpr char no_get_device_ids[] = "clGetDeviceIDs() missing from OpenCL library\n";
constexpr char no_get_device_info[] = "clGetDeviceInfo() missing from OpenCL library\n";
// Used for any non-zero result of clGetPlatformIDs; the code itself is not reported.
constexpr char no_platforms[] = "clGetPlatformIDs() failed to return any OpenCL platforms\n";

// Searched in this order; every text found sets the code, so the last match wins.
struct ChipName {
    const char* text;
    int code;
};
// A text contained in another must stand before it. "SUPERSUMO" contains "SUMO", so it is first
// given 12 and then 13; in the opposite order it would end as 12. Several texts may share a code,
// as SUMO and WinterPark do. merge_probe_results compares these codes with the targets of CAL
// devices, so a changed number breaks the recognition of duplicates.
constexpr ChipName chip_names[] = {
    {"RV770", 5},       {"RV710", 6},       {"RV730", 7},        {"Cypress", 8},
    {"Juniper", 9},     {"Redwood", 10},    {"Cedar", 11},       {"SUMO", 12},
    {"WinterPark", 12}, {"SUPERSUMO", 13},  {"BeaverCreek", 13}, {"Wrestler", 14},
    {"Loveland", 14},   {"Cayman", 15},     {"Kuai", 16},        {"Barts", 17},
    {"Turks", 18},      {"Caicos", 19},     {"Tahiti", 20},      {"Pitcairn", 21},
    {"Capeverde", 22},  {"Devastator", 23}, {"Scrapper", 24},    {"Oland", 25},
    {"Bonaire", 26},    {"Casper", 27},     {"Slimer", 28},      {"Kalindi", 29},
    {"Hainan", 30},     {"Curacao", 31},    {"Hawaii", 32},      {"Skunk", 33},
    {"Tonga", 34},      {"Vesuvius", 35},   {"Tobago", 36},      {"Trinidad", 37},
    {"Grenada", 38},    {"Fiji", 39},
};

// Fn must match the exported function's parameters and result, as nothing checks the cast. The
// probe tests each pointer for null before its first use.
template <typename Fn>
Fn lookup(void* library, const char* name) {
    return reinterpret_cast<Fn>(platform::find_symbol(library, name));
}

}  // namespace

// Goes through the whole table without stopping at a match, which the order of the table relies
// on. The search is case-sensitive: "Tahiti" gives 20, "tahiti" gives -1.
int opencl_chip_code(const std::string& device_name) {
    int code = -1;
    for (const ChipName& chip : chip_names)
        if (device_name.find(chip.text) != std::string::npos) code = chip.code;
    return code;
}

// Walks platforms, then the devices of each, and appends every device that answers all four
// queries. Trouble with the library itself ends the probe with a warning; trouble with one
// platform or device skips just that one, silently. Duplicates of CUDA or CAL devices are left in,
// as merge_probe_results sorts them out.
void probe_opencl(Warnings& warnings, std::vector<GpuRecord>& devices) {
    void* library = platform::load_library(gpu_library_names.opencl.c_str());
    if (!library) {
        warnings.push_back(no_library);
        return;
    }
    auto get_platform_ids = lookup<ClGetPlatformIDs>(library, "clGetPlatformIDs");
    auto get_platform_info = lookup<ClGetPlatformInfo>(library, "clGetPlatformInfo");
    auto get_device_ids = lookup<ClGetDeviceIDs>(library, "clGetDeviceIDs");
    auto get_device_info = lookup<ClGetDeviceInfo>(library, "clGetDeviceInfo");
    // All four entry points are required, and only the first one missing is reported.
    if (!get_platform_ids) {
        warnings.push_back(no_get_platform_ids);
        return;
    }
    if (!get_platform_info) {
        warnings.push_back(no_get_platform_info);
        return;
    }
    if (!get_device_ids) {
        warnings.push_back(no_get_device_ids);
        return;
    }
    if (!get_device_info) {
        warnings.push_back(no_get_device_info);
        return;
    }

    cl_platform_id platforms[max_platforms] = {};
    cl_uint platform_count = 0;
    if (get_platform_ids(max_platforms, platforms, &platform_count) != 0) {
        warnings.push_back(no_platforms);
        return;
    }
    // The count is the number of platforms present, which may exceed the room given.
    platform_count = std::min(platform_count, max_platforms);

    for (cl_uint p = 0; p < platform_count; ++p) {
        char version[256];
        // A platform that fails this query is passed over and the next one is tried.
        if (get_platform_info(platforms[p], CL_PLATFORM_VERSION, sizeof version, version,
                              nullptr) != 0)
            continue;
        cl_device_id ids[max_devices] = {};
        cl_uint device_count = 0;
        // The two type bits, 4 and 8, are combined, so CPU devices are left out. A platform
        // without a matching device returns an error code rather than a count of 0, and is skipped
        // here.
        if (get_device_ids(platforms[p], CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR,
                           max_devices, ids, &device_count) != 0)
            continue;
        // As with platforms, the count tells how many devices exist, not how many were stored:
        // with 70 present, only the 64 entries of ids are valid, and reading further would overrun
        // the array.
        device_count = std::min(device_count, max_devices);

        for (cl_uint d = 0; d < device_count; ++d) {
            // Only plain locals live across the vendor calls, so a fault jumping out of them
            // leaves nothing to destroy.
            char name[256] = {};
            char vendor[256] = {};
            cl_uint compute_units = 0;
            cl_uint clock_mhz = 0;
            // All four answers are needed; the first failure stops the chain and drops the device.
            // A name or vendor text too long for its buffer makes the query fail instead of being
            // cut, so such a device is dropped as well.
            if (get_device_info(ids[d], CL_DEVICE_NAME, sizeof name, name, nullptr) != 0 ||
                get_device_info(ids[d], CL_DEVICE_VENDOR, sizeof vendor, vendor, nullptr) != 0 ||
                get_device_info(ids[d], CL_DEVICE_MAX_COMPUTE_UNITS, sizeof compute_units,
                                &compute_units, nullptr) != 0 ||
                get_device_info(ids[d], CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof clock_mhz, &clock_mhz,
                                nullptr) != 0)
                continue;
            // Ensures both texts end inside their buffers before they are read as C strings below.
            name[sizeof name - 1] = '\0';
            vendor[sizeof vendor - 1] = '\0';
            // The merge picks the group by vendor and finds CUDA duplicates by name, so a device
            // lacking either text is not listed.
            if (name[0] == '\0' || vendor[0] == '\0') continue;
            // Built only after the last query for this device, since it owns strings. device_num
            // stays 0 here; the merge assigns the final number per vendor group.
            GpuRecord device;
            device.name = name;
            device.vendor = vendor;
            // OpenCL reports this clock in MHz already, so it is not divided as the CUDA clock is.
            device.clock_mhz = static_cast<int>(clock_mhz);
            device.compute_units = static_cast<int>(compute_units);
            // Worked out for every vendor's device, though the merge uses it only in its AMD
            // branch; -1 means that no chip name was found.
            device.target = opencl_chip_code(device.name);
            devices.push_back(std::move(device));
        }
    }
}
