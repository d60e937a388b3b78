// The probes on Windows, run in one process as the detection child runs them: a probe whose
// failure throws through the fault guard leaves nothing of the guard behind for later faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

#include "fake_gpu_libraries.h"
#include "host/gpu/detect.h"
#include "host/gpu/probes.h"

using ::testing::ElementsAre;

namespace {

constexpr int crash_handler_exit_code = 3;

LONG WINAPI program_crash_handler(EXCEPTION_POINTERS*) {
    std::fputs("the program's crash handler ran\n", stderr);
    std::fflush(stderr);
    ::ExitProcess(crash_handler_exit_code);
}

class NoProgress : public ProbeProgress {
  public:
    void started(Probe) override {}
    void finished(Probe, const ProbeResults&) override {}
};

// The fake nvcuda.dll without cuDeviceGetName makes the CUDA probe throw through the guard.
void probe_with_a_cuda_library_missing_the_name_entry_point(GpuInventory& inventory) {
    FakeGpuLibraries fakes;
    fakes.cuda("device=GeForce:1000:2", "no_cuDeviceGetName");
    ProbeResults results;
    NoProgress progress;
    run_probes(results, progress);
    merge_probe_results(results, inventory);
}

TEST(RunProbesWindows, AfterTheCudaProbeThrowsALibraryStillHandlesItsOwnFault) {
    GpuInventory inventory;
    probe_with_a_cuda_library_missing_the_name_entry_point(inventory);
    EXPECT_THAT(
        inventory.messages,
        ElementsAre("Caught SIGSEGV in NVIDIA GPU detection\n", "NVIDIA library reports 1 GPU\n",
                    "No ATI library found.\n", "No OpenCL library found\n"));
    // A reserved page that is never committed: IsBadReadPtr faults on it and answers TRUE.
    void* page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(::IsBadReadPtr(page, sizeof(int)));
    ::VirtualFree(page, 0, MEM_RELEASE);
}

void unguarded_fault_after_the_cuda_probe_threw() {
    ::SetUnhandledExceptionFilter(program_crash_handler);
    GpuInventory inventory;
    probe_with_a_cuda_library_missing_the_name_entry_point(inventory);
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

TEST(RunProbesWindowsDeathTest, AfterTheCudaProbeThrowsAFaultReachesTheProgramsCrashHandler) {
    EXPECT_EXIT(unguarded_fault_after_the_cuda_probe_threw(),
                ::testing::ExitedWithCode(crash_handler_exit_code), "crash handler ran");
}

}  // namespace
