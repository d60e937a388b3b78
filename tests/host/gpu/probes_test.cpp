// The vendor probes against fake vendor libraries, and their name tables.
#include "host/gpu/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_gpu_libraries.h"
#include "platform/platform.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Runs each vendor probe directly against fake libraries and compares the warnings and devices it
// returns, before any merging. Tables of ProbeCase feed one parameterized test per probe: the
// variant picks which build of the fake library is loaded, the scenario tells it how to behave,
// and the describe overloads turn the results into text lines to compare. Separate tests cover
// name lengths, device and platform limits, and the two lookups between chip names, target numbers
// and board names. The probe calls are unguarded except in the test that expects a fault.
std::string describe(const CudaDevice& d) {
    return d.name + "|" + std::to_string(d.clock_rate_khz) + "|" +
           std::to_string(d.multiprocessor_count) + "|" + std::to_string(d.device_num);
}
// The simd count is the value after the probe's correction, and the target stays numeric next to
// the name, so boards that share the unknown name can still be told apart.
std::string describe(const CalDevice& d) {
    return d.name + "|" + std::to_string(d.engine_clock) + "|" + std::to_string(d.simd_count) +
           "|" + std::to_string(d.device_num) + "|" + std::to_string(d.target);
}
// Leaves out device_num, which the OpenCL cases therefore do not check; numbering is covered by
// the detection tests. The vendor is the raw text of the library, such as "Advanced Micro Devices,
// Inc.".
std::string describe(const GpuRecord& d) {
    return d.name + "|" + d.vendor + "|" + std::to_string(d.clock_mhz) + "|" +
           std::to_string(d.compute_units) + "|" + std::to_string(d.target);
}
// The call inside picks one of the overloads above by element type. A new device type needs its
// overload declared before this template, since ordinary name lookup for that call happens where
// the template is defined.
template <typename Device>
std::vector<std::string> describe(const std::vector<Device>& devices) {
    std::vector<std::string> lines;
    for (const Device& d : devices) lines.push_back(describe(d));
    return lines;
}

struct ProbeCase {
    const char* name;
    // Directory of the fake build: "full", "absent", or "no_" plus the one entry point that is
    // left out.
    const char* variant;
    // Semicolon-separated settings. In a pair such as get_fails=1:101 the first number is the
    // ordinal and the second the code returned there.
    const char* scenario;
    // In the order the probe added them, newline included.
    std::vector<std::string> warnings;
    std::vector<std::string> devices;  // as described above
};

// Test logs name the case by its label rather than by its bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique
// within its suite, so new cases must be labelled accordingly.
std::string case_name(const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; }

class CudaProbe : public ::testing::TestWithParam<ProbeCase> {};

// Both lists start empty, so whatever they hold afterwards came from this single probe_cuda call.
TEST_P(CudaProbe, WarningsAndDevices) {
    FakeGpuLibraries fakes;
    fakes.cuda(GetParam().scenario, GetParam().variant);
    Warnings warnings;
    std::vector<CudaDevice> devices;
    probe_cuda(warnings, devices);
    EXPECT_THAT(warnings, ElementsAreArray(GetParam().warnings));
    EXPECT_THAT(describe(devices), ElementsAreArray(GetParam().devices));
}

// The first failing step decides the warning: library, entry points, cuInit, count, then each
// device. A failed cuInit gives fixed text without its code, whereas a failed count shows it. The
// count line is added even on success, with "GPU" for 1 and "GPUs" for 0, 2 or -1, and a negative
// count reads no device. When cuDeviceGet fails at ordinal 1, device 0 stays in the list. Clocks
// are still in kHz here: 1733500 is reduced to MHz only when records are made.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, CudaProbe,
    ::testing::Values(
        ProbeCase{"no_library", "absent", "", {"No NVIDIA library found\n"}, {}},
        ProbeCase{"no_cuInit", "no_cuInit", "", {"cuInit() missing from NVIDIA library\n"}, {}},
        ProbeCase{"no_cuDeviceGetCount",
                  "no_cuDeviceGetCount",
                  "",
                  {"cuDeviceGetCount() missing from NVIDIA library\n"},
                  {}},
        ProbeCase{"no_cuDeviceGet",
                  "no_cuDeviceGet",
                  "",
                  {"cuDeviceGet() missing from NVIDIA library\n"},
                  {}},
        ProbeCase{"no_cuDeviceGetAttribute",
                  "no_cuDeviceGetAttribute",
                  "",
                  {"cuDeviceGetAttribute() missing from NVIDIA library\n"},
                  {}},
        ProbeCase{"init_fails",
                  "full",
                  "init=100;device=GeForce:1000000:4",
                  {"NVIDIA drivers present but no GPUs found\n"},
                  {}},
        ProbeCase{"count_fails",
                  "full",
                  "count_result=3;device=GeForce:1000000:4",
                  {"cuDeviceGetCount() returned 3\n"},
                  {}},
        ProbeCase{"no_device_plural", "full", "", {"NVIDIA library reports 0 GPUs\n"}, {}},
        ProbeCase{"one_device_singular",
                  "full",
                  "device=GeForce GTX 1080:1733500:20",
                  {"NVIDIA library reports 1 GPU\n"},
                  {"GeForce GTX 1080|1733500|20|0"}},
        ProbeCase{"two_devices",
                  "full",
                  "device=GeForce GTX 1080:1733500:20;device=Tesla K80:823500:13",
                  {"NVIDIA library reports 2 GPUs\n"},
                  {"GeForce GTX 1080|1733500|20|0", "Tesla K80|823500|13|1"}},
        ProbeCase{"get_fails_at_ordinal_1",
                  "full",
                  "device=GeForce GTX 1080:1733500:20;device=Tesla K80:823500:13;"
                  "get_fails=1:101",
                  {"NVIDIA library reports 2 GPUs\n", "cuDeviceGet(1) returned 101\n"},
                  {"GeForce GTX 1080|1733500|20|0"}},
        ProbeCase{"get_fails_at_ordinal_0",
                  "full",
                  "device=A:1:1;get_fails=0:-7",
                  {"NVIDIA library reports 1 GPU\n", "cuDeviceGet(0) returned -7\n"},
                  {}},
        ProbeCase{"negative_count", "full", "count=-1", {"NVIDIA library reports -1 GPUs\n"}, {}}),
    case_name);

// A long CUDA name is shortened and the device kept, unlike in the OpenCL probe, which skips a
// device whose name does not fit.
TEST(CudaProbeNames, LongNameIsCutAndTerminatedAt255Characters) {
    FakeGpuLibraries fakes;
    const std::string long_name(300, 'N');
    fakes.cuda("device=" + long_name + ":1000:2");
    Warnings warnings;
    std::vector<CudaDevice> devices;
    probe_cuda(warnings, devices);
    // Fatal so that devices[0] below is not read from an empty vector.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, long_name.substr(0, 255));
}

// The four entry points in the table above each give a "missing" warning when absent. The name
// function does not, so the probe goes on until the call to it faults.
TEST(CudaProbeNames, MissingNameEntryPointEndsTheProbeAsAFault) {
    FakeGpuLibraries fakes;
    fakes.cuda("device=GeForce:1000:2", "no_cuDeviceGetName");
    // run_guarded hands its callback a single pointer, so both lists travel in one struct. They
    // live outside the guarded call and can be read after the fault.
    struct Lists {
        Warnings warnings;
        std::vector<CudaDevice> devices;
    } lists;
    // A false result means the callback did not run to its end. The lambda captures nothing, as it
    // must to convert to a plain function pointer.
    EXPECT_FALSE(platform::run_guarded(
        [](void* c) {
            auto* l = static_cast<Lists*>(c);
            probe_cuda(l->warnings, l->devices);
        },
        &lists));
    // The count line was added before the fault and is still there, which lets detection report it
    // after the fault line.
    EXPECT_THAT(lists.warnings, ElementsAre("NVIDIA library reports 1 GPU\n"));
    EXPECT_THAT(lists.devices, IsEmpty());
}

class CalProbe : public ::testing::TestWithParam<ProbeCase> {};

// Same steps as for CUDA, but a successful CAL probe adds no warning: with two boards the expected
// warnings are empty.
TEST_P(CalProbe, WarningsAndDevices) {
    FakeGpuLibraries fakes;
    fakes.cal(GetParam().scenario, GetParam().variant);
    Warnings warnings;
    std::vector<CalDevice> devices;
    probe_cal(warnings, devices);
    EXPECT_THAT(warnings, ElementsAreArray(GetParam().warnings));
    EXPECT_THAT(describe(devices), ElementsAreArray(GetParam().devices));
}

// A board is target:clock:simd count. The count is replaced for two targets, 4 becoming 1 for
// target 1 and 3 for target 2, while target 8 keeps its 20. Targets outside the name table, such
// as 40 and -1, still give a device, with the unknown name and their number unchanged. A failure
// at ordinal 1 keeps board 0 and reports the code without the ordinal. Finding no board is a
// warning here, whereas the OpenCL probe stays silent when it finds no device.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, CalProbe,
    ::testing::Values(
        ProbeCase{"no_library", "absent", "", {"No ATI library found.\n"}, {}},
        ProbeCase{"no_calInit", "no_calInit", "", {"calInit() missing from CAL library\n"}, {}},
        ProbeCase{"no_calDeviceGetCount",
                  "no_calDeviceGetCount",
                  "",
                  {"calDeviceGetCount() missing from CAL library\n"},
                  {}},
        ProbeCase{"no_calDeviceGetAttribs",
                  "no_calDeviceGetAttribs",
                  "",
                  {"calDeviceGetAttribs() missing from CAL library\n"},
                  {}},
        ProbeCase{"init_fails", "full", "init=1;board=8:850:20", {"calInit() returned 1\n"}, {}},
        ProbeCase{"count_fails",
                  "full",
                  "count_result=5;board=8:850:20",
                  {"calDeviceGetCount() returned 5\n"},
                  {}},
        ProbeCase{"no_board", "full", "", {"No usable CAL devices found\n"}, {}},
        ProbeCase{"two_boards",
                  "full",
                  "board=8:850:20;board=20:925:32",
                  {},
                  {"ATI Radeon HD 5800/5900 series (Cypress/Hemlock)|850|20|0|8",
                   "AMD Radeon HD 7870/7950/7970/R9 280/R9 280X series (Tahiti)|925|32|1|20"}},
        ProbeCase{"simd_corrected_for_targets_1_and_2",
                  "full",
                  "board=1:600:4;board=2:800:4",
                  {},
                  {"ATI Radeon HD 2300/2400/3200/4200 (RV610)|600|1|0|1",
                   "ATI Radeon HD 2600/3650 (RV630/RV635)|800|3|1|2"}},
        ProbeCase{"unknown_targets",
                  "full",
                  "board=40:700:10;board=-1:700:10",
                  {},
                  {"AMD Radeon HD (unknown)|700|10|0|40", "AMD Radeon HD (unknown)|700|10|1|-1"}},
        ProbeCase{"attribs_fail_at_ordinal_1",
                  "full",
                  "board=8:850:20;board=9:850:10;attribs_fails=1:7",
                  {"calDeviceGetAttribs() returned 7\n"},
                  {"ATI Radeon HD 5800/5900 series (Cypress/Hemlock)|850|20|0|8"}}),
    case_name);

class OpenClProbe : public ::testing::TestWithParam<ProbeCase> {};

// The devices are already GpuRecords, with the clock in MHz and the target filled in from the
// device name.
TEST_P(OpenClProbe, WarningsAndDevices) {
    FakeGpuLibraries fakes;
    fakes.opencl(GetParam().scenario, GetParam().variant);
    Warnings warnings;
    std::vector<GpuRecord> devices;
    probe_opencl(warnings, devices);
    EXPECT_THAT(warnings, ElementsAreArray(GetParam().warnings));
    EXPECT_THAT(describe(devices), ElementsAreArray(GetParam().devices));
}

// Only a missing library, a missing entry point or a failing clGetPlatformIDs gives a warning.
// Having no platform, or only CPU devices, gives none. Accelerators are listed like GPUs. Trouble
// further down is skipped silently: a platform that cannot be read is dropped with its Tahiti
// while the next platform is still read, and a failing or nameless device does not stop the ones
// after it. The target comes from the name, so "Oland XT" gives 25 and "Xeon Phi" gives -1.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, OpenClProbe,
    ::testing::Values(ProbeCase{"no_library", "absent", "", {"No OpenCL library found\n"}, {}},
                      ProbeCase{"no_clGetPlatformIDs",
                                "no_clGetPlatformIDs",
                                "",
                                {"clGetPlatformIDs() missing from OpenCL library\n"},
                                {}},
                      ProbeCase{"no_clGetPlatformInfo",
                                "no_clGetPlatformInfo",
                                "",
                                {"clGetPlatformInfo() missing from OpenCL library\n"},
                                {}},
                      ProbeCase{"no_clGetDeviceIDs",
                                "no_clGetDeviceIDs",
                                "",
                                {"clGetDeviceIDs() missing from OpenCL library\n"},
                                {}},
                      ProbeCase{"no_clGetDeviceInfo",
                                "no_clGetDeviceInfo",
                                "",
                                {"clGetDeviceInfo() missing from OpenCL library\n"},
                                {}},
                      ProbeCase{"platform_ids_fail",
                                "full",
                                "platform_ids=-1001;platform=ok",
                                {"clGetPlatformIDs() failed to return any OpenCL platforms\n"},
                                {}},
                      ProbeCase{"no_platform", "full", "", {}, {}},
                      ProbeCase{"cpu_only_platform",
                                "full",
                                "platform=ok;device=cpu:pthread-Xeon:GenuineIntel:8:2400",
                                {},
                                {}},
                      ProbeCase{"gpu_and_accelerator_not_cpu",
                                "full",
                                "platform=ok;device=cpu:Xeon:GenuineIntel:8:2400;"
                                "device=gpu:Capeverde:Advanced Micro Devices, Inc.:10:1000;"
                                "device=accelerator:Xeon Phi:Intel(R) Corporation:60:1100",
                                {},
                                {"Capeverde|Advanced Micro Devices, Inc.|1000|10|22",
                                 "Xeon Phi|Intel(R) Corporation|1100|60|-1"}},
                      ProbeCase{
                          "unreadable_platform_skipped",
                          "full",
                          "platform=no_version;device=gpu:Tahiti:AMD:32:925;"
                          "platform=ok;device=gpu:GeForce GTX 1080:NVIDIA Corporation:20:1733",
                          {},
                          {"GeForce GTX 1080|NVIDIA Corporation|1733|20|-1"}},
                      ProbeCase{"failing_or_nameless_devices_skipped",
                                "full",
                                "platform=ok;device=broken:Hawaii:AMD:44:1000;device=gpu::AMD:1:1;"
                                "device=gpu:Oland:::1:1;device=gpu:Oland XT:AMD:6:1050",
                                {},
                                {"Oland XT|AMD|1050|6|25"}}),
    case_name);

// The limit of 64 applies to each platform, not to the whole list, and the cut is silent.
TEST(OpenClProbeLimits, SeventyDevicesOnOnePlatformGiveTheFirst64) {
    FakeGpuLibraries fakes;
    fakes.opencl("platform=ok;devices=70:gpu:Board:Vendor:4:500;platform=ok;device=gpu:Last:V:1:1");
    Warnings warnings;
    std::vector<GpuRecord> devices;
    probe_opencl(warnings, devices);
    EXPECT_THAT(warnings, IsEmpty());
    // 64 from the first platform and 1 from the second. Fatal, because the indexes below go up to
    // 64.
    ASSERT_EQ(devices.size(), 65u);
    EXPECT_EQ(devices[0].name, "Board 0");
    EXPECT_EQ(devices[63].name, "Board 63");
    // Index 64 already belongs to the second platform, so boards 64 to 69 were left out without
    // disturbing it.
    EXPECT_EQ(devices[64].name, "Last");
}

// Platforms past the sixteenth are ignored. With one device on each, the device count equals the
// number of platforms read.
TEST(OpenClProbeLimits, TwentyPlatformsGiveTheFirst16) {
    FakeGpuLibraries fakes;
    std::string scenario;
    // One device per platform, numbered from 0, so the last name shows which platform was the last
    // to be read.
    for (int i = 0; i < 20; ++i)
        scenario += "platform=ok;device=gpu:Board " + std::to_string(i) + ":V:1:1;";
    fakes.opencl(scenario);
    Warnings warnings;
    std::vector<GpuRecord> devices;
    probe_opencl(warnings, devices);
    ASSERT_EQ(devices.size(), 16u);
    EXPECT_EQ(devices[15].name, "Board 15");
}

// Tests both sides of the limit: 256 characters are skipped, 255 are kept whole. Nothing is cut,
// so a name from OpenCL is either complete or absent.
TEST(OpenClProbeLimits, NameOfMoreThan255CharactersDoesNotFitAndIsSkipped) {
    FakeGpuLibraries fakes;
    fakes.opencl("platform=ok;device=gpu:" + std::string(256, 'X') +
                 ":V:1:1;device=gpu:" + std::string(255, 'Y') + ":V:1:1");
    Warnings warnings;
    std::vector<GpuRecord> devices;
    probe_opencl(warnings, devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, std::string(255, 'Y'));
}

// The lookup finds a chip text anywhere in the name and respects case: "AMD Radeon (Tahiti XT)"
// gives 20, "capeverde" gives -1. Where several texts fit, the later table entry wins whatever
// their order in the name. "SUPERSUMO" depends on this: it also contains "SUMO" (12) but must give
// 13, so reordering the table can change results.
TEST(ChipCode, FromDeviceName) {
    const std::pair<const char*, int> cases[] = {
        {"Capeverde", 22},
        {"AMD Radeon (Tahiti XT)", 20},
        {"RV770", 5},
        {"RV710", 6},
        {"RV730", 7},
        {"Cypress", 8},
        {"Juniper", 9},
        {"Redwood", 10},
        {"Cedar", 11},
        {"SUMO", 12},
        {"WinterPark", 12},
        {"SUPERSUMO", 13},
        {"BeaverCreek", 13},
        {"Wrestler", 14},
        {"Loveland", 14},
        {"Cayman", 15},
        {"Kuai", 16},
        {"Barts", 17},
        {"Turks", 18},
        {"Caicos", 19},
        {"Pitcairn", 21},
        {"Devastator", 23},
        {"Scrapper", 24},
        {"Oland", 25},
        {"Bonaire", 26},
        {"Casper", 27},
        {"Slimer", 28},
        {"Kalindi", 29},
        {"Hainan", 30},
        {"Curacao", 31},
        {"Hawaii", 32},
        {"Skunk", 33},
        {"Tonga", 34},
        {"Vesuvius", 35},
        {"Tobago", 36},
        {"Trinidad", 37},
        {"Grenada", 38},
        {"Fiji", 39},
        {"GeForce GTX 1080", -1},
        {"capeverde", -1},
        {"", -1},
        // Later texts of the table win over earlier ones.
        {"Fiji Cedar", 39},
        {"Cedar Fiji", 39},
    };
    // The name is streamed because one line checks all the pairs; a failure does not stop the
    // loop.
    for (const auto& [name, code] : cases) EXPECT_EQ(opencl_chip_code(name), code) << name;
}

// Targets index the names from 0 to 39. The cases 40, -1 and 1 << 30 check that a number beyond
// either end gets the unknown name instead of reading outside the table.
TEST(BoardName, ByCalTarget) {
    const std::pair<int, const char*> cases[] = {
        {0, "ATI Radeon HD 2900 (RV600)"},
        {2, "ATI Radeon HD 2600/3650 (RV630/RV635)"},
        {16, "AMD Radeon HD (Kauai)"},
        {25, "AMD Radeon HD 8600/8790M/R5 330/R5 340/R7 240/R7 250/R7 340/R7 350 (Oland)"},
        {39, "AMD Radeon R9 Fury/R9 Nano/R9 Fury X/R9 Fury X2 (Fiji)"},
        {40, "AMD Radeon HD (unknown)"},
        {-1, "AMD Radeon HD (unknown)"},
        {1 << 30, "AMD Radeon HD (unknown)"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses.
    for (const auto& [target, name] : cases) EXPECT_STREQ(cal_board_name(target), name) << target;
}

}  // namespace
