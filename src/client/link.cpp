#include "client/link.h"

ClientLink client_link;

int ClientLink::exchange_versions() { return -1; }
int ClientLink::get_cc_status() { return -1; }
int ClientLink::get_host_info() { return -1; }
int ClientLink::get_active_results() { return -1; }
int ClientLink::get_all_results() { return -1; }
int ClientLink::get_state() { return -1; }

void record_request_outcome(int) {}
