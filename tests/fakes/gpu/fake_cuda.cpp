// Fake CUDA driver library. Scenario in SONDREL_FAKE_CUDA:
//   init=<code>                 result of cuInit (default 0)
//   count_result=<code>         result of cuDeviceGetCount (default 0)
//   count=<n>                   count reported (default: the number of devices)
//   device=<name>:<clock kHz>:<multiprocessors>   one device, in ordinal order
//   get_fails=<ordinal>:<code>  cuDeviceGet fails for that ordinal
//   crash_in_get=<ordinal>      invalid memory access inside cuDeviceGet for that ordinal
//   hang=, abort=, exit=<entry point>, crash_on_load: see scenario.h
// Device handles differ from ordinals, so a caller that mixes them up gets errors.
#include <cstring>

#include "scenario.h"

namespace {

constexpr char variable[] = "SONDREL_FAKE_CUDA";
constexpr int handle_base = 100;
constexpr int error_invalid_value = 1;
constexpr int error_invalid_device = 101;

bool find_device(int handle, std::vector<std::string>& fields) {
    auto devices = fake_gpu::Scenario::from_environment(variable).all("device");
    int index = handle - handle_base;
    if (index < 0 || index >= static_cast<int>(devices.size()) || devices[index].size() != 3)
        return false;
    fields = devices[index];
    return true;
}

}  // namespace

__attribute__((constructor)) static void fake_library_loaded() { fake_gpu::on_load(variable); }

extern "C" {

#ifndef OMIT_cuInit
int cuInit(unsigned int flags) {
    fake_gpu::misbehave(variable, "cuInit");
    if (flags != 0) return error_invalid_value;
    return fake_gpu::Scenario::from_environment(variable).number("init", 0);
}
#endif

#ifndef OMIT_cuDeviceGetCount
int cuDeviceGetCount(int* count) {
    fake_gpu::misbehave(variable, "cuDeviceGetCount");
    auto scenario = fake_gpu::Scenario::from_environment(variable);
    int result = scenario.number("count_result", 0);
    if (result != 0) return result;
    *count = scenario.number("count", static_cast<int>(scenario.all("device").size()));
    return 0;
}
#endif

#ifndef OMIT_cuDeviceGet
int cuDeviceGet(int* device, int ordinal) {
    fake_gpu::misbehave(variable, "cuDeviceGet");
    auto scenario = fake_gpu::Scenario::from_environment(variable);
    if (scenario.has("crash_in_get") && scenario.number("crash_in_get", -1) == ordinal)
        fake_gpu::crash();
    int code = 0;
    if (scenario.failure_at("get_fails", ordinal, code)) return code;
    *device = handle_base + ordinal;
    return 0;
}
#endif

// Copies at most `length` bytes; a name that does not fit is left unterminated.
#ifndef OMIT_cuDeviceGetName
int cuDeviceGetName(char* name, int length, int device) {
    fake_gpu::misbehave(variable, "cuDeviceGetName");
    std::vector<std::string> fields;
    if (!find_device(device, fields)) return error_invalid_device;
    size_t size = fields[0].size() + 1;
    std::memcpy(name, fields[0].c_str(), size < static_cast<size_t>(length) ? size : length);
    return 0;
}
#endif

#ifndef OMIT_cuDeviceGetAttribute
int cuDeviceGetAttribute(int* value, int attribute, int device) {
    fake_gpu::misbehave(variable, "cuDeviceGetAttribute");
    std::vector<std::string> fields;
    if (!find_device(device, fields)) return error_invalid_device;
    if (attribute == 13) {
        *value = fake_gpu::to_int(fields[1]);
    } else if (attribute == 16) {
        *value = fake_gpu::to_int(fields[2]);
    } else {
        return error_invalid_value;
    }
    return 0;
}
#endif

}  // extern "C"
