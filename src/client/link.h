// The read-only GUI RPC link to the local BOINC client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui_rpc_client.h"
#include "platform/platform.h"

// Far above any client's reply. Measured on a real 7.20 client, a get_results reply takes about
// 1.1 kB per task and a get_state reply 17.5 kB for five tasks with their project, application
// and host sections: a client with 50,000 tasks sends well under 100 MB. A peer that sends more
// without ending its reply is broken; stopping there keeps the program's memory bounded.
constexpr size_t default_reply_limit_bytes = size_t{256} << 20;

struct ClientLink {
    int rpc_port = 31416;           // 0 also means 31416
    int64_t last_failure_time = 0;  // written by the callers, read by the operations
    // Bounds the connection, and the reply after the request was sent; tests shorten it.
    int receive_timeout_ms = 30000;
    // A longer reply is a failed request; tests shorten it.
    size_t reply_limit_bytes = default_reply_limit_bytes;
    // Opens the connection to the client; the fuzz targets hand in one end of a socket pair.
    int (*open_connection)(int port, int timeout_ms) = platform::connect_loopback;

    // The library's result lists and state own their records through raw pointers, which the
    // library's own destructors do not all free.
    ~ClientLink() {
        active_results.clear();
        all_results.clear();
        state.clear();
    }

    CC_STATUS cc_status;
    HOST_INFO host_info;
    RESULTS active_results;
    RESULTS all_results;
    CC_STATE state;

    // The client's major version; -1 without connection, 0 without a usable reply. Never waits.
    int exchange_versions();
    // 0 on success; -1 when the connection fails; else a negative code: ERR_WRITE or ERR_READ
    // when the request cannot be sent or no complete reply comes in time, ERR_BUFFER_OVERFLOW
    // for a reply beyond all bounds, ERR_AUTHENTICATOR for an "unauthorized" answer,
    // ERR_XML_PARSE for a reply without its complete element (or without the field that is
    // read from it) or with text the library cannot parse safely, ERR_MALLOC when the memory
    // for the reply cannot be had, else the library's own.
    int get_cc_status();
    int get_host_info();
    int get_active_results();
    int get_all_results();
    int get_state();
};

extern ClientLink client_link;

// Test seam: when set, counts the steps taken to find the element a reply is read from (each
// tag looked at, each open element closed), which stay in proportion to the reply's tags.
inline uint64_t* reply_scan_steps = nullptr;

// Records the outcome of a request in client_link.last_failure_time: now on failure, 0 on success.
void record_request_outcome(int result);
