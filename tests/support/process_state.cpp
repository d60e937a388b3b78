/*
 * Puts the program's global state back to starting values, so that several tests can run in one
 * process without seeing each other's leftovers. It covers the task and collection records, the
 * client link with its cached replies, the host and GPU data, and the clock.
 */
#include "support/process_state.h"

#include "accounting/completion.h"
#include "accounting/correction.h"
#include "accounting/survey.h"
#include "client/link.h"
#include "client/state_document.h"
#include "frame/clock.h"
#include "frame/driver.h"
#include "frame/journal.h"
#include "frame/options.h"
#include "frame/ownership.h"
#include "frame/startup.h"
#include "frame/state.h"
#include "host/gpu/child.h"
#include "host/gpu_report.h"
#include "host/host.h"
#include "platform/platform.h"

void reset_process_state(const std::string& journal_path) {
    run_options = RunOptions{};
    collection = CollectionState{};
    progress = TaskProgress{};
    task_files = TaskFiles{};
    // Must come before the next line, which overwrites the lock's handle.
    platform::unlock_file(ownership.lock);
    ownership = CollectionOwnership{};
    task_mark = TaskMark{};
    found_mark = TaskMark{};
    cache_progress = TaskProgress{};
    init_data.clear();
    client_link.rpc_port = 31416;
    client_link.last_failure_time = 0;
    client_link.receive_timeout_ms = 30000;
    client_link.reply_limit_bytes = default_reply_limit_bytes;
    // Restores the real connector in case a test has substituted its own.
    client_link.open_connection = platform::connect_loopback;
    client_link.cc_status.clear();
    client_link.host_info.clear_host_info();
    client_link.host_info.coprocs.clear();
    client_link.active_results.clear();
    client_link.all_results.clear();
    client_link.state.clear();
    client_state.reset();
    host = HostDescription{};
    display_root = "/sys";
    gpu_inventory = GpuInventory{};
    // A test program is not the program: detection starts the built one.
    gpu_detection_child.executable = SONDREL_BINARY;
    resources_map.clear();
    active_task_list.clear();
    cpu_load = 0.0;
    correction_factor = 1.0;
    output_size_map.clear();
    now = 0;
    use_real_clock();
    // An empty path leaves the journal as it is; otherwise "wb" starts it empty.
    if (!journal_path.empty()) journal.open(journal_path.c_str(), "wb");
}
