// The BSD socket calls the test servers use, under the same names on POSIX and Windows.
// Not for files that include BOINC's headers, which bring the older winsock.h.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

using ssize_t = long long;
constexpr int MSG_NOSIGNAL = 0;  // Windows raises no signal on a closed connection
inline int poll(pollfd* fds, unsigned long count, int timeout_ms) {
    return ::WSAPoll(fds, count, timeout_ms);
}
// Windows sockets are handles, not descriptors, but their values fit an int.
inline int open_socket(int family, int type, int protocol) {
    SOCKET s = ::socket(family, type, protocol);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int accept_socket(int listener) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void close_test_socket(int socket) { ::closesocket(static_cast<SOCKET>(socket)); }
inline ssize_t send_bytes(int socket, const char* data, size_t size) {
    return ::send(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
}
inline ssize_t receive_bytes(int socket, char* data, size_t size) {
    return ::recv(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline int open_socket(int family, int type, int protocol) {
    return ::socket(family, type, protocol);
}
inline int accept_socket(int listener) { return ::accept(listener, nullptr, nullptr); }
inline void close_test_socket(int socket) { ::close(socket); }
inline ssize_t send_bytes(int socket, const char* data, size_t size) {
    return ::send(socket, data, size, MSG_NOSIGNAL);
}
inline ssize_t receive_bytes(int socket, char* data, size_t size) {
    return ::recv(socket, data, size, 0);
}
#endif
