// Windows implementation of the platform layer.
#include <direct.h>
#include <intrin.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <csetjmp>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace platform {

void start_sockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data);
}

int64_t clock_seconds() { return static_cast<int64_t>(::time(nullptr)); }

void sleep_ms(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    while (milliseconds > 0) {
        DWORD step = milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(milliseconds);
        ::Sleep(step);
        milliseconds -= step;
    }
}

std::string current_dir() {
    char buffer[4096];
    if (!_getcwd(buffer, sizeof buffer)) return {};
    return buffer;
}

bool file_size(const std::string& path, double& size) {
    HANDLE file =
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER bytes;
    BOOL ok = ::GetFileSizeEx(file, &bytes);
    ::CloseHandle(file);
    if (!ok) return false;
    size = static_cast<double>(bytes.QuadPart);
    return true;
}

bool path_exists(const std::string& path) {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool perf_frequency(uint64_t& counts_per_second) {
    LARGE_INTEGER frequency;
    if (!::QueryPerformanceFrequency(&frequency)) return false;
    counts_per_second = static_cast<uint64_t>(frequency.QuadPart);
    return true;
}

uint64_t perf_counter() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart);
}

bool read_tsc(uint64_t& value) {
    value = __rdtsc();
    return true;
}

int processor_count() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

std::vector<DisplayAdapter> display_adapters(const std::string&) {
    std::vector<DisplayAdapter> adapters;
    DISPLAY_DEVICEA device;
    device.cb = sizeof device;
    for (DWORD index = 0; ::EnumDisplayDevicesA(nullptr, index, &device, 0); ++index) {
        adapters.push_back({device.DeviceID, device.DeviceString});
    }
    return adapters;
}

void* load_library(const char* name) { return reinterpret_cast<void*>(::LoadLibraryA(name)); }

void* find_symbol(void* library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

namespace {
struct GuardCall {
    void (*fn)(void*);
    void* context;
};

#if defined(_MSC_VER)
// Structured exception handling contains access violations and other hardware faults.
bool call_with_seh(GuardCall* call) {
    __try {
        call->fn(call->context);
        return true;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return false;
    }
}
#else
// Without SEH keywords, a vectored handler jumps back to the guard on a hardware fault.
thread_local jmp_buf* guard_jump = nullptr;

LONG CALLBACK fault_handler(EXCEPTION_POINTERS* info) {
    switch (info->ExceptionRecord->ExceptionCode) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_IN_PAGE_ERROR:
            if (guard_jump) longjmp(*guard_jump, 1);
            break;
        default:
            break;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

bool call_with_seh(GuardCall* call) {
    jmp_buf jump;
    jmp_buf* previous = guard_jump;
    void* handler = ::AddVectoredExceptionHandler(1, fault_handler);
    bool completed = false;
    if (setjmp(jump) == 0) {
        guard_jump = &jump;
        call->fn(call->context);
        completed = true;
    }
    guard_jump = previous;
    if (handler) ::RemoveVectoredExceptionHandler(handler);
    return completed;
}
#endif
}  // namespace

bool run_guarded(void (*fn)(void*), void* context) {
    GuardCall call{fn, context};
    try {
        return call_with_seh(&call);
    } catch (...) {
        return false;
    }
}

int connect_loopback(int port, int receive_timeout_ms) {
    SOCKET sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) return -1;
    DWORD timeout = static_cast<DWORD>(receive_timeout_ms);
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                 sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(sock);
        return -1;
    }
    return static_cast<int>(sock);
}

void close_socket(int socket) {
    if (socket >= 0) ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace platform
