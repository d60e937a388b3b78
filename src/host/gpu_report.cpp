/*
 * Writes the GPU part of the journal from one of two sources, picked by the client's version. From
 * version 7 on, detection fills gpu_inventory, and its records are written before its message
 * lines. For version 6 the values come from client_link.host_info, which must be filled by then.
 * Both ways end in write_gpu_record, so their GPU records share one layout.
 */
#include "host/gpu_report.h"

#include <algorithm>
#include <string>

#include "client/link.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "record/formats.h"

GpuInventory gpu_inventory;

namespace {

constexpr char gpu_record[] = "GPU;%s;%d;%s;%d;%d;%d\n";
static_assert(record_formats::same_layout(gpu_record, record_formats::gpu));
constexpr char ati_count_wrong[] = "%s Nombre de GPU ATI/AMD non conforme: %d\n";
constexpr char nvidia_count_wrong[] = "%s Nombre de GPU NVIDIA non conforme: %d\n";

// The client's fixed name fields are read up to their size, terminated or not.
template <size_t size>
std::string bounded_text(const char (&field)[size]) {
    // With no NUL in the field, find gives field + size, so the whole field is taken and nothing
    // past it is read.
    return std::string(field, std::find(field, field + size, '\0'));
}

void write_gpu_record(const char* vendor, int device_num, const std::string& name, int target,
                      int compute_units, int clock_mhz) {
    journal.printf(gpu_record, journal_field(vendor).c_str(), device_num,
                   journal_field(name).c_str(), target, compute_units, clock_mhz);
}

void report_detected_gpus() {
    detect_gpus(gpu_inventory);
    for (const GpuRecord& record : gpu_inventory.records)
        write_gpu_record(record.vendor.c_str(), record.device_num, record.name, record.target,
                         record.compute_units, record.clock_mhz);
    for (const std::string& line : gpu_inventory.messages) journal.write_text(line.c_str());
}

void report_client_gpus() {
    const COPROCS& coprocs = client_link.host_info.coprocs;
    // Just a count of one yields a record, which is why device number 0 is enough; zero or several
    // cards give the count message instead.
    if (coprocs.ati.count == 1) {
        write_gpu_record(ati_vendor, 0, bounded_text(coprocs.ati.name),
                         static_cast<int>(coprocs.ati.attribs.target),
                         static_cast<int>(coprocs.ati.attribs.numberOfSIMD),
                         static_cast<int>(coprocs.ati.attribs.engineClock));
    } else {
        message(ati_count_wrong, msg_prefix().c_str(), coprocs.ati.count);
    }
    if (coprocs.nvidia.count == 1) {
        // The target column gets -1 for NVIDIA, and the clock goes from kHz to MHz: 1500000 gives
        // 1500.
        write_gpu_record(nvidia_vendor, 0, bounded_text(coprocs.nvidia.prop.name), -1,
                         coprocs.nvidia.prop.multiProcessorCount,
                         coprocs.nvidia.prop.clockRate / 1000);
    } else {
        message(nvidia_count_wrong, msg_prefix().c_str(), coprocs.nvidia.count);
    }
}

}  // namespace

void run_gpu_block() {
    // The detection does not depend on the client: every release from 7 on gets it.
    if (client_link.exchange_versions() >= 7)
        report_detected_gpus();
    else if (client_link.exchange_versions() == 6)
        report_client_gpus();
    // Versions below 6 reach this too, having written no GPU line.
    journal.flush();
}
