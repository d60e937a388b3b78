/*
 * Runs the vendor probes under a fault guard and turns their separate lists into one inventory
 * without duplicates. run_probes fills a ProbeResults and tells a ProbeProgress about each step;
 * detect_gpus gets its ProbeResults through detect_in_child instead and hands it to
 * merge_probe_results. The merge takes CUDA and CAL devices first, because OpenCL devices are
 * compared with those lists and numbered after them. Probe warnings reach the inventory only for a
 * probe that listed no device, while fault lines are added regardless.
 */
#include "host/gpu/detect.h"

#include "frame/text.h"
#include "host/gpu/child.h"
#include "host/gpu/probes.h"
#include "platform/platform.h"

namespace {

// These lines name SIGSEGV for whatever the guard counts as a fault, a thrown ProbeFault included.
constexpr char cuda_fault[] = "Caught SIGSEGV in NVIDIA GPU detection\n";
constexpr char cal_fault[] = "Caught SIGSEGV in ATI GPU detection\n";
constexpr char opencl_fault[] = "Caught SIGSEGV in OpenCL detection\n";
constexpr char intel_vendor[] = "Intel";
// The two %s take the OpenCL device name first, then the name of the device already listed.
constexpr char already_nvidia[] = "Device %s already detected as NVIDIA %s\n";
constexpr char already_amd[] = "Device %s already detected as AMD %s\n";

// Gives run_guarded a plain function taking a void pointer. The probe is a template argument, so
// the context only has to carry the lists; it must point to a ProbeLists of the same Device type,
// since the cast back is unchecked.
template <typename Device, void (*probe)(Warnings&, std::vector<Device>&)>
void run_probe(void* context) {
    auto* lists = static_cast<ProbeLists<Device>*>(context);
    probe(lists->warnings, lists->devices);
}

// The lists live outside the guard so that what a faulting probe stored stays.
template <typename Device, void (*probe)(Warnings&, std::vector<Device>&)>
void run_probe_guarded(Probe which, ProbeLists<Device>& lists, const ProbeResults& results,
                       ProbeProgress& progress) {
    // Announced before the guarded call, so a probe that hangs or kills the process is already
    // known as the one running. Both flags are set before finished() is called, because the
    // listener reads them from results. A faulted probe counts as finished too.
    progress.started(which);
    lists.faulted = !platform::run_guarded(run_probe<Device, probe>, &lists);
    lists.finished = true;
    progress.finished(which, results);
}

// The line in full, whatever the length of the two names.
std::string already_detected_line(const char* format, const std::string& device,
                                  const std::string& known) {
    return text_printf(format, device.c_str(), known.c_str());
}

void append_warnings(const Warnings& warnings, GpuInventory& inventory) {
    inventory.messages.insert(inventory.messages.end(), warnings.begin(), warnings.end());
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Next free device number for each vendor group. CUDA and CAL devices are counted before OpenCL
// ones are merged: after two CUDA devices, an NVIDIA device known only to OpenCL becomes number 2.
struct VendorCounters {
    int nvidia = 0;
    int ati = 0;
    int intel = 0;
    int other = 0;
};

GpuRecord make_record(const std::string& name, const std::string& vendor, int clock_mhz,
                      int compute_units, int device_num, int target) {
    GpuRecord record;
    record.name = name;
    record.vendor = vendor;
    record.clock_mhz = clock_mhz;
    record.compute_units = compute_units;
    record.device_num = device_num;
    record.target = target;
    return record;
}

// Sorts one OpenCL device into a vendor group by text found in its vendor string. A device already
// listed by CUDA or CAL yields a message and returns before its counter moves, so duplicates leave
// no gap in the numbers.
void merge_opencl_device(const GpuRecord& device, const std::vector<CudaDevice>& cuda,
                         const std::vector<CalDevice>& cal, VendorCounters& counters,
                         GpuInventory& inventory) {
    // Must be tested before the ATI branch: "NVIDIA CORPORATION" also contains "ATI", inside its
    // second word.
    if (contains(device.vendor, "NVIDIA")) {
        for (const CudaDevice& known : cuda) {
            // A CUDA device whose name could not be read would otherwise match every name.
            if (!known.name.empty() && contains(device.name, known.name.c_str())) {
                inventory.messages.push_back(
                    already_detected_line(already_nvidia, device.name, known.name));
                return;
            }
        }
        inventory.records.push_back(make_record(device.name, device.vendor, device.clock_mhz,
                                                device.compute_units, counters.nvidia++, -1));
    } else if (contains(device.vendor, "ATI") || contains(device.vendor, "AMD") ||
               contains(device.vendor, "Advanced Micro Devices, Inc.")) {
        // Names are not compared here; chip code and unit count are. An OpenCL name containing
        // "Tahiti" has target 20 and is dropped if a CAL device has target 20 and as many SIMD
        // units as this one has compute units.
        for (const CalDevice& known : cal) {
            if (known.target == device.target && known.simd_count == device.compute_units) {
                inventory.messages.push_back(
                    already_detected_line(already_amd, device.name, known.name));
                return;
            }
        }
        inventory.records.push_back(make_record(device.name, ati_vendor, device.clock_mhz,
                                                device.compute_units, counters.ati++,
                                                device.target));
    } else if (contains(device.vendor, "intel_gpu") ||
               contains(device.vendor, "Intel(R) Corporation")) {
        inventory.records.push_back(make_record(device.name, intel_vendor, device.clock_mhz,
                                                device.compute_units, counters.intel++, -1));
    } else {
        // Vendors in this branch keep their own text but share one run of numbers.
        inventory.records.push_back(make_record(device.name, device.vendor, device.clock_mhz,
                                                device.compute_units, counters.other++, -1));
    }
}

}  // namespace

// A fault in one probe is recorded in its lists and the next probe still runs. Each list passed
// must belong to the results passed beside it, as the listener sees only the latter.
void run_probes(ProbeResults& results, ProbeProgress& progress) {
    run_probe_guarded<CudaDevice, probe_cuda>(Probe::cuda, results.cuda, results, progress);
    run_probe_guarded<CalDevice, probe_cal>(Probe::cal, results.cal, results, progress);
    run_probe_guarded<GpuRecord, probe_opencl>(Probe::opencl, results.opencl, results, progress);
}

void merge_probe_results(const ProbeResults& results, GpuInventory& inventory) {
    const auto& cuda = results.cuda;
    const auto& cal = results.cal;
    const auto& opencl = results.opencl;
    if (cuda.faulted) inventory.messages.push_back(cuda_fault);
    if (cal.faulted) inventory.messages.push_back(cal_fault);
    if (opencl.faulted) inventory.messages.push_back(opencl_fault);

    VendorCounters counters;
    if (cuda.devices.empty()) append_warnings(cuda.warnings, inventory);
    for (const CudaDevice& device : cuda.devices) {
        // The driver reports kHz and the record holds MHz; the division drops the rest, so 1531500
        // becomes 1531.
        inventory.records.push_back(
            make_record(device.name, nvidia_vendor, device.clock_rate_khz / 1000,
                        device.multiprocessor_count, device.device_num, -1));
        ++counters.nvidia;
    }

    if (cal.devices.empty()) append_warnings(cal.warnings, inventory);
    for (const CalDevice& device : cal.devices) {
        inventory.records.push_back(make_record(device.name, ati_vendor, device.engine_clock,
                                                device.simd_count, device.device_num,
                                                device.target));
        ++counters.ati;
    }

    if (opencl.devices.empty()) append_warnings(opencl.warnings, inventory);
    for (const GpuRecord& device : opencl.devices)
        merge_opencl_device(device, cuda.devices, cal.devices, counters, inventory);
}

// Merges whatever the child delivered even when it ended early; the line saying why comes last in
// the messages.
void detect_gpus(GpuInventory& inventory) {
    ProbeResults results;
    const std::string ending = detect_in_child(results);
    merge_probe_results(results, inventory);
    if (!ending.empty()) inventory.messages.push_back(ending);
}
