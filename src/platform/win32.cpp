// Windows implementation of the platform layer.
#include <direct.h>
#include <intrin.h>
#include <io.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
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

namespace {

// One argument as the C runtime of the child splits its command line again.
std::string quoted_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

HANDLE as_handle(int64_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
int64_t from_handle(HANDLE handle) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

}  // namespace

bool start_child(const std::string& executable, const std::vector<std::string>& arguments,
                 ChildProcess& child) {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    // The C runtime's standard error, which the BOINC runtime points at the task's stderr.txt.
    HANDLE error_handle = nullptr;
    HANDLE own_error = reinterpret_cast<HANDLE>(::_get_osfhandle(_fileno(stderr)));
    if (own_error != INVALID_HANDLE_VALUE && own_error != nullptr)
        ::DuplicateHandle(::GetCurrentProcess(), own_error, ::GetCurrentProcess(), &error_handle, 0,
                          TRUE, DUPLICATE_SAME_ACCESS);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write_end;
    startup.hStdError = error_handle;
    std::string command_line = quoted_argument(executable);
    for (const std::string& argument : arguments) command_line += " " + quoted_argument(argument);

    PROCESS_INFORMATION started{};
    const BOOL created =
        ::CreateProcessA(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
    ::CloseHandle(write_end);
    if (error_handle) ::CloseHandle(error_handle);
    if (!created) {
        ::CloseHandle(read_end);
        return false;
    }
    ::CloseHandle(started.hThread);
    child.process = from_handle(started.hProcess);
    child.output = from_handle(read_end);
    return true;
}

ChildRead read_child(ChildProcess& child, std::string& text, int64_t timeout_ms) {
    if (child.output == -1) return ChildRead::end;
    HANDLE pipe = as_handle(child.output);
    const ULONGLONG deadline =
        ::GetTickCount64() + static_cast<ULONGLONG>(std::max<int64_t>(0, timeout_ms));
    // Anonymous pipes have no waitable read with a timeout: look, then sleep a little.
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return ChildRead::end;
        if (available > 0) {
            char buffer[4096];
            DWORD got = 0;
            const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
            if (!::ReadFile(pipe, buffer, wanted, &got, nullptr) || got == 0) return ChildRead::end;
            text.append(buffer, got);
            return ChildRead::data;
        }
        if (::GetTickCount64() >= deadline) return ChildRead::timeout;
        ::Sleep(10);
    }
}

bool wait_child(ChildProcess& child, int64_t timeout_ms, ChildExit& how) {
    if (child.process == -1) return false;
    const DWORD timeout = static_cast<DWORD>(std::clamp<int64_t>(timeout_ms, 0, 0x7FFFFFFF));
    HANDLE process = as_handle(child.process);
    if (::WaitForSingleObject(process, timeout) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    child.process = -1;
    how.signalled = false;
    how.code = static_cast<int>(code);
    return true;
}

void end_child(ChildProcess& child) {
    if (child.process != -1) {
        HANDLE process = as_handle(child.process);
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
        child.process = -1;
    }
    if (child.output != -1) {
        ::CloseHandle(as_handle(child.output));
        child.output = -1;
    }
}

std::string executable_path() {
    char buffer[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return {};
    return std::string(buffer, length);
}

int64_t take_parent_channel() {
    const int channel = ::_dup(1);
    if (channel < 0) return -1;
    std::fflush(stdout);
    ::_dup2(2, 1);
    ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
    return channel;
}

bool write_channel(int64_t channel, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const unsigned step =
            static_cast<unsigned>(std::min<size_t>(text.size() - written, 1 << 20));
        const int wrote = ::_write(static_cast<int>(channel), text.data() + written, step);
        if (wrote <= 0) return false;
        written += static_cast<size_t>(wrote);
    }
    return true;
}

// TerminateProcess, unlike ExitProcess, does not notify the loaded libraries under the loader lock.
void exit_at_once(int code) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));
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
