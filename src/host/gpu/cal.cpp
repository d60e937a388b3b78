// AMD GPUs through the CAL runtime.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cal_boinc.h"
#include "host/gpu/probes.h"
#include "platform/platform.h"

// The runtime fills this struct through a plain pointer, so a different size here would put its
// fields at the wrong offsets.
static_assert(sizeof(CALdeviceattribs) == 68, "CAL device attributes must keep the SDK layout");

namespace {

using CalInit = int (*)();
using CalDeviceGetCount = int (*)(CALuint* count);
using CalDeviceGetAttribs = int (*)(CALdeviceattribs* attribs, CALuint ordinal);

// Goes into struct_size before each query loop; the assertion above ties it to the compiled
// struct.
constexpr CALuint attribs_struct_size = 68;

// Warning texts end with their own newline. Those holding %d are formatted with the runtime's
// return code first, the others are pushed as they stand.
constexpr char no_library[] = "No ATI library found.\n";
constexpr char no_cal_init[] = "calInit() missing from CAL library\n";
constexpr char no_cal_device_get_count[] = "calDeviceGetCount() missing from CAL library\n";
constexpr char no_cal_device_get_attribs[] = "calDeviceGetAttribs() missing from CAL library\n";
constexpr char init_failed[] = "calInit() returned %d\n";
constexpr char count_failed[] = "calDeviceGetCount() returned %d\n";
constexpr char no_devices[] = "No usable CAL devices found\n";
constexpr char attribs_failed[] = "calDeviceGetAttribs() returned %d\n";

// Indexed directly by the CAL target number, so the order is part of the data: target 0 is the
// RV600 entry, 8 is Cypress/Hemlock and 39 is Fiji. A name inserted or moved in the middle would
// rename every chip after it; new ones go at the end.
constexpr const char* board_names[] = {
    "ATI Radeon HD 2900 (RV600)",
    "ATI Radeon HD 2300/2400/3200/4200 (RV610)",
    "ATI Radeon HD 2600/3650 (RV630/RV635)",
    "ATI Radeon HD 3800 (RV670)",
    "ATI Radeon (RV700 class)",
    "ATI Radeon HD 4700/4800 (RV740/RV770)",
    "ATI Radeon HD 4350/4550 (R710)",
    "ATI Radeon HD 4600 series (R730)",
    "ATI Radeon HD 5800/5900 series (Cypress/Hemlock)",
    "ATI Radeon HD 5700/6750/6770 series (Juniper)",
    "ATI Radeon HD 5500/5600 series (Redwood)",
    "ATI Radeon HD 5400/R5 210 series (Cedar)",
    "AMD Radeon HD 6370D/6380G/6410D/6480G (Sumo)",
    "AMD Radeon HD 6520G/6530D/6550D/6620G (SuperSumo)",
    "AMD Radeon HD 6200/6300/7200/7300 series (Wrestler)",
    "AMD Radeon HD 6900 series (Cayman)",
    "AMD Radeon HD (Kauai)",
    "AMD Radeon HD 6790/6850/6870 series (Barts)",
    "AMD Radeon HD 6570/6670/7570/7670 series (Turks)",
    "AMD Radeon HD 6350/6450/7450/7470/R5 230 series (Caicos)",
    "AMD Radeon HD 7870/7950/7970/R9 280/R9 280X series (Tahiti)",
    "AMD Radeon HD 7850/7870 series (Pitcairn)",
    "AMD Radeon HD 7700/R7 250X/R9 255 series (Capeverde)",
    "AMD Radeon HD 7500/7600/8500/8600 series (Devastator)",
    "AMD Radeon HD 7400/7500/8300/8400 series (Scrapper)",
    "AMD Radeon HD 8600/8790M/R5 330/R5 340/R7 240/R7 250/R7 340/R7 350 (Oland)",
    "AMD Radeon HD 7790/R7 260/R7 260X/R9 360 (Bonaire)",
    "AMD Radeon HD (Spectre)",
    "AMD Radeon HD (Spooky)",
    "AMD Radeon HD 8200/8300/8400 series (Kalindi)",
    "AMD Radeon HD 8600M (Hainan)",
    "AMD Radeon R7 265/R9 270/R9 270X/R9 370 (Curacao)",
    "AMD Radeon R9 290 (Hawaii)",
    "AMD Radeon R2/R3 (Skunk)",
    "AMD Radeon R9 285/R9 380 (Tonga)",
    "AMD Radeon R9 295X2 (Vesuvius)",
    "AMD Radeon R7 360 (Tobago)",
    "AMD Radeon R7 370/R9 370X (Trinidad)",
    "AMD Radeon R9 390/R9 390X (Grenada)",
    "AMD Radeon R9 Fury/R9 Nano/R9 Fury X/R9 Fury X2 (Fiji)",
};
// Derived from the array, 40 at present, so a name added at the end widens the accepted range by
// itself.
constexpr int board_name_count = sizeof board_names / sizeof board_names[0];
constexpr char unknown_board[] = "AMD Radeon HD (unknown)";

// The header declares the target as an enum of the first eight chips, but the runtime stores
// every later chip's number in the same 32 bits: read as the enum, those are values the type
// cannot hold. The field is read as the integer it is.
int target_of(const CALdeviceattribs& attribs) {
    // Copying the bytes avoids reading the field through its enum type; the assertion guarantees
    // that the copy covers the whole field.
    int32_t target = 0;
    static_assert(sizeof attribs.target == sizeof target, "the CAL target is 32 bits");
    std::memcpy(&target,
                reinterpret_cast<const char*>(&attribs) + offsetof(CALdeviceattribs, target),
                sizeof target);
    return target;
}

// The runtime reports a wrong SIMD count for these two chips.
int corrected_simd_count(int target, int reported) {
    // Targets 1 and 2 are the RV610 and RV630/RV635 rows of board_names; for them the reported
    // number is ignored altogether, for others it passes through unchanged.
    if (target == 1) return 1;
    if (target == 2) return 3;
    return reported;
}

template <typename Fn>
Fn lookup(void* library, const char* name) {
    // A null symbol stays null through the cast, which is what probe_cal tests before calling
    // anything.
    return reinterpret_cast<Fn>(platform::find_symbol(library, name));
}

}  // namespace

// Accepts any integer: a negative target or one past the table, such as 40, gives the unknown name
// instead of reading outside the array.
const char* cal_board_name(int target) {
    return target >= 0 && target < board_name_count ? board_names[target] : unknown_board;
}

// Appends to both lists and returns at the first failure with one warning, so the caller learns of
// a problem from the warnings and not from a return value.
void probe_cal(Warnings& warnings, std::vector<CalDevice>& devices) {
    void* library = platform::load_library(gpu_library_names.cal.c_str());
    if (!library) {
        warnings.push_back(no_library);
        return;
    }
    // All three entry points are looked up and checked before the first call, so a library lacking
    // one of them is reported without having been initialised.
    auto cal_init = lookup<CalInit>(library, "calInit");
    auto cal_device_get_count = lookup<CalDeviceGetCount>(library, "calDeviceGetCount");
    auto cal_device_get_attribs = lookup<CalDeviceGetAttribs>(library, "calDeviceGetAttribs");
    if (!cal_init) {
        warnings.push_back(no_cal_init);
        return;
    }
    if (!cal_device_get_count) {
        warnings.push_back(no_cal_device_get_count);
        return;
    }
    if (!cal_device_get_attribs) {
        warnings.push_back(no_cal_device_get_attribs);
        return;
    }

    // The longest of the formats used here is under 40 characters with its number expanded, so
    // nothing is cut off.
    char line[128];
    // The device count is asked for only after initialisation has returned 0; any other code is
    // put in the warning.
    int retval = cal_init();
    if (retval != 0) {
        std::snprintf(line, sizeof line, init_failed, retval);
        warnings.push_back(line);
        return;
    }
    CALuint count = 0;
    retval = cal_device_get_count(&count);
    if (retval != 0) {
        std::snprintf(line, sizeof line, count_failed, retval);
        warnings.push_back(line);
        return;
    }
    if (count == 0) {
        warnings.push_back(no_devices);
        return;
    }

    CALdeviceattribs attribs{};
    // The size is an input of the call, telling the runtime which layout the caller holds, so it
    // must be set before the first query.
    attribs.struct_size = attribs_struct_size;
    for (CALuint ordinal = 0; ordinal < count; ++ordinal) {
        retval = cal_device_get_attribs(&attribs, ordinal);
        // Devices already appended stay in the list: a failure at ordinal 1 of 3 leaves device 0
        // and one warning, and ordinal 2 is not tried.
        if (retval != 0) {
            std::snprintf(line, sizeof line, attribs_failed, retval);
            warnings.push_back(line);
            return;
        }
        const int target = target_of(attribs);
        // The raw target travels beside the name, so a chip that the table does not know can still
        // be told apart by its number.
        devices.push_back(
            CalDevice{cal_board_name(target), static_cast<int>(attribs.engineClock),
                      corrected_simd_count(target, static_cast<int>(attribs.numberOfSIMD)),
                      static_cast<int>(ordinal), target});
    }
}
