#include "client/link.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/raw_texts.h"
#include "error_numbers.h"
#include "frame/clock.h"
#include "frame/messages.h"
#include "miofile.h"
#include "parse.h"
#include "platform/platform.h"
#include "version.h"

ClientLink client_link;

namespace {

constexpr const char* wait_message =
    "%s Mise en veille (derniere requete date de moins de 30 secondes\n";
// Ends with a line feed so that the caller's own message starts a line of its own.
constexpr const char* connect_failure_message = "%s can't connect to localhost\n";
constexpr const char* client_name = "Sondrel";
constexpr int64_t failure_pause_seconds = 31;

constexpr const char* get_cc_status_request = "<get_cc_status/>\n";
constexpr const char* get_host_info_request = "<get_host_info/>";
constexpr const char* get_active_results_request =
    "<get_results>\n<active_only>1</active_only>\n</get_results>\n";
constexpr const char* get_all_results_request =
    "<get_results>\n<active_only>0</active_only>\n</get_results>\n";
constexpr const char* get_state_request = "<get_state/>\n";

constexpr const char* reply_envelope = "boinc_gui_rpc_reply";
constexpr char end_of_message = '\003';

// One TCP connection to the client, closed on every path when the object goes out of scope.
class Connection {
  public:
    explicit Connection(const ClientLink& link) {
        const int port = link.rpc_port == 0 ? GUI_RPC_PORT : link.rpc_port;
        socket_ = link.open_connection(port, link.receive_timeout_ms);
    }
    ~Connection() { platform::close_socket(socket_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes the link's own message when the connection could not be made.
    bool open() const {
        if (socket_ >= 0) return true;
        message(connect_failure_message, msg_prefix().c_str());
        return false;
    }
    int socket() const { return socket_; }

  private:
    int socket_ = -1;
};

// A reply as it arrives, kept as one C string for the library's parsers. It grows by doubling
// but never past the bound it is given, and in place where the system allows it (large blocks
// are remapped rather than copied), so a reply at the bound needs about the bound's memory.
class ReplyBuffer {
  public:
    ReplyBuffer() = default;
    ~ReplyBuffer() { std::free(data_); }
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    // False, with the buffer unchanged, when the memory cannot be had.
    bool append(const char* bytes, size_t count, size_t bound) {
        const size_t needed = size_ + count + 1;
        if (needed > capacity_) {
            size_t grown = std::max<size_t>(capacity_ * 2, 65536);
            grown = std::max(needed, std::min(grown, bound + 1));
            char* data = static_cast<char*>(std::realloc(data_, grown));
            if (!data) return false;
            data_ = data;
            capacity_ = grown;
        }
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
        data_[size_] = '\0';
        return true;
    }
    void clear() {
        size_ = 0;
        if (data_) data_[0] = '\0';
    }
    size_t size() const { return size_; }
    const char* c_str() const { return data_ ? data_ : ""; }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Sends one request in the GUI RPC envelope and reads the reply up to its end marker, which is
// not kept. The link runs this exchange itself rather than through the library's socket calls:
// those fail on the first signal (and the BOINC API raises one ten times a second), while here
// only the deadline ends a wait. The reply must come within the receive timeout after the
// request was sent.
int exchange(const ClientLink& link, const Connection& connection, const std::string& request,
             ReplyBuffer& reply) {
    const std::string framed =
        "<boinc_gui_rpc_request>\n" + request + "</boinc_gui_rpc_request>\n" + end_of_message;
    int64_t deadline = platform::monotonic_ms() + link.receive_timeout_ms;
    if (!platform::send_all(connection.socket(), framed.data(), framed.size(), deadline))
        return ERR_WRITE;
    deadline = platform::monotonic_ms() + link.receive_timeout_ms;
    reply.clear();
    char chunk[65536];
    for (;;) {
        const long n = platform::receive_some(connection.socket(), chunk, sizeof chunk, deadline);
        if (n <= 0) return ERR_READ;
        const char* end = static_cast<const char*>(std::memchr(chunk, end_of_message, n));
        const size_t kept = end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n);
        if (reply.size() + kept > link.reply_limit_bytes) return ERR_BUFFER_OVERFLOW;
        if (!reply.append(chunk, kept, link.reply_limit_bytes)) return ERR_MALLOC;
        if (end) return 0;
    }
}

// A request made less than 31 seconds after a failure sleeps until those 31 seconds are over.
// A clock set back after the failure never makes the wait longer than that.
void pause_after_failure(int64_t last_failure_time) {
    if (last_failure_time <= 0 || clock_now() >= last_failure_time + failure_pause_seconds) return;
    int64_t remaining = last_failure_time + failure_pause_seconds - clock_now();
    remaining = std::min(remaining, failure_pause_seconds);
    if (remaining > 0) clock_sleep_ms(remaining * 1000);
    message(wait_message, msg_prefix().c_str());
}

// The library's parser reads before its buffer on a tag without a name ("<>", "< >"), so such a
// reply never reaches it.
bool has_nameless_tag(std::string_view reply) {
    for (size_t at = reply.find('<'); at != std::string_view::npos; at = reply.find('<', at + 1)) {
        if (at + 1 == reply.size()) return false;
        const unsigned char next = static_cast<unsigned char>(reply[at + 1]);
        if (next == '>' || std::isspace(next)) return true;
    }
    return false;
}

// Elements nested deeper than this ahead of the reply's own element are no client's: such a
// reply is malformed, and the open elements kept while looking for its element stay few.
constexpr size_t deepest_nesting = 1000;

void count_step() {
    if (reply_scan_steps) ++*reply_scan_steps;
}

// Where the element `name` opens as a child of the reply envelope (or at the top, for a reply
// without one), provided it is closed again; npos when there is none. An element nested in
// another one, such as <error><results></results></error>, is not the reply. A closing tag
// closes the innermost open element of its name and those inside it, and is passed over when
// none is open. One pass: each tag is looked at once and each open element closed at most once.
size_t find_reply_element(std::string_view reply, std::string_view name) {
    std::vector<std::string_view> open;
    // How many elements of each name are open, so that a closing tag that matches none costs
    // no search through the open ones.
    std::unordered_map<std::string_view, size_t> open_by_name;
    auto close_innermost = [&]() {
        auto count = open_by_name.find(open.back());
        if (--count->second == 0) open_by_name.erase(count);
        open.pop_back();
        count_step();
    };
    for (size_t at = reply.find('<'); at != std::string_view::npos; at = reply.find('<', at)) {
        count_step();
        if (reply.compare(at, 4, "<!--") == 0) {
            const size_t end = reply.find("-->", at);
            if (end == std::string_view::npos) return std::string_view::npos;
            at = end + 3;
            continue;
        }
        const size_t end = reply.find('>', at);
        if (end == std::string_view::npos) return std::string_view::npos;
        std::string_view tag = reply.substr(at + 1, end - at - 1);
        const size_t tag_start = at;
        at = end + 1;
        if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        if (tag[0] == '/') {
            tag.remove_prefix(1);
            if (open_by_name.count(tag) == 0) continue;
            while (open.back() != tag) close_innermost();
            close_innermost();
            continue;
        }
        if (tag.back() == '/') continue;
        tag = tag.substr(0, tag.find_first_of(" \t\r\n"));
        const bool at_top = open.empty() || (open.size() == 1 && open[0] == reply_envelope);
        if (at_top && tag == name) {
            std::string close("</");
            close.append(name).append(">");
            return reply.find(close, at) != std::string_view::npos ? tag_start
                                                                   : std::string_view::npos;
        }
        if (open.size() == deepest_nesting) return std::string_view::npos;
        open.push_back(tag);
        ++open_by_name[tag];
    }
    return std::string_view::npos;
}

// Moves the parser just past the opening tag of `name`; false when there is none.
bool seek_tag(XML_PARSER& xp, const char* name) {
    while (!xp.get_tag()) {
        if (xp.is_tag && xp.match_tag(name)) return true;
    }
    return false;
}

// Sends one request on a fresh connection. The library's parsers read the reply into its
// object, starting at the reply's own element; the faults they let through are turned into
// failures here: an "unauthorized" answer, a reply without its complete element, and text
// they cannot read safely.
// Memory that cannot be had fails the request (ERR_MALLOC) rather than the task.
template <typename Parse>
int request(const ClientLink& link, const char* text, const char* element, Parse parse) {
    pause_after_failure(link.last_failure_time);
    try {
        Connection connection(link);
        if (!connection.open()) return -1;
        ReplyBuffer buffer;
        const int retval = exchange(link, connection, text, buffer);
        if (retval) return retval;
        // The library reads the reply as a C string, so it ends at the first NUL byte. The
        // texts the client sends unescaped are escaped first: the library's parser unescapes
        // them again, where it would otherwise lose them, or the elements after them.
        std::string escaped;
        const std::string_view reply = escape_raw_texts(buffer.c_str(), escaped)
                                           ? std::string_view(escaped)
                                           : std::string_view(buffer.c_str());
        if (reply.find("<unauthorized") != std::string_view::npos) return ERR_AUTHENTICATOR;
        if (has_nameless_tag(reply)) return ERR_XML_PARSE;
        const size_t start = find_reply_element(reply, element);
        if (start == std::string_view::npos) return ERR_XML_PARSE;
        MIOFILE input;
        input.init_buf_read(reply.data() + start);
        XML_PARSER xp(&input);
        return parse(xp);
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
}

int parse_results(XML_PARSER& xp, RESULTS& results) {
    results.clear();
    if (!seek_tag(xp, "results")) return ERR_XML_PARSE;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/results")) return 0;
        if (!xp.match_tag("result")) continue;
        auto result = std::make_unique<RESULT>();
        const int retval = result->parse(xp);
        if (retval) return retval;
        results.results.push_back(result.get());
        result.release();
    }
    return ERR_XML_PARSE;
}

}  // namespace

int ClientLink::exchange_versions() {
    Connection connection(*this);
    if (!connection.open()) return -1;
    char text[256];
    std::snprintf(text, sizeof text,
                  "<exchange_versions>\n"
                  "   <major>%d</major>\n"
                  "   <minor>%d</minor>\n"
                  "   <release>%d</release>\n"
                  "   <name>%s</name>\n"
                  "</exchange_versions>\n",
                  BOINC_MAJOR_VERSION, BOINC_MINOR_VERSION, BOINC_RELEASE, client_name);
    ReplyBuffer reply;
    VERSION_INFO server;
    try {
        if (exchange(*this, connection, text, reply) != 0) return server.major;
    } catch (const std::bad_alloc&) {
        return server.major;
    }
    // Read line by line, as the library reads this reply.
    MIOFILE input;
    input.init_buf_read(reply.c_str());
    char line[256];
    while (input.fgets(line, sizeof line)) {
        if (match_tag(line, "</server_version>")) break;
        if (parse_int(line, "<major>", server.major)) continue;
        if (parse_int(line, "<minor>", server.minor)) continue;
        parse_int(line, "<release>", server.release);
    }
    return server.major;
}

int ClientLink::get_cc_status() {
    constexpr int unstated = std::numeric_limits<int>::min();
    return request(*this, get_cc_status_request, "cc_status", [this](XML_PARSER& xp) {
        // The library leaves a missing field at its default, and its default -1 would read
        // as a suspended network; a reply that does not state it is therefore malformed.
        cc_status.clear();
        cc_status.network_suspend_reason = unstated;
        if (!seek_tag(xp, "cc_status")) return ERR_XML_PARSE;
        const int retval = cc_status.parse(xp);
        if (retval) return retval;
        return cc_status.network_suspend_reason == unstated ? ERR_XML_PARSE : 0;
    });
}

int ClientLink::get_host_info() {
    return request(*this, get_host_info_request, "host_info", [this](XML_PARSER& xp) {
        host_info.clear_host_info();
        host_info.coprocs.clear();  // a reply without coprocessors must not keep earlier ones
        return seek_tag(xp, "host_info") ? host_info.parse(xp) : ERR_XML_PARSE;
    });
}

int ClientLink::get_active_results() {
    return request(*this, get_active_results_request, "results",
                   [this](XML_PARSER& xp) { return parse_results(xp, active_results); });
}

int ClientLink::get_all_results() {
    return request(*this, get_all_results_request, "results",
                   [this](XML_PARSER& xp) { return parse_results(xp, all_results); });
}

int ClientLink::get_state() {
    return request(*this, get_state_request, "client_state", [this](XML_PARSER& xp) {
        state.clear();
        return state.parse(xp);
    });
}

void record_request_outcome(int result) {
    client_link.last_failure_time = result != 0 ? clock_now() : 0;
}
