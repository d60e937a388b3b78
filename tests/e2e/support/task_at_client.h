// A task as the real client reports it over GUI RPC, and bounded waiting on the client.
#pragma once

#include <functional>
#include <string>

struct TaskAtClient {
    bool listed = false;
    int state = 0;              // RESULT_* of common_defs.h
    int active_task_state = 0;  // PROCESS_* of common_defs.h
    bool executing = false;
    int slot = -1;
    int pid = 0;
    int exit_status = 0;
    double fraction_done = 0.0;
};

// The task `name` among all the client's tasks; `listed` is false when the client does not know
// it or does not answer.
TaskAtClient task_at_client(int port, const std::string& name);

// Polls `condition` every quarter second until it holds or `seconds` have passed; whether it held.
bool wait_for(const std::function<bool()>& condition, int seconds);
