// GPU detection in a child process: vendor libraries that hang, abort or end the process, a
// child that cannot start, and the report's text form.
#include "host/gpu/child.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_gpu_libraries.h"
#include "host/gpu/detect.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr char no_cuda[] = "No NVIDIA library found\n";
constexpr char no_cal[] = "No ATI library found.\n";
constexpr char no_opencl[] = "No OpenCL library found\n";

// The same event gives the same line on every system.
const std::string aborted = "ended by signal 6\n";
constexpr char cuda_constructor_fault[] = "Caught SIGSEGV in NVIDIA GPU detection\n";

std::vector<std::string> describe(const std::vector<GpuRecord>& records) {
    std::vector<std::string> lines;
    for (const GpuRecord& r : records)
        lines.push_back(r.vendor + "|" + std::to_string(r.device_num) + "|" + r.name);
    return lines;
}

struct Timed {
    GpuInventory inventory;
    double seconds = 0;
};

Timed detect_timed() {
    Timed timed;
    const auto start = std::chrono::steady_clock::now();
    detect_gpus(timed.inventory);
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return timed;
}

struct BrokenCase {
    const char* name;
    const char* cuda;  // scenario, or null for no library
    const char* cal;
    const char* opencl;
    std::vector<std::string> records;  // vendor|device_num|name
    std::vector<std::string> messages;
};

// Test logs name the case by its label rather than by its bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenLibrary : public ::testing::TestWithParam<BrokenCase> {};

// What the probes before the broken one found stays, what came after is never seen, and the
// last line says what happened; the detection returns within its deadline and a little more.
TEST_P(BrokenLibrary, EarlierFindingsStayAndTheLastLineSaysWhy) {
    const BrokenCase& c = GetParam();
    FakeGpuLibraries fakes;
    if (c.cuda) fakes.cuda(c.cuda);
    if (c.cal) fakes.cal(c.cal);
    if (c.opencl) fakes.opencl(c.opencl);
    const Timed timed = detect_timed();
    EXPECT_THAT(describe(timed.inventory.records), ElementsAreArray(c.records));
    EXPECT_THAT(timed.inventory.messages, ElementsAreArray(c.messages));
    EXPECT_LT(timed.seconds, FakeGpuLibraries::deadline_seconds + 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenLibrary,
    ::testing::Values(BrokenCase{"cuda_hangs_in_init",
                                 "hang=cuInit;device=A:1000:1",
                                 "board=8:850:20",
                                 nullptr,
                                 {},
                                 {"NVIDIA GPU detection timed out after 2 seconds\n"}},
                      BrokenCase{"cal_hangs_in_attribs",
                                 "device=GeForce:1000000:4",
                                 "hang=calDeviceGetAttribs;board=8:850:20",
                                 nullptr,
                                 {"NVIDIA|0|GeForce"},
                                 {"ATI GPU detection timed out after 2 seconds\n"}},
                      BrokenCase{"opencl_hangs_in_platform_ids",
                                 "init=100",
                                 "board=8:850:20",
                                 "hang=clGetPlatformIDs;platform=ok;device=gpu:Tahiti:AMD:32:925",
                                 {"ATI/AMD|0|ATI Radeon HD 5800/5900 series (Cypress/Hemlock)"},
                                 {"NVIDIA drivers present but no GPUs found\n",
                                  "OpenCL detection timed out after 2 seconds\n"}},
                      BrokenCase{"abort_in_cuda_count",
                                 "abort=cuDeviceGetCount",
                                 nullptr,
                                 nullptr,
                                 {},
                                 {"NVIDIA GPU detection " + aborted}},
                      BrokenCase{"abort_in_opencl_device_info_after_a_contained_fault",
                                 "device=A:1000:1;device=B:2000:2;crash_in_get=1",
                                 nullptr,
                                 "abort=clGetDeviceInfo;platform=ok;device=gpu:Tahiti:AMD:32:925",
                                 {"NVIDIA|0|A"},
                                 {"Caught SIGSEGV in NVIDIA GPU detection\n", no_cal,
                                  "OpenCL detection " + aborted}},
                      BrokenCase{"exit_inside_cal_init",
                                 nullptr,
                                 "exit=calInit",
                                 nullptr,
                                 {},
                                 {no_cuda, "ATI GPU detection ended with exit code 3\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault in a library's constructor, while the loader holds its lock, is contained like any
// other fault, and the later libraries still load.
TEST(ChildDetection, FaultInALibraryConstructorIsContainedAndTheOtherProbesRun) {
    FakeGpuLibraries fakes;
    fakes.cuda("crash_on_load");
    fakes.cal("board=8:850:20");
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(describe(inventory.records),
                ElementsAre("ATI/AMD|0|ATI Radeon HD 5800/5900 series (Cypress/Hemlock)"));
    EXPECT_THAT(inventory.messages, ElementsAre(cuda_constructor_fault, no_opencl));
}

// The fault jumps out of the loader with its lock held, which would block every later load or
// exit in another thread (the BOINC runtime's timer thread ends the process on the client's
// request) if the library had been loaded in this process.
TEST(ChildDetection, AfterAFaultInALibraryConstructorOtherThreadsStillLoadLibraries) {
    FakeGpuLibraries fakes;
    fakes.cuda("crash_on_load");
    GpuInventory inventory;
    detect_gpus(inventory);
    ASSERT_THAT(inventory.messages, Contains(cuda_constructor_fault));
    auto loaded = std::make_shared<std::promise<bool>>();
    std::future<bool> done = loaded->get_future();
    const std::string library = FakeGpuLibraries::path("full", default_gpu_library_names().cal);
    std::thread([loaded, library] {
        loaded->set_value(platform::load_library(library.c_str()) != nullptr);
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a library load in another thread is blocked";
    EXPECT_TRUE(done.get());
}

TEST(ChildDetection, AChildThatCannotStartLeavesOnlyItsLine) {
    FakeGpuLibraries fakes;
    fakes.cal("board=8:850:20");
    gpu_detection_child.executable = "/nonexistent/sondrel";
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(inventory.records, IsEmpty());
    EXPECT_THAT(inventory.messages, ElementsAre("GPU detection could not be started\n"));
}

// A program that is not a detection child ends without a report.
TEST(ChildDetection, AChildThatEndsWithoutAReportIsNamedWithItsExitCode) {
#ifdef _WIN32
    GTEST_SKIP() << "needs /bin/false";
#endif
    FakeGpuLibraries fakes;
    gpu_detection_child.executable = "/bin/false";
    GpuInventory inventory;
    detect_gpus(inventory);
    EXPECT_THAT(inventory.records, IsEmpty());
    EXPECT_THAT(inventory.messages, ElementsAre("GPU detection ended with exit code 1\n"));
}

// The new lines come after those of the earlier runs, as the inventory's lines always do.
TEST(ChildDetection, ATimeoutLineIsAppendedToTheInventoryOfEarlierRuns) {
    FakeGpuLibraries fakes;
    fakes.cal("board=8:850:20");
    GpuInventory inventory;
    detect_gpus(inventory);
    fakes.cuda("hang=cuDeviceGet;device=A:1000:1");
    detect_gpus(inventory);
    EXPECT_EQ(inventory.records.size(), 1u);
    EXPECT_THAT(
        inventory.messages,
        ElementsAre(no_cuda, no_opencl, "NVIDIA GPU detection timed out after 2 seconds\n"));
}

// Nobody kills a hanging child whose parent is gone: it ends by itself a little after its
// deadline, and says so by its exit code.
TEST(ChildDetection, AHangingChildLeftAloneEndsItselfAfterItsDeadline) {
    FakeGpuLibraries fakes;
    fakes.cuda("hang=cuInit");
    platform::ChildProcess child;
    ASSERT_TRUE(platform::start_child(SONDREL_BINARY,
                                      {gpu_detection_option, "1", gpu_library_names.cuda,
                                       gpu_library_names.cal, gpu_library_names.opencl},
                                      child));
    platform::ChildExit how;
    const bool ended = platform::wait_child(child, 15000, how);
    platform::end_child(child);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(how.signalled);
    EXPECT_EQ(how.code, 4);
}

// The child is a detection and nothing else: no BOINC runtime (which would write stderr.txt
// and boinc_finish_called), no journal, no checkpoint or cache, in the slot or anywhere.
TEST(ChildDetection, TheChildWritesNothingButItsReport) {
#ifdef _WIN32
    GTEST_SKIP() << "starts the child through a POSIX shell";
#endif
    TempDir slot;
    write_file(slot.file("cache"), "not a cache\n");
    const std::string command = "cd " + shell_quoted(slot.path()) + " && " +
                                shell_quoted(SONDREL_BINARY) + " " + gpu_detection_option +
                                " 5 absent-cuda absent-cal absent-opencl > report.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(slot.path()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_THAT(files, ElementsAre("cache", "report.txt"));
    const std::string report = read_file(slot.file("report.txt"));
    EXPECT_EQ(report.substr(report.size() - 4), report_end) << report;
}

// The report in its text form, read back in pieces of every size.
class ReportText : public ::testing::TestWithParam<size_t> {};

ProbeResults awkward_results() {
    ProbeResults results;
    results.cuda.warnings = {"NVIDIA library reports 2 GPUs\n", "cuDeviceGet(1) returned 101\n"};
    results.cuda.devices = {CudaDevice{"Tab\there, new\nline and back\\slash\\", 1733999, 20, 0}};
    results.cuda.faulted = true;
    results.cal.devices = {CalDevice{"ATI Radeon HD 2600/3650 (RV630/RV635)", 850, 3, 0, 2},
                           CalDevice{"", -1, 0, 1, -7}};
    results.opencl.devices = {GpuRecord{"\\n is not a newline", "ARM\r\n", 800, 12, 0, -1}};
    results.opencl.warnings = {"clGetPlatformIDs() failed to return any OpenCL platforms\n"};
    return results;
}

TEST_P(ReportText, ReadsBackWhatWasWritten) {
    const ProbeResults sent = awkward_results();
    const std::string text = report_probe_start(Probe::cuda) + report_probe_end(Probe::cuda, sent) +
                             report_probe_start(Probe::cal) + report_probe_end(Probe::cal, sent) +
                             report_probe_start(Probe::opencl) +
                             report_probe_end(Probe::opencl, sent) + report_end;
    ChildReport report;
    for (size_t at = 0; at < text.size(); at += GetParam())
        report.feed(text.substr(at, GetParam()));
    ASSERT_TRUE(report.complete());
    GpuInventory expected;
    merge_probe_results(sent, expected);
    GpuInventory got;
    merge_probe_results(report.results(), got);
    EXPECT_THAT(describe(got.records), ElementsAreArray(describe(expected.records)));
    EXPECT_THAT(got.messages, ElementsAreArray(expected.messages));
    const CudaDevice& cuda = report.results().cuda.devices.at(0);
    EXPECT_EQ(cuda.name, sent.cuda.devices[0].name);
    EXPECT_EQ(cuda.clock_rate_khz, 1733999);
    EXPECT_EQ(cuda.multiprocessor_count, 20);
    const CalDevice& cal = report.results().cal.devices.at(1);
    EXPECT_EQ(cal.engine_clock, -1);
    EXPECT_EQ(cal.device_num, 1);
    EXPECT_EQ(cal.target, -7);
    EXPECT_EQ(report.results().opencl.devices.at(0).vendor, "ARM\r\n");
}

INSTANTIATE_TEST_SUITE_P(PieceSizes, ReportText, ::testing::Values(1, 7, 4096));

TEST(ReportTextCut, AProbeWithoutItsEndCountsForNothingAndIsTheOneRunning) {
    const ProbeResults sent = awkward_results();
    ChildReport report;
    report.feed(report_probe_start(Probe::cuda) + report_probe_end(Probe::cuda, sent) +
                report_probe_start(Probe::cal));
    // The cal probe's lines without their end, as when the child dies while writing them.
    const std::string cal_end = report_probe_end(Probe::cal, sent);
    report.feed(cal_end.substr(0, cal_end.rfind("done")));
    EXPECT_FALSE(report.complete());
    Probe running = Probe::cuda;
    ASSERT_TRUE(report.probe_running(running));
    EXPECT_EQ(running, Probe::cal);
    EXPECT_TRUE(report.results().cuda.finished);
    EXPECT_TRUE(report.results().cuda.faulted);
    EXPECT_FALSE(report.results().cal.finished);
    EXPECT_THAT(report.results().cal.devices, IsEmpty());
}

}  // namespace
