// Every GUI RPC reply the link reads, through the link's own operations: the first byte picks
// the operation, the rest is what the client sends back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/link.h"
#include "support/link_peer.h"
#include "support/process_state.h"

namespace {

// Replies larger than this add nothing but time; the link's own bound is tested elsewhere.
constexpr size_t largest_input = 1 << 20;

int (ClientLink::*const operations[])() = {
    &ClientLink::exchange_versions,  &ClientLink::get_cc_status,   &ClientLink::get_host_info,
    &ClientLink::get_active_results, &ClientLink::get_all_results, &ClientLink::get_state,
};
constexpr size_t operation_count = sizeof operations / sizeof operations[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > largest_input) return 0;
    reset_process_state();
    use_still_clock();
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    LinkPeer peer([&reply](const std::string&) { return reply; });
    (client_link.*operations[data[0] % operation_count])();
    return 0;
}
