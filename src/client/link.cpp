#include "client/link.h"

#include <string_view>

#include "error_numbers.h"
#include "frame/clock.h"
#include "frame/messages.h"
#include "platform/platform.h"

ClientLink client_link;

namespace {

constexpr const char* kWaitMessage =
    "%s Mise en veille (derniere requete date de moins de 30 secondes\n";
// Ends with a line feed so that the caller's own message starts a line of its own.
constexpr const char* kConnectFailureMessage = "%s can't connect to localhost\n";
constexpr const char* kClientName = "Sondrel";
constexpr int64_t kFailurePauseSeconds = 31;

constexpr const char* kGetCcStatus = "<get_cc_status/>\n";
constexpr const char* kGetHostInfo = "<get_host_info/>";
constexpr const char* kGetActiveResults =
    "<get_results>\n<active_only>1</active_only>\n</get_results>\n";
constexpr const char* kGetAllResults =
    "<get_results>\n<active_only>0</active_only>\n</get_results>\n";
constexpr const char* kGetState = "<get_state/>\n";

// One TCP connection to the client, handed to the library's RPC client and closed on every
// path when the object goes out of scope.
class Connection {
  public:
    Connection(const ClientLink& link) {
        int port = link.rpc_port == 0 ? GUI_RPC_PORT : link.rpc_port;
        socket_ = platform::connect_loopback(port, link.receive_timeout_ms);
        client_.sock = socket_;
    }
    ~Connection() {
        client_.sock = -1;  // closed here, not by the library's destructor
        platform::close_socket(socket_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes the link's own message when the connection could not be made.
    bool open() const {
        if (socket_ >= 0) return true;
        message(kConnectFailureMessage, msg_prefix().c_str());
        return false;
    }
    RPC_CLIENT& client() { return client_; }

  private:
    int socket_ = -1;
    RPC_CLIENT client_;
};

// A request made less than 31 seconds after a failure sleeps until those 31 seconds are over.
void pause_after_failure(int64_t last_failure_time) {
    if (last_failure_time <= 0 || clock_now() >= last_failure_time + kFailurePauseSeconds) return;
    int64_t remaining = last_failure_time + kFailurePauseSeconds - clock_now();
    if (remaining > 0) clock_sleep_ms(remaining * 1000);
    message(kWaitMessage, msg_prefix().c_str());
}

// True when the reply holds the element, opened and closed.
bool has_element(std::string_view reply, std::string_view name) {
    std::string open("<");
    open.append(name).append(">");
    std::string close("</");
    close.append(name).append(">");
    auto start = reply.find(open);
    return start != std::string_view::npos && reply.find(close, start) != std::string_view::npos;
}

// Moves the parser just past the opening tag of `name`; false when there is none.
bool seek_tag(XML_PARSER& xp, const char* name) {
    while (!xp.get_tag()) {
        if (xp.is_tag && xp.match_tag(name)) return true;
    }
    return false;
}

// Sends one request on a fresh connection. The library only reports transport faults, so an
// "unauthorized" answer and a reply without its complete element are turned into failures
// here, before `parse` reads the reply into its object.
template <typename Parse>
int request(const ClientLink& link, const char* text, const char* element, Parse parse) {
    pause_after_failure(link.last_failure_time);
    Connection connection(link);
    if (!connection.open()) return -1;
    RPC rpc(&connection.client());
    int retval = rpc.do_rpc(text);
    if (retval) return retval;
    std::string_view reply(rpc.mbuf ? rpc.mbuf : "");
    if (reply.find("<unauthorized") != std::string_view::npos) return ERR_AUTHENTICATOR;
    if (!has_element(reply, element)) return ERR_XML_PARSE;
    return parse(rpc.xp);
}

int parse_results(XML_PARSER& xp, RESULTS& results) {
    results.clear();
    if (!seek_tag(xp, "results")) return ERR_XML_PARSE;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/results")) return 0;
        if (!xp.match_tag("result")) continue;
        RESULT* result = new RESULT();
        int retval = result->parse(xp);
        if (retval) {
            delete result;
            return retval;
        }
        results.results.push_back(result);
    }
    return ERR_XML_PARSE;
}

}  // namespace

int ClientLink::exchange_versions() {
    Connection connection(*this);
    if (!connection.open()) return -1;
    VERSION_INFO server;
    connection.client().exchange_versions(kClientName, server);
    return server.major;
}

int ClientLink::get_cc_status() {
    return request(*this, kGetCcStatus, "cc_status", [this](XML_PARSER& xp) {
        cc_status.clear();
        return seek_tag(xp, "cc_status") ? cc_status.parse(xp) : ERR_XML_PARSE;
    });
}

int ClientLink::get_host_info() {
    return request(*this, kGetHostInfo, "host_info", [this](XML_PARSER& xp) {
        host_info.clear_host_info();
        host_info.coprocs.clear();  // a reply without coprocessors must not keep earlier ones
        return seek_tag(xp, "host_info") ? host_info.parse(xp) : ERR_XML_PARSE;
    });
}

int ClientLink::get_active_results() {
    return request(*this, kGetActiveResults, "results",
                   [this](XML_PARSER& xp) { return parse_results(xp, active_results); });
}

int ClientLink::get_all_results() {
    return request(*this, kGetAllResults, "results",
                   [this](XML_PARSER& xp) { return parse_results(xp, all_results); });
}

int ClientLink::get_state() {
    return request(*this, kGetState, "client_state", [this](XML_PARSER& xp) {
        state.clear();
        return state.parse(xp);
    });
}

void record_request_outcome(int result) {
    client_link.last_failure_time = result != 0 ? clock_now() : 0;
}
