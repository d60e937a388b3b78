/*
 * Answers BOINC GUI RPC requests on the loopback interface with default or test-set replies, or
 * misbehaves in a chosen way for a given kind of request. One thread accepts connections and
 * serves them one at a time: it cuts a request at its end byte, classifies it, logs it, then
 * answers with the behaviour and body registered for that kind. Logs, bodies and behaviours are
 * shared with the test's thread under one mutex. Waits for sockets are short polls, so that the
 * thread soon sees the destructor's stop flag.
 */
#include "fakes/fake_rpc_server.h"

#include <cerrno>
#include <chrono>

#include "platform/platform.h"
#include "support/sockets.h"

namespace {

// Longest single wait on a socket, in milliseconds, before the loops look at stopping_ again.
constexpr int poll_ms = 50;
// A connection that never completes its request is dropped after this long.
constexpr auto request_deadline = std::chrono::seconds(10);

const char* const reply_head = "<boinc_gui_rpc_reply>\n";
// The byte \003 ends a message in both directions; handle() cuts incoming requests at the same
// byte.
const char* const reply_tail = "</boinc_gui_rpc_reply>\n\003";

// Plain text search, not XML parsing: a tag must appear exactly as written here, and the first
// match wins. The returned word is the key for set_reply, set_behaviour and the log in requests().
std::string classify(const std::string& request) {
    if (request.find("<exchange_versions>") != std::string::npos) return "exchange_versions";
    if (request.find("<get_cc_status/>") != std::string::npos) return "get_cc_status";
    if (request.find("<get_host_info/>") != std::string::npos) return "get_host_info";
    if (request.find("<active_only>1</active_only>") != std::string::npos) {
        return "get_results_active";
    }
    if (request.find("<active_only>0</active_only>") != std::string::npos) {
        return "get_results_all";
    }
    if (request.find("<get_state/>") != std::string::npos) return "get_state";
    return "unknown";
}

// Canned replies that the library parses, for when a test sets none.
std::string default_body(const std::string& kind) {
    if (kind == "exchange_versions") {
        return "<server_version>\n<major>7</major>\n<minor>20</minor>\n<release>5</release>\n"
               "</server_version>\n";
    }
    if (kind == "get_cc_status") {
        return "<cc_status>\n<network_status>0</network_status>\n"
               "<network_suspend_reason>0</network_suspend_reason>\n</cc_status>\n";
    }
    if (kind == "get_host_info") {
        return "<host_info>\n<domain_name>fakehost</domain_name>\n<p_ncpus>2</p_ncpus>\n"
               "<p_model>Fake CPU</p_model>\n</host_info>\n";
    }
    if (kind == "get_results_active" || kind == "get_results_all") return "<results>\n</results>\n";
    if (kind == "get_state") return "<client_state>\n</client_state>\n";
    return "<error>unrecognized op</error>\n";
}

// A send may take only part of the text, so the loop goes on from what was accepted. On an error
// the rest is dropped without notice to the caller.
void send_all(int connection, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send_bytes(connection, text.data() + sent, text.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

FakeRpcServer::FakeRpcServer() : FakeRpcServer(0) {}

FakeRpcServer::FakeRpcServer(int port) {
    platform::start_sockets();
    listener_ = open_socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
    // On Windows the same option would let another socket take the port from under the server.
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
        // When the port cannot be had, no thread is started and listener_ is -1, so the destructor
        // has nothing to join or close.
        close_test_socket(listener_);
        listener_ = -1;
        return;
    }
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() needs a listening socket from its first poll.
    thread_ = std::thread([this] { serve(); });
}

FakeRpcServer::~FakeRpcServer() {
    // The order matters: the flag ends the loops, the join waits for the thread, and only then is
    // the socket it was polling closed.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close_test_socket(listener_);
}

// The body goes between reply_head and reply_tail, so it must not contain them. It holds from the
// next request of that kind on.
void FakeRpcServer::set_reply(const std::string& kind, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[kind] = body;
}

void FakeRpcServer::set_behaviour(const std::string& kind, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviours_[kind] = behaviour;
}

// Returns a copy made under the lock, so a test can walk through it while the server goes on
// logging.
std::vector<std::string> FakeRpcServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeRpcServer::raw_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_requests_;
}

void FakeRpcServer::serve() {
    while (!stopping_) {
        pollfd listening{static_cast<decltype(pollfd::fd)>(listener_), POLLIN, 0};
        // Both a timeout and a poll error lead back to the check of stopping_.
        if (::poll(&listening, 1, poll_ms) <= 0) continue;
        int connection = accept_socket(listener_);
        if (connection < 0) continue;
        handle(connection);
        close_test_socket(connection);
    }
}

// Serves the requests of one connection, one after the other, until the peer closes it, the
// server stops, or a request stays incomplete too long.
void FakeRpcServer::handle(int connection) {
    // A request may arrive over several reads; its bytes gather here until the end byte is found.
    std::string pending;
    auto deadline = std::chrono::steady_clock::now() + request_deadline;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{static_cast<decltype(pollfd::fd)>(connection), POLLIN, 0};
        if (::poll(&readable, 1, poll_ms) <= 0) continue;
        char buffer[4096];
        ssize_t n = receive_bytes(connection, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        auto end = pending.find('\003');
        if (end == std::string::npos) continue;
        std::string request = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::string kind = classify(request);

        Behaviour behaviour = Behaviour::reply;
        std::string body;
        {
            // The lock covers only the logging and the choice of answer, not the delay or the
            // sending, so a test can change replies meanwhile. Logging comes before the answer: a
            // client that has its reply finds its request already in the log.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(kind);
            raw_requests_.push_back(request);
            auto b = behaviours_.find(kind);
            if (b != behaviours_.end()) behaviour = b->second;
            auto r = replies_.find(kind);
            body = r != replies_.end() ? r->second : default_body(kind);
        }
        if (reply_delay_ms_ > 0 && behaviour != Behaviour::silent)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply_delay_ms_.load()));
        switch (behaviour) {
            case Behaviour::reply:
                send_all(connection, reply_head + body + reply_tail);
                break;
            case Behaviour::unauthorized:
                send_all(connection, std::string(reply_head) + "<unauthorized/>\n" + reply_tail);
                break;
            case Behaviour::silent:
                // Hold the connection open without answering until the peer gives up.
                while (!stopping_ &&
                       std::chrono::steady_clock::now() < deadline + request_deadline * 5) {
                    // Further data from the peer is read and thrown away; only a close or an error
                    // ends the wait early.
                    pollfd closed{static_cast<decltype(pollfd::fd)>(connection), POLLIN, 0};
                    if (::poll(&closed, 1, poll_ms) > 0) {
                        char discard[256];
                        if (receive_bytes(connection, discard, sizeof discard) <= 0) return;
                    }
                }
                return;
            case Behaviour::close_early:
                // Returning makes serve() close the connection; the request has been logged, but
                // not a byte is sent.
                return;
            case Behaviour::endless:
            case Behaviour::flood: {
                // The reply is opened but its end byte is never sent, so the client cannot see a
                // complete message however much it reads.
                send_all(connection, std::string(reply_head) + "<results>\n");
                const std::string filler(65536, ' ');
                const bool flood = behaviour == Behaviour::flood;
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::seconds(flood ? 60 : 5);
                // With chunks of 64 KiB, flood sends about 1 GiB within 60 seconds and endless
                // about 64 MiB within 5, whichever limit comes first.
                const int chunks = flood ? 16384 : 1024;
                for (int sent = 0;
                     sent < chunks && !stopping_ && std::chrono::steady_clock::now() < until;) {
                    // A peer that neither reads nor closes holds the server until `until` only.
                    pollfd writable{static_cast<decltype(pollfd::fd)>(connection), POLLOUT, 0};
                    if (poll(&writable, 1, poll_ms) <= 0) continue;
#ifdef _WIN32
                    const ssize_t n = send_bytes(connection, filler.data(), filler.size());
#else
                    // Writable means only that some room is free, so a blocking send of a whole
                    // chunk could hang past the time limit; MSG_DONTWAIT prevents that.
                    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
                    // would end the test program.
                    const ssize_t n = ::send(connection, filler.data(), filler.size(),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
#endif
                    if (n <= 0) return;
                    // Partly sent chunks are not counted. The next send starts at the filler's
                    // beginning again, which makes no difference as it is all spaces.
                    if (static_cast<size_t>(n) == filler.size()) ++sent;
                }
                return;
            }
            case Behaviour::malformed:
                // Cuts the body in half and adds broken markup, but keeps the end byte, so the
                // client gets a complete message that is bad XML. The default empty result list of
                // 21 characters is cut to its first 10, the opening tag and its newline.
                send_all(connection, std::string(reply_head) + body.substr(0, body.size() / 2) +
                                         "<<broken\n\003");
                break;
        }
        // Each answered request gives the connection a new full time limit, so a long series of
        // requests is not cut off.
        deadline = std::chrono::steady_clock::now() + request_deadline;
    }
}

std::string rpc_result_xml(const std::string& inner) {
    return "<result>\n" + inner + "</result>\n";
}

// Builds a body for set_reply from pieces such as rpc_result_xml returns. An empty list gives the
// same text as the default body.
std::string rpc_results_reply(const std::vector<std::string>& result_xmls) {
    std::string body = "<results>\n";
    for (const std::string& result : result_xmls) body += result;
    return body + "</results>\n";
}
