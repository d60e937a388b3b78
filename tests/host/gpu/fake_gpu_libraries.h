// Points the vendor probes at the fake vendor libraries built with the tests and sets the
// scenario each one acts out; detection runs in the built program as its child, with a short
// deadline. The destructor puts the real names and the child back and clears the scenarios.
#pragma once

#include <cstdlib>
#include <string>

#include "host/gpu/child.h"
#include "host/gpu/probes.h"

class FakeGpuLibraries {
  public:
    static constexpr int deadline_seconds = 2;

    FakeGpuLibraries() : saved_(gpu_library_names), saved_child_(gpu_detection_child) {
        clear_scenarios();
        gpu_detection_child = {SONDREL_BINARY, deadline_seconds};
        // By default no vendor library is found; each test opts in to the ones it needs.
        gpu_library_names = {path("absent", "libcuda.so.1"), path("absent", "libaticalrt.so"),
                             path("absent", "libOpenCL.so.1")};
    }
    ~FakeGpuLibraries() {
        gpu_library_names = saved_;
        gpu_detection_child = saved_child_;
        clear_scenarios();
    }
    FakeGpuLibraries(const FakeGpuLibraries&) = delete;
    FakeGpuLibraries& operator=(const FakeGpuLibraries&) = delete;

    // variant: "full", "no_<entry point>", or "absent" for a library that is not there.
    void cuda(const std::string& scenario, const std::string& variant = "full") {
        gpu_library_names.cuda = path(variant, "libcuda.so.1");
        ::setenv("SONDREL_FAKE_CUDA", scenario.c_str(), 1);
    }
    void cal(const std::string& scenario, const std::string& variant = "full") {
        gpu_library_names.cal = path(variant, "libaticalrt.so");
        ::setenv("SONDREL_FAKE_CAL", scenario.c_str(), 1);
    }
    void opencl(const std::string& scenario, const std::string& variant = "full") {
        gpu_library_names.opencl = path(variant, "libOpenCL.so.1");
        ::setenv("SONDREL_FAKE_OPENCL", scenario.c_str(), 1);
    }

    static std::string path(const std::string& variant, const std::string& file) {
        return std::string(SONDREL_TEST_BINARY_DIR) + "/fakes/gpu/" + variant + "/" + file;
    }

  private:
    static void clear_scenarios() {
        ::unsetenv("SONDREL_FAKE_CUDA");
        ::unsetenv("SONDREL_FAKE_CAL");
        ::unsetenv("SONDREL_FAKE_OPENCL");
    }

    GpuLibraryNames saved_;
    GpuDetectionChild saved_child_;
};
