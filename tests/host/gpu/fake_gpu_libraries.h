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
        gpu_library_names = {path("absent", file_names_.cuda), path("absent", file_names_.cal),
                             path("absent", file_names_.opencl)};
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
        gpu_library_names.cuda = path(variant, file_names_.cuda);
        set_variable("SONDREL_FAKE_CUDA", scenario);
    }
    void cal(const std::string& scenario, const std::string& variant = "full") {
        gpu_library_names.cal = path(variant, file_names_.cal);
        set_variable("SONDREL_FAKE_CAL", scenario);
    }
    void opencl(const std::string& scenario, const std::string& variant = "full") {
        gpu_library_names.opencl = path(variant, file_names_.opencl);
        set_variable("SONDREL_FAKE_OPENCL", scenario);
    }

    static std::string path(const std::string& variant, const std::string& file) {
        return std::string(SONDREL_TEST_BINARY_DIR) + "/fakes/gpu/" + variant + "/" + file;
    }

  private:
    // The fake libraries read their scenario with getenv at each call.
    static void set_variable(const char* name, const std::string& value) {
#ifdef _WIN32
        // An empty value removes the variable, which the fakes read as an empty scenario too.
        ::_putenv_s(name, value.c_str());
#else
        ::setenv(name, value.c_str(), 1);
#endif
    }
    static void clear_scenarios() {
        for (const char* name : {"SONDREL_FAKE_CUDA", "SONDREL_FAKE_CAL", "SONDREL_FAKE_OPENCL"}) {
#ifdef _WIN32
            ::_putenv_s(name, "");
#else
            ::unsetenv(name);
#endif
        }
    }

    GpuLibraryNames saved_;
    GpuDetectionChild saved_child_;
    // The fakes are built under the file names the probes load by default.
    const GpuLibraryNames file_names_ = default_gpu_library_names();
};
