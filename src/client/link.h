// The read-only GUI RPC link to the local BOINC client.
#pragma once

#include <cstdint>

#include "gui_rpc_client.h"

struct ClientLink {
    int rpc_port = 31416;            // 0 also means 31416
    int64_t last_failure_time = 0;   // written by the callers, read by the operations
    int receive_timeout_ms = 30000;  // of every connection; tests shorten it

    // The library's result lists own their records through raw pointers.
    ~ClientLink() {
        active_results.clear();
        all_results.clear();
    }

    CC_STATUS cc_status;
    HOST_INFO host_info;
    RESULTS active_results;
    RESULTS all_results;
    CC_STATE state;

    // The client's major version; -1 without connection, 0 without a usable reply. Never waits.
    int exchange_versions();
    // 0 on success; -1 when the connection fails; else a negative code: the library's, or
    // ERR_AUTHENTICATOR for an "unauthorized" answer and ERR_XML_PARSE for a reply that lacks
    // its complete element.
    int get_cc_status();
    int get_host_info();
    int get_active_results();
    int get_all_results();
    int get_state();
};

extern ClientLink client_link;

// Records the outcome of a request in client_link.last_failure_time: now on failure, 0 on success.
void record_request_outcome(int result);
