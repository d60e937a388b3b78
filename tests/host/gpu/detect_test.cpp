// GPU detection: the guarded probes and the merge of what they found.
#include "host/gpu/detect.h"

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

// Checks what detect_gpus leaves in a GpuInventory, with each record flattened to one text line so
// that a failed match is readable. A test picks a scenario for each fake library through
// FakeGpuLibraries, runs detect_gpus, then compares records and messages in order. The cases cover
// devices seen by two probes, numbering, what survives a crash inside a probe, and real libraries
// where installed. The fakes object has to live until detect_gpus returns, because its destructor
// restores the library names and clears the scenarios.
std::vector<std::string> describe(const std::vector<GpuRecord>& records) {
    std::vector<std::string> lines;
    for (const GpuRecord& r : records)
        lines.push_back(r.vendor + "|" + std::to_string(r.device_num) + "|" + r.name + "|" +
                        std::to_string(r.target) + "|" + std::to_string(r.compute_units) + "|" +
                        std::to_string(r.clock_mhz));
    return lines;
}

// Compared as whole strings, so the newline counts, and so does the full stop that only the ATI
// line carries.
constexpr char no_cuda[] = "No NVIDIA library found\n";
constexpr char no_cal[] = "No ATI library found.\n";
constexpr char no_opencl[] = "No OpenCL library found\n";

// No scenario is set, so the three names keep the absent paths given by the FakeGpuLibraries
// constructor. The order CUDA, CAL, OpenCL is part of the check.
TEST(DetectGpus, WithoutVendorLibrariesOnlyTheThreeNotFoundLines) {
    FakeGpuLibraries fakes;
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(inventory.records, IsEmpty());
    EXPECT_THAT(inventory.messages, ElementsAre(no_cuda, no_cal, no_opencl));
}

// A null scenario leaves that library at its absent path, so its not-found line belongs in
// messages; any other value installs the full fake.
struct MergeCase {
    const char* name;
    const char* cuda;  // scenario, or null for no library
    const char* cal;
    const char* opencl;
    // Clocks are in MHz. CUDA gives kHz and the remainder is dropped, so 1733999 becomes 1733,
    // while an OpenCL clock of 1733 stays as it is. A target of -1 means no known chip.
    std::vector<std::string> records;  // vendor|device_num|name|target|units|clock
    // A probe's own warnings belong here only if it found no device. With get_fails=1:101 one CUDA
    // device is still found, so neither the count line nor the failed call is expected.
    std::vector<std::string> messages;
};

// Test logs name the case by its label rather than by its bytes.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class DetectMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(DetectMerge, RecordsAndMessages) {
    const MergeCase& c = GetParam();
    FakeGpuLibraries fakes;
    // The null check is needed because the setters take a std::string, which must not be built
    // from a null pointer.
    if (c.cuda) fakes.cuda(c.cuda);
    if (c.cal) fakes.cal(c.cal);
    if (c.opencl) fakes.opencl(c.opencl);
    GpuInventory inventory;
    detect_gpus(inventory);
    // Order and length must both match, so a duplicate that was not merged fails here as an extra
    // line.
    EXPECT_THAT(describe(inventory.records), ElementsAreArray(c.records));
    EXPECT_THAT(inventory.messages, ElementsAreArray(c.messages));
}

// An NVIDIA OpenCL device is a duplicate when its name contains a CUDA name, so "GTX 1080" also
// absorbs "NVIDIA GeForce GTX 1080 Ti"; a nameless CUDA device matches nothing. AMD devices are
// paired by target and compute units: Capeverde (22) with 10 units merges with the CAL board, with
// 8 it is listed again as number 1. Numbering continues per vendor, so an OpenCL-only card after
// two CUDA cards gets 2. Vendors other than NVIDIA, AMD and Intel share one counter, which is why
// Qualcomm follows ARM as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectMerge,
    ::testing::Values(
        MergeCase{
            "nvidia_seen_by_cuda_and_opencl",
            "device=GeForce GTX 1080:1733999:20",
            nullptr,
            "platform=ok;device=gpu:GeForce GTX 1080:NVIDIA Corporation:20:1733",
            {"NVIDIA|0|GeForce GTX 1080|-1|20|1733"},
            {no_cal, "Device GeForce GTX 1080 already detected as NVIDIA GeForce GTX 1080\n"}},
        MergeCase{
            "opencl_name_contains_the_cuda_name",
            "device=GTX 1080:1733000:20",
            nullptr,
            "platform=ok;device=gpu:NVIDIA GeForce GTX 1080 Ti:NVIDIA Corporation:28:1582",
            {"NVIDIA|0|GTX 1080|-1|20|1733"},
            {no_cal, "Device NVIDIA GeForce GTX 1080 Ti already detected as NVIDIA GTX 1080\n"}},
        MergeCase{"cuda_device_without_a_name_matches_no_opencl_device",
                  "device=:1000000:4",
                  nullptr,
                  "platform=ok;device=gpu:GeForce GTX 1080:NVIDIA Corporation:20:1733",
                  {"NVIDIA|0||-1|4|1000", "NVIDIA Corporation|1|GeForce GTX 1080|-1|20|1733"},
                  {no_cal}},
        MergeCase{"nvidia_only_in_opencl_numbered_after_cuda",
                  "device=Tesla K80:823500:13;device=Tesla K80:823500:13",
                  nullptr,
                  "platform=ok;device=gpu:Quadro P400:NVIDIA Corporation:2:1252",
                  {"NVIDIA|0|Tesla K80|-1|13|823", "NVIDIA|1|Tesla K80|-1|13|823",
                   "NVIDIA Corporation|2|Quadro P400|-1|2|1252"},
                  {no_cal}},
        MergeCase{"nvidia_in_opencl_without_cuda_keeps_its_vendor_text",
                  nullptr,
                  nullptr,
                  "platform=ok;device=gpu:GeForce GTX 1080:NVIDIA Corporation:20:1733",
                  {"NVIDIA Corporation|0|GeForce GTX 1080|-1|20|1733"},
                  {no_cuda, no_cal}},
        MergeCase{"cuda_init_failure_is_reported_when_cuda_found_nothing",
                  "init=100",
                  nullptr,
                  "platform=ok;device=gpu:GeForce GTX 1080:NVIDIA Corporation:20:1733",
                  {"NVIDIA Corporation|0|GeForce GTX 1080|-1|20|1733"},
                  {"NVIDIA drivers present but no GPUs found\n", no_cal}},
        MergeCase{"cuda_warnings_dropped_once_a_device_was_found",
                  "device=GeForce:1000000:4;device=GeForce:1000000:4;get_fails=1:101",
                  nullptr,
                  nullptr,
                  {"NVIDIA|0|GeForce|-1|4|1000"},
                  {no_cal, no_opencl}},
        MergeCase{"amd_seen_by_cal_and_opencl",
                  nullptr,
                  "board=22:1000:10",
                  "platform=ok;device=gpu:Capeverde:Advanced Micro Devices, Inc.:10:1000",
                  {"ATI/AMD|0|AMD Radeon HD 7700/R7 250X/R9 255 series (Capeverde)|22|10|1000"},
                  {no_cuda,
                   "Device Capeverde already detected as AMD AMD Radeon HD 7700/R7 250X/R9 255 "
                   "series (Capeverde)\n"}},
        MergeCase{"amd_simd_disagreement_lists_it_twice",
                  nullptr,
                  "board=22:1000:10",
                  "platform=ok;device=gpu:Capeverde:Advanced Micro Devices, Inc.:8:1000",
                  {"ATI/AMD|0|AMD Radeon HD 7700/R7 250X/R9 255 series (Capeverde)|22|10|1000",
                   "ATI/AMD|1|Capeverde|22|8|1000"},
                  {no_cuda}},
        MergeCase{"amd_vendor_texts",
                  nullptr,
                  nullptr,
                  "platform=ok;device=gpu:Tahiti:AMD:32:925;device=gpu:Hawaii:ATI Technologies:44:"
                  "1000;device=gpu:gfx1030:Advanced Micro Devices, Inc.:40:2500",
                  {"ATI/AMD|0|Tahiti|20|32|925", "ATI/AMD|1|Hawaii|32|44|1000",
                   "ATI/AMD|2|gfx1030|-1|40|2500"},
                  {no_cuda, no_cal}},
        MergeCase{"intel_and_other_vendors_numbered_each_from_0",
                  nullptr,
                  nullptr,
                  "platform=ok;device=gpu:HD Graphics 630:Intel(R) Corporation:24:1100;"
                  "device=gpu:Mali-G76:ARM:12:800;device=gpu:Iris Xe:intel_gpu:96:1300;"
                  "device=accelerator:Adreno:Qualcomm:2:600",
                  {"Intel|0|HD Graphics 630|-1|24|1100", "ARM|0|Mali-G76|-1|12|800",
                   "Intel|1|Iris Xe|-1|96|1300", "Qualcomm|1|Adreno|-1|2|600"},
                  {no_cuda, no_cal}},
        MergeCase{"opencl_warnings_reported_when_it_found_nothing",
                  nullptr,
                  nullptr,
                  "platform_ids=-1001",
                  {},
                  {no_cuda, no_cal, "clGetPlatformIDs() failed to return any OpenCL platforms\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message here is 531 characters long (7 + 255 + 28 + 240 + 1), so a fixed buffer of 256 or
// 512 bytes for the line would cut it and fail the comparison.
TEST(DetectGpus, AlreadyDetectedLineIsBuiltInFullWithLongNames) {
    FakeGpuLibraries fakes;
    const std::string cuda_name(240, 'C');
    // 7 + 240 + 8 characters. 255 is the longest name the OpenCL probe accepts; one more and the
    // device would be skipped, leaving nothing to merge.
    const std::string opencl_name = "NVIDIA " + cuda_name + " Ti 16GB";  // 255 characters
    fakes.cuda("device=" + cuda_name + ":1000:1");
    fakes.opencl("platform=ok;device=gpu:" + opencl_name + ":NVIDIA:1:1");
    GpuInventory inventory;
    detect_gpus(inventory);
    // Fatal on purpose: unless the two devices were merged, the line checked below would not
    // exist.
    ASSERT_EQ(inventory.records.size(), 1u);
    const std::string expected =
        "Device " + opencl_name + " already detected as NVIDIA " + cuda_name + "\n";
    EXPECT_THAT(inventory.messages, ElementsAre(no_cal, expected));
}

// detect_gpus does not clear what it is given. A caller that wants a fresh result has to pass a
// new GpuInventory, or the same board is listed once per run.
TEST(DetectGpus, AppendsToTheCallersInventory) {
    FakeGpuLibraries fakes;
    fakes.cal("board=8:850:20");
    GpuInventory inventory;
    detect_gpus(inventory);
    detect_gpus(inventory);
    EXPECT_EQ(inventory.records.size(), 2u);
    EXPECT_THAT(inventory.messages, ElementsAre(no_cuda, no_opencl, no_cuda, no_opencl));
}

// The crash comes at ordinal 1, after board 0 was stored. The stored board must survive, and the
// fault line must precede the not-found lines, even that of CUDA, which is probed first.
TEST(DetectGpusFaults, CrashAfterOneCalBoardKeepsTheBoardAndReportsTheFaultFirst) {
    FakeGpuLibraries fakes;
    fakes.cal("board=8:850:20;board=9:850:10;crash_in_attribs=1");
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(describe(inventory.records),
                ElementsAre("ATI/AMD|0|ATI Radeon HD 5800/5900 series (Cypress/Hemlock)|8|20|850"));
    EXPECT_THAT(inventory.messages,
                ElementsAre("Caught SIGSEGV in ATI GPU detection\n", no_cuda, no_opencl));
}

// Each probe fails on its own: a crash in one must neither stop the next nor lose the devices
// already found by the others.
TEST(DetectGpusFaults, CrashInEveryProbeIsContainedAndDetectionRunsAgain) {
    FakeGpuLibraries fakes;
    // Device A at ordinal 0 is read before the crash at ordinal 1, so it is kept.
    fakes.cuda("device=A:1000:1;device=B:2000:2;crash_in_get=1");
    // Crashing at ordinal 0 leaves CAL with no board at all, so the Tahiti below can only come
    // from OpenCL.
    fakes.cal("board=8:850:20;board=9:850:10;crash_in_attribs=0");
    fakes.opencl(
        "platform=ok;device=gpu:Tahiti:AMD:32:925;device=gpu:Fiji:AMD:64:1050;crash_in_info=1");
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(describe(inventory.records),
                ElementsAre("NVIDIA|0|A|-1|1|1", "ATI/AMD|0|Tahiti|20|32|925"));
    // The count line of CUDA is absent because device A was found; only the faults remain, in
    // probe order.
    EXPECT_THAT(inventory.messages, ElementsAre("Caught SIGSEGV in NVIDIA GPU detection\n",
                                                "Caught SIGSEGV in ATI GPU detection\n",
                                                "Caught SIGSEGV in OpenCL detection\n"));

    // A later run, with the libraries now behaving, still works and appends.
    fakes.cuda("device=A:1000:1");
    fakes.cal("board=8:850:20");
    fakes.opencl("");
    detect_gpus(inventory);
    // The second run numbers from 0 again and does not merge with records of the first, so device
    // A appears twice.
    EXPECT_THAT(describe(inventory.records),
                ElementsAre("NVIDIA|0|A|-1|1|1", "ATI/AMD|0|Tahiti|20|32|925", "NVIDIA|0|A|-1|1|1",
                            "ATI/AMD|0|ATI Radeon HD 5800/5900 series (Cypress/Hemlock)|8|20|850"));
    // Still the three fault lines of the first run; the second added no message.
    EXPECT_EQ(inventory.messages.size(), 3u);
}

// The probe does not report this entry point as missing, so calling it faults. No device was
// stored, hence the count line gathered before the fault is reported too, after the fault line.
TEST(DetectGpusFaults, MissingNameEntryPointIsTheNvidiaFault) {
    FakeGpuLibraries fakes;
    fakes.cuda("device=GeForce:1000:2", "no_cuDeviceGetName");
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(inventory.records, IsEmpty());
    EXPECT_THAT(inventory.messages,
                ElementsAre("Caught SIGSEGV in NVIDIA GPU detection\n",
                            "NVIDIA library reports 1 GPU\n", no_cal, no_opencl));
}

// The machine's own libraries, where installed.
TEST(DetectGpusRealLibraries, OpenClLoaderWithCpuOnlyPlatformContributesNothing) {
    FakeGpuLibraries fakes;
    // Has to follow the construction of fakes, which sets the absent path and has saved the
    // previous names for its destructor.
    gpu_library_names.opencl = default_gpu_library_names().opencl;
    // GTEST_SKIP returns from the test, and the destructor of fakes still restores the names.
    if (!platform::load_library(gpu_library_names.opencl.c_str()))
        GTEST_SKIP() << "no OpenCL ICD loader on this machine";
    GpuInventory inventory;
    detect_gpus(inventory);
    // Only CPU devices (pocl) are expected here: no record and no OpenCL warning.
    EXPECT_THAT(inventory.records, IsEmpty());
    // The absence of no_opencl shows that the loader was found; CUDA and CAL keep their absent
    // paths.
    EXPECT_THAT(inventory.messages, ElementsAre(no_cuda, no_cal));
}

TEST(DetectGpusRealLibraries, CudaDriverStubReportsDriversWithoutGpus) {
#ifdef _WIN32
    GTEST_SKIP() << "the CUDA driver stub is a Linux library";
#endif
    const char* stub = "/usr/local/cuda/lib64/stubs/libcuda.so";
    if (!platform::path_exists(stub)) GTEST_SKIP() << "no CUDA driver stub on this machine";
    FakeGpuLibraries fakes;
    // Assigned directly because fakes.cuda() would build a path inside the test binary directory.
    gpu_library_names.cuda = stub;
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(inventory.records, IsEmpty());
    // The same line that a failing cuInit gives with the fake library, here without any scenario.
    EXPECT_THAT(inventory.messages,
                ElementsAre("NVIDIA drivers present but no GPUs found\n", no_cal, no_opencl));
}

}  // namespace
