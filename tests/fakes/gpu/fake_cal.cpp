// Fake AMD CAL runtime. Scenario in SONDREL_FAKE_CAL:
//   init=<code>                   result of calInit (default 0)
//   count_result=<code>           result of calDeviceGetCount (default 0)
//   count=<n>                     count reported (default: the number of boards)
//   board=<target>:<engine clock>:<SIMD count>   one board, in ordinal order
//   attribs_fails=<ordinal>:<code>  calDeviceGetAttribs fails for that ordinal
//   crash_in_attribs=<ordinal>    invalid memory access inside calDeviceGetAttribs
//   hang=, abort=, exit=<entry point>, crash_on_load: see scenario.h
// calDeviceGetAttribs refuses a record whose struct_size is not the SDK's 68 bytes.
#include "cal_boinc.h"
#include "scenario.h"

namespace {

constexpr char variable[] = "SONDREL_FAKE_CAL";

}  // namespace

__attribute__((constructor)) static void fake_library_loaded() { fake_gpu::on_load(variable); }

extern "C" {

#ifndef OMIT_calInit
CALresult calInit() {
    fake_gpu::misbehave(variable, "calInit");
    return static_cast<CALresult>(fake_gpu::Scenario::from_environment(variable).number("init", 0));
}
#endif

#ifndef OMIT_calDeviceGetCount
CALresult calDeviceGetCount(CALuint* count) {
    fake_gpu::misbehave(variable, "calDeviceGetCount");
    auto scenario = fake_gpu::Scenario::from_environment(variable);
    int result = scenario.number("count_result", 0);
    if (result != 0) return static_cast<CALresult>(result);
    *count = static_cast<CALuint>(
        scenario.number("count", static_cast<int>(scenario.all("board").size())));
    return CAL_RESULT_OK;
}
#endif

#ifndef OMIT_calDeviceGetAttribs
CALresult calDeviceGetAttribs(CALdeviceattribs* attribs, CALuint ordinal) {
    fake_gpu::misbehave(variable, "calDeviceGetAttribs");
    auto scenario = fake_gpu::Scenario::from_environment(variable);
    if (attribs->struct_size != 68) return CAL_RESULT_INVALID_PARAMETER;
    if (scenario.has("crash_in_attribs") &&
        scenario.number("crash_in_attribs", -1) == static_cast<int>(ordinal))
        fake_gpu::crash();
    int code = 0;
    if (scenario.failure_at("attribs_fails", static_cast<int>(ordinal), code))
        return static_cast<CALresult>(code);
    auto boards = scenario.all("board");
    if (ordinal >= boards.size() || boards[ordinal].size() != 3) return CAL_RESULT_ERROR;
    attribs->target = static_cast<CALtarget>(fake_gpu::to_int(boards[ordinal][0]));
    attribs->engineClock = static_cast<CALuint>(fake_gpu::to_int(boards[ordinal][1]));
    attribs->numberOfSIMD = static_cast<CALuint>(fake_gpu::to_int(boards[ordinal][2]));
    attribs->localRAM = 1024;
    attribs->wavefrontSize = 64;
    return CAL_RESULT_OK;
}
#endif

}  // extern "C"
