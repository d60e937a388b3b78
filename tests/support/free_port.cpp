/*
 * Learns an unused loopback port by binding a temporary TCP socket and reading back the port it
 * was given.
 */
#include "support/free_port.h"

#include "platform/platform.h"
#include "support/sockets.h"

int free_port() {
    platform::start_sockets();
    int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    // The zeroed port field makes bind pick one.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    close_test_socket(fd);
    return port;
}
