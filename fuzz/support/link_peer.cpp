/*
 * Replaces the link's connection opener with one that hands out one end of a socket pair and
 * answers on the other from a new thread. The reply function and thread list are globals, so only
 * one LinkPeer may live at a time. Replies can run concurrently with the link's own thread.
 */
#include "support/link_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "client/link.h"
#include "frame/clock.h"
#include "platform/platform.h"

namespace {

LinkPeer::Reply current_reply;
std::vector<std::thread> serving;

// Reads the request up to its end marker (or the link's closing), answers, and closes.
void serve(int peer) {
    std::string request;
    char buffer[4096];
    for (;;) {
        pollfd entry{peer, POLLIN, 0};
        // Two seconds without data end the reading; whatever has arrived is still answered.
        if (::poll(&entry, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        if (request.find('\003') != std::string::npos) break;
    }
    const std::string reply = current_reply(request);
    size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a closed link end into an error instead of a fatal SIGPIPE.
        const ssize_t n = ::send(peer, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the link has given up on this reply
        sent += static_cast<size_t>(n);
    }
    ::close(peer);
}

int open_peer(int, int) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    serving.emplace_back(serve, ends[1]);
    return ends[0];
}

int64_t still_now() { return 1'800'000'000; }
void no_sleep(int64_t) {}

}  // namespace

LinkPeer::LinkPeer(Reply reply) {
    current_reply = std::move(reply);
    client_link.open_connection = open_peer;
}

LinkPeer::~LinkPeer() {
    // Joining comes first because the threads still call current_reply, which is emptied below.
    for (std::thread& thread : serving) thread.join();
    serving.clear();
    client_link.open_connection = platform::connect_loopback;
    current_reply = nullptr;
}

void use_still_clock() { clock_seam = Clock{still_now, no_sleep}; }
