// Fake OpenCL ICD loader. Scenario in SONDREL_FAKE_OPENCL:
//   platform_ids=<code>     result of clGetPlatformIDs (default 0)
//   platform=<state>        starts a platform: ok, no_version (its version cannot be read)
//   device=<type>:<name>:<vendor>:<compute units>:<clock MHz>   a device of the last platform;
//                           type gpu, accelerator, cpu, or broken (clock query fails)
//   devices=<n>:<type>:<name>:<vendor>:<compute units>:<clock MHz>   n such devices, named
//                           "<name> <index>"
//   crash_in_info=<n>       invalid memory access inside clGetDeviceInfo for the n-th device
//                           (counted over all platforms from 0)
//   hang=, abort=, exit=<entry point>, crash_on_load: see scenario.h
#include <CL/cl.h>

#include <cstring>
#include <string>

#include "scenario.h"

namespace {

constexpr char variable[] = "SONDREL_FAKE_OPENCL";

// A device as the scenario describes it. The type stays as text because "broken" has no OpenCL
// type bit: type_bits reports it as a GPU and clGetDeviceInfo tests for the word itself.
struct Device {
    std::string type;
    std::string name;
    std::string vendor;
    cl_uint compute_units = 0;
    cl_uint clock_mhz = 0;
    size_t index = 0;  // over all platforms
};

struct Platform {
    std::string state;
    std::vector<Device> devices;
};

// Walks the entries in scenario order, since a device belongs to the platform entry before it.
// Every entry point that needs the platforms rebuilds them here, so handles carry indexes rather
// than pointers, and an index keeps its meaning only while the scenario's platforms and devices
// stay the same.
std::vector<Platform> read_platforms(const fake_gpu::Scenario& scenario) {
    std::vector<Platform> platforms;
    size_t device_index = 0;
    auto add = [&](const std::string& type, const std::string& name, const std::string& vendor,
                   const std::string& units, const std::string& clock) {
        // A device listed before any platform is dropped and uses up no index.
        if (platforms.empty()) return;
        // The index runs on across platforms: with two devices on the first platform and one on
        // the second, they get 0, 1 and 2.
        Device device{type,
                      name,
                      vendor,
                      static_cast<cl_uint>(fake_gpu::to_int(units)),
                      static_cast<cl_uint>(fake_gpu::to_int(clock)),
                      device_index++};
        platforms.back().devices.push_back(device);
    };
    for (const auto& [key, value] : scenario.entries) {
        auto fields = fake_gpu::split(value, ':');
        if (key == "platform") {
            platforms.push_back(Platform{value, {}});
        } else if (key == "device" && fields.size() == 5) {
            // A value with another number of fields is skipped silently, so a name or vendor must
            // not contain ":".
            add(fields[0], fields[1], fields[2], fields[3], fields[4]);
        } else if (key == "devices" && fields.size() == 6) {
            // "2:gpu:X:V:8:1000" adds "X 0" and "X 1"; a count that is zero, negative or not a
            // number adds none.
            for (int i = 0; i < fake_gpu::to_int(fields[0]); ++i)
                add(fields[1], fields[2] + " " + std::to_string(i), fields[3], fields[4],
                    fields[5]);
        }
    }
    return platforms;
}

// Any other word, "broken" included, counts as a GPU. Unused when OMIT_clGetDeviceIDs is defined,
// hence the attribute.
[[maybe_unused]] cl_device_type type_bits(const std::string& type) {
    if (type == "cpu") return CL_DEVICE_TYPE_CPU;
    if (type == "accelerator") return CL_DEVICE_TYPE_ACCELERATOR;
    return CL_DEVICE_TYPE_GPU;
}

// Handles are 1-based indexes, so a null or made-up handle is refused.
template <typename Handle>
Handle make_handle(size_t index) {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(index + 1));
}
template <typename Handle>
size_t handle_index(Handle handle) {
    // A null handle wraps round to the largest size_t, which fails the callers' range checks and
    // matches no device.
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(handle)) - 1;
}

// Serves both steps of an OpenCL info query: a null value asks only for the size, terminator
// included ("OpenCL 1.2 fake" needs 16). The size is stored before the buffer is checked, so a
// caller whose buffer is too small still learns it.
[[maybe_unused]] cl_int copy_text(const std::string& text, size_t size, void* value,
                                  size_t* size_ret) {
    if (size_ret) *size_ret = text.size() + 1;
    if (value) {
        if (size < text.size() + 1) return CL_INVALID_VALUE;
        std::memcpy(value, text.c_str(), text.size() + 1);
    }
    return CL_SUCCESS;
}

[[maybe_unused]] cl_int copy_uint(cl_uint number, size_t size, void* value, size_t* size_ret) {
    if (size_ret) *size_ret = sizeof number;
    if (value) {
        if (size < sizeof number) return CL_INVALID_VALUE;
        std::memcpy(value, &number, sizeof number);
    }
    return CL_SUCCESS;
}

}  // namespace

__attribute__((constructor)) static void fake_library_loaded() { fake_gpu::on_load(variable); }

extern "C" {

#ifndef OMIT_clGetPlatformIDs
// The planned failure comes before the argument checks. The count is the total even when entries
// is smaller, and a scenario without platforms succeeds with 0.
cl_int clGetPlatformIDs(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
    fake_gpu::misbehave(variable, "clGetPlatformIDs");
    auto scenario = fake_gpu::Scenario::from_environment(variable);
    cl_int result = scenario.number("platform_ids", CL_SUCCESS);
    if (result != CL_SUCCESS) return result;
    if ((entries == 0 && platforms) || (!platforms && !count)) return CL_INVALID_VALUE;
    auto all = read_platforms(scenario);
    for (size_t i = 0; platforms && i < all.size() && i < entries; ++i)
        platforms[i] = make_handle<cl_platform_id>(i);
    if (count) *count = static_cast<cl_uint>(all.size());
    return CL_SUCCESS;
}
#endif

#ifndef OMIT_clGetPlatformInfo
cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info name, size_t size, void* value,
                         size_t* size_ret) {
    fake_gpu::misbehave(variable, "clGetPlatformInfo");
    auto all = read_platforms(fake_gpu::Scenario::from_environment(variable));
    size_t index = handle_index(platform);
    if (index >= all.size()) return CL_INVALID_PLATFORM;
    if (name != CL_PLATFORM_VERSION) return CL_INVALID_VALUE;
    // The platform is still listed and its devices can still be enumerated; only this query fails.
    if (all[index].state == "no_version") return CL_OUT_OF_HOST_MEMORY;
    return copy_text("OpenCL 1.2 fake", size, value, size_ret);
}
#endif

#ifndef OMIT_clGetDeviceIDs
// Counts every match but stores no more than entries handles: with three GPUs and entries 1, one
// handle is written and the count is 3.
cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint entries,
                      cl_device_id* devices, cl_uint* count) {
    fake_gpu::misbehave(variable, "clGetDeviceIDs");
    auto all = read_platforms(fake_gpu::Scenario::from_environment(variable));
    size_t index = handle_index(platform);
    if (index >= all.size()) return CL_INVALID_PLATFORM;
    if ((entries == 0 && devices) || (!devices && !count)) return CL_INVALID_VALUE;
    cl_uint found = 0;
    for (const Device& device : all[index].devices) {
        // The requested type is a bit mask, so one call can match several kinds.
        if (!(type_bits(device.type) & type)) continue;
        if (devices && found < entries) devices[found] = make_handle<cl_device_id>(device.index);
        ++found;
    }
    if (count) *count = found;
    // With no match the count has already been set to 0 when the error is returned.
    return found ? CL_SUCCESS : CL_DEVICE_NOT_FOUND;
}
#endif

#ifndef OMIT_clGetDeviceInfo
cl_int clGetDeviceInfo(cl_device_id handle, cl_device_info name, size_t size, void* value,
                       size_t* size_ret) {
    fake_gpu::misbehave(variable, "clGetDeviceInfo");
    auto scenario = fake_gpu::Scenario::from_environment(variable);
    size_t index = handle_index(handle);
    // The has() test matters: a null handle's index converts to -1, which would equal the fallback
    // and crash without being planned. The crash comes before the device lookup, whatever property
    // is asked for.
    if (scenario.has("crash_in_info") &&
        scenario.number("crash_in_info", -1) == static_cast<int>(index))
        fake_gpu::crash();
    for (const Platform& platform : read_platforms(scenario)) {
        for (const Device& device : platform.devices) {
            if (device.index != index) continue;
            switch (name) {
                case CL_DEVICE_NAME:
                    return copy_text(device.name, size, value, size_ret);
                case CL_DEVICE_VENDOR:
                    return copy_text(device.vendor, size, value, size_ret);
                case CL_DEVICE_MAX_COMPUTE_UNITS:
                    return copy_uint(device.compute_units, size, value, size_ret);
                case CL_DEVICE_MAX_CLOCK_FREQUENCY:
                    // The name, vendor and compute units of a broken device can still be read.
                    if (device.type == "broken") return CL_OUT_OF_RESOURCES;
                    return copy_uint(device.clock_mhz, size, value, size_ret);
                default:
                    return CL_INVALID_VALUE;
            }
        }
    }
    return CL_INVALID_DEVICE;
}
#endif

}  // extern "C"
