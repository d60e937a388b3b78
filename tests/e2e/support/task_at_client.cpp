/*
 * Reads one task's state from a BOINC client over a new GUI RPC connection per call, and polls a
 * condition against the steady clock. Conditions that call task_at_client therefore see the
 * client's current report at each poll.
 */
#include "e2e/support/task_at_client.h"

#include <chrono>
#include <thread>

#include "common_defs.h"
#include "gui_rpc_client.h"

TaskAtClient task_at_client(int port, const std::string& name) {
    TaskAtClient task;
    RPC_CLIENT rpc;
    if (rpc.init("127.0.0.1", port) != 0) return task;
    RESULTS results;
    if (rpc.get_results(results, false) != 0) return task;
    for (const RESULT* r : results.results) {
        // No break follows a match, so of several entries with this name the last one wins.
        if (name != r->name) continue;
        task.listed = true;
        task.state = r->state;
        task.active_task_state = r->active_task_state;
        task.executing = r->active_task && r->active_task_state == PROCESS_EXECUTING;
        task.slot = r->slot;
        task.pid = r->pid;
        task.exit_status = r->exit_status;
        task.fraction_done = r->fraction_done;
    }
    return task;
}

bool wait_for(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // A last check after the deadline catches a condition that came true during the final sleep.
    return condition();
}
