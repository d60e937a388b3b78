// GPU detection in a child process started from the program's own executable: the vendor
// libraries are loaded only there, so that one that hangs, aborts or leaves the loader locked
// cannot take the task with it.
#pragma once

#include <string>

#include "host/gpu/probes.h"

// How long the child may take before it is killed.
inline constexpr int gpu_detection_deadline_seconds = 30;

// The executable started as the child (empty: this program's own) and its deadline. Test
// programs start the built program, with a short deadline.
struct GpuDetectionChild {
    std::string executable;
    int deadline_seconds = gpu_detection_deadline_seconds;
};
extern GpuDetectionChild gpu_detection_child;

// The internal option that makes the program a detection child, handled before any other.
inline constexpr char gpu_detection_option[] = "--gpu-detection-child";
bool is_gpu_detection_child(int argc, char** argv);
// The child's whole life: runs the probes and reports to the parent. Does not return.
[[noreturn]] void run_gpu_detection_child(int argc, char** argv);

// Runs the child and collects what its finished probes found. Returns the line that says why
// the report is not whole (deadline, death, no start), or "" when it is.
std::string detect_in_child(ProbeResults& results);

// The report's text form, one item a line: "probe" before a probe starts, then at its end its
// warnings, devices, "fault" when it faulted and "done"; "end" after the last probe.
std::string report_probe_start(Probe probe);
std::string report_probe_end(Probe probe, const ProbeResults& results);
inline constexpr char report_end[] = "end\n";

// Reads the report as it arrives, in pieces of any size.
class ChildReport {
  public:
    void feed(const std::string& bytes);
    bool complete() const { return complete_; }
    // The probe that started and has not ended, if any.
    bool probe_running(Probe& probe) const;
    const ProbeResults& results() const { return results_; }

  private:
    void take_line(const std::string& line);

    std::string partial_;
    ProbeResults results_;
    ProbeResults pending_;
    int running_ = -1;
    bool complete_ = false;
};
