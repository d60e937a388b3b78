// POSIX (Linux) implementation of the platform layer.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace platform {

void start_sockets() {}

int64_t clock_seconds() { return static_cast<int64_t>(::time(nullptr)); }

void sleep_ms(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string current_dir() {
    std::string buffer(PATH_MAX, '\0');
    if (!::getcwd(buffer.data(), buffer.size())) return {};
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

bool file_size(const std::string& path, double& size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<double>(st.st_size);
    return true;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool perf_frequency(uint64_t& counts_per_second) {
    struct timespec ts;
    if (::clock_getres(CLOCK_MONOTONIC, &ts) != 0) return false;
    counts_per_second = 10'000'000;  // 100 ns units, as the Windows performance counter
    return true;
}

uint64_t perf_counter() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 10'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

bool read_tsc(uint64_t& value) {
#if defined(__x86_64__) || defined(__i386__)
    value = __rdtsc();
    return true;
#else
    value = 0;
    return false;
#endif
}

int processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 && n < INT_MAX ? static_cast<int>(n) : 0;
}

std::vector<DisplayAdapter> display_adapters(const std::string& root) {
    (void)root;
    return {};  // filled in with the display-adapter enumeration
}

void* load_library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* find_symbol(void* library, const char* name) {
    return library ? ::dlsym(library, name) : nullptr;
}

bool run_guarded(void (*fn)(void*), void* context) {
    try {
        fn(context);
        return true;
    } catch (...) {
        return false;
    }
}

int connect_loopback(int port, int receive_timeout_ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct timeval tv;
    tv.tv_sec = receive_timeout_ms / 1000;
    tv.tv_usec = (receive_timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void close_socket(int socket) {
    if (socket >= 0) ::close(socket);
}

}  // namespace platform
