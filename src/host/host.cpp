#include "host/host.h"

#include <cstring>

#include "boinc_api.h"
#include "client/link.h"
#include "frame/clock.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "frame/options.h"
#include "frame/state.h"
#include "host/gpu_report.h"
#include "platform/platform.h"
#include "record/formats.h"

HostDescription host;
std::string display_root = "/sys";

namespace {

constexpr char hostid_record[] = "hostid;%d\n";
static_assert(record_formats::same_layout(hostid_record, record_formats::hostid));
constexpr char p_model_record[] = "p_model;%s;%d;%d\n";
static_assert(record_formats::same_layout(p_model_record, record_formats::p_model));
constexpr char edd_record[] = "edd;%s;%s\n";
static_assert(record_formats::same_layout(edd_record, record_formats::edd));
constexpr char host_info_error_message[] = "%s Erreur reception host_info\n";

constexpr size_t model_text_limit = 255;

// Fixed values of test mode, so that runs on any machine write the same host records.
const HostDescription test_mode_host{1, "cpu", 5, 4};

bool host_block_due() { return host.model.empty() || host.host_id == 0; }

void take_host_values() {
    if (run_options.test_mode) {
        host = test_mode_host;
        return;
    }
    host.host_id = init_data.hostid;
    // The start-up data's field is a fixed array that need not hold a terminating NUL.
    const char* model = init_data.host_info.p_model;
    host.model = journal_field(std::string_view(model, ::strnlen(model, model_text_limit)));
    host.client_ncpus = init_data.host_info.p_ncpus;
    host.local_ncpus = platform::processor_count();
}

void write_host_records() {
    journal.printf(hostid_record, host.host_id);
    journal.printf(p_model_record, host.model.c_str(), host.client_ncpus, host.local_ncpus);
    for (const platform::DisplayAdapter& adapter : platform::display_adapters(display_root)) {
        if (adapter.device_id.empty()) continue;
        journal.printf(edd_record, journal_field(adapter.device_id).c_str(),
                       journal_field(adapter.device_string).c_str());
    }
    journal.flush();
}

// The client's host information decides whether the GPU block runs: it needs at least one
// coprocessor type besides the CPU.
void describe_coprocessors() {
    const int result = client_link.get_host_info();
    record_request_outcome(result);
    if (result != 0) {
        message(host_info_error_message, msg_prefix().c_str());
        return;
    }
    if (client_link.host_info.coprocs.n_rsc > 1) run_gpu_block();
}

}  // namespace

HostPhase run_host_phase() {
    if (!host_block_due()) return HostPhase::continue_cycle;
    take_host_values();
    if (!run_options.test_mode && host.host_id == 0) {
        // The task is not attached to a host yet: the cycle counts but reports nothing.
        progress.cycle_start = clock_now();
        return HostPhase::end_cycle;
    }
    write_host_records();
    describe_coprocessors();
    journal.flush();
    return HostPhase::continue_cycle;
}
