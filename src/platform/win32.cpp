// Windows implementation of the platform layer.
// Lean windows.h leaves out the old winsock.h, which would clash with winsock2.h.
#define WIN32_LEAN_AND_MEAN
#include <direct.h>
#include <fcntl.h>
#include <intrin.h>
#include <io.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {

void start_sockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data);
}

std::string standard_error_file() {
    const int descriptor = _fileno(stderr);
    if (descriptor < 0) return "";
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return "";
    if (::GetFileType(handle) != FILE_TYPE_DISK) return "";
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) return "";
    const uint64_t index =
        (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return std::to_string(information.dwVolumeSerialNumber) + ":" + std::to_string(index);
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

namespace {

// The path in the form that lets the wide API go past MAX_PATH: absolute, with backslashes,
// behind "\\?\" ("\\?\UNC\" for a share); names come in the ANSI code page, as the BOINC
// client writes them. Empty when the path cannot be converted.
std::wstring long_path_of(const std::string& path) {
    const int count = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (count <= 0) return {};
    std::wstring wide(static_cast<size_t>(count), L'\0');
    if (::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), count) != count) return {};
    wide.resize(static_cast<size_t>(count) - 1);
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) return {};
    std::wstring full(length, L'\0');
    length = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return {};
    full.resize(length);
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device path stays as it is
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// "DIR\*", without a second backslash after a root such as "C:\".
std::wstring every_entry_of(const std::wstring& dir) {
    return dir + (!dir.empty() && dir.back() == L'\\' ? L"*" : L"\\*");
}

}  // namespace

// As the BOINC library counts on Windows: the sizes the directory listing gives, every
// subdirectory but "." and ".." counted in turn. The open listings are kept on a stack of their
// own, so that no depth can exhaust the call stack. The wide API with long paths reaches entries
// past MAX_PATH and names outside the ANSI code page, which the ANSI API cannot open.
bool directory_size(const std::string& path, double& size) {
    size = 0.0;
    struct Listing {
        HANDLE find;
        std::wstring path;
        double total;
    };
    const std::wstring top = long_path_of(path);
    if (top.empty()) return false;
    std::vector<Listing> open;
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(every_entry_of(top).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    open.push_back({find, top, 0.0});
    bool entry_unread = true;  // the first entry of the newest listing comes with it
    while (!open.empty()) {
        Listing& listing = open.back();
        if (!entry_unread && !::FindNextFileW(listing.find, &entry)) {
            ::FindClose(listing.find);
            const double total = listing.total;
            open.pop_back();
            if (open.empty()) {
                size = total;
            } else {
                open.back().total += total;
            }
            continue;
        }
        entry_unread = false;
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            listing.total += static_cast<double>(entry.nFileSizeLow +
                                                 (static_cast<uint64_t>(entry.nFileSizeHigh) << 32));
            continue;
        }
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring inner = listing.path;
        if (inner.back() != L'\\') inner += L'\\';
        inner += name;
        HANDLE inner_find = ::FindFirstFileW(every_entry_of(inner).c_str(), &entry);
        if (inner_find == INVALID_HANDLE_VALUE) continue;
        if (open.size() >= directory_depth_limit) {
            ::FindClose(inner_find);
            for (Listing& left : open) ::FindClose(left.find);
            return false;
        }
        open.push_back({inner_find, std::move(inner), 0.0});
        entry_unread = true;
    }
    return true;
}

namespace {

size_t before(const char* operation, const std::string& path, size_t size = 0) {
    return file_operation_hook ? file_operation_hook(operation, path, size, false) : size;
}

void after(const char* operation, const std::string& path) {
    if (file_operation_hook) file_operation_hook(operation, path, 0, true);
}

// The errno value of a Windows error, so that callers show one kind of error text everywhere.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        default:
            return EIO;
    }
}

int last_errno() { return errno_of(::GetLastError()); }

bool is_directory(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A directory in the way reads as EISDIR, as on POSIX, rather than as a denied access.
int errno_for(const std::string& path) {
    const int error = last_errno();
    return error == EACCES && is_directory(path) ? EISDIR : error;
}

}  // namespace

int write_file_durably(const std::string& path, const std::string& text) {
    before("create", path);
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const int open_error = file == INVALID_HANDLE_VALUE ? errno_for(path) : 0;
    after("create", path);
    if (file == INVALID_HANDLE_VALUE) return open_error;
    int error = 0;
    size_t done = 0;
    while (error == 0 && done < text.size()) {
        const size_t remaining = text.size() - done;
        size_t allowed = before("write", path, remaining);
        if (allowed > 0x40000000) allowed = 0x40000000;
        DWORD written = 0;
        if (allowed == 0) {
            error = ENOSPC;
        } else if (!::WriteFile(file, text.data() + done, static_cast<DWORD>(allowed), &written,
                                nullptr)) {
            error = last_errno();
        }
        after("write", path);
        done += written;
    }
    if (error == 0) {
        before("sync", path);
        if (!::FlushFileBuffers(file)) error = last_errno();
        after("sync", path);
    }
    if (!::CloseHandle(file) && error == 0) error = last_errno();
    return error;
}

int copy_file_access(const std::string& from, const std::string& to) {
    // A new file takes the access rules of its directory, as the file it replaces did.
    (void)from;
    (void)to;
    return 0;
}

int replace_file(const std::string& from, const std::string& to) {
    before("rename", to);
    // A file open elsewhere without delete sharing cannot be replaced until it is closed.
    const int64_t deadline = monotonic_ms() + replace_retry_ms;
    int error = 0;
    for (;;) {
        if (::MoveFileExA(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = 0;
            break;
        }
        const DWORD reason = ::GetLastError();
        error = errno_for(to);
        const bool held = reason == ERROR_SHARING_VIOLATION || reason == ERROR_LOCK_VIOLATION ||
                          (reason == ERROR_ACCESS_DENIED && !is_directory(to));
        if (!held || monotonic_ms() >= deadline) break;
        sleep_ms(50);
    }
    after("rename", to);
    return error;
}

std::FILE* open_for_reading(const std::string& path, int& error) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = errno_for(path);
        return nullptr;
    }
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor == -1) {
        error = EMFILE;
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(descriptor, "rb");
    if (!stream) {
        error = errno != 0 ? errno : EMFILE;
        ::_close(descriptor);
        return nullptr;
    }
    error = 0;
    return stream;
}

// Windows has no FIFO at a file path; a device name (NUL, CON) or a directory is refused.
bool read_regular_file(const std::string& path, std::string& text, int& error) {
    text.clear();
    std::FILE* stream = open_for_reading(path, error);
    if (!stream) return false;
    if (::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)))) !=
        FILE_TYPE_DISK) {
        std::fclose(stream);
        error = EINVAL;
        return false;
    }
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
    const bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    error = failed ? EIO : 0;
    return !failed;
}

int remove_file(const std::string& path) {
    before("remove", path);
    const int error = ::DeleteFileA(path.c_str()) ? 0 : last_errno();
    after("remove", path);
    return error;
}

int truncate_file(const std::string& path, uint64_t length) {
    before("truncate", path);
    int error = 0;
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_errno();
    } else {
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(length);
        if (!::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))
            error = last_errno();
        ::CloseHandle(file);
    }
    after("truncate", path);
    return error;
}

size_t write_stream(std::FILE* stream, const char* data, size_t size) {
    static const std::string stream_name = "stream";
    const size_t allowed = before("write", stream_name, size);
    const size_t written = allowed == 0 ? 0 : std::fwrite(data, 1, allowed, stream);
    after("write", stream_name);
    return written;
}

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

std::string host_name() {
    char name[256] = {};
    DWORD size = sizeof name;
    if (!::GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return "";
    return std::string(name, size);
}

bool process_running(int pid) {
    if (pid <= 0) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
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
    // Over all processor groups: GetSystemInfo counts the caller's group only, at most 64.
    const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 && count < INT_MAX ? static_cast<int>(count) : 0;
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

// The status the loader gives a library whose initialisation failed.
constexpr DWORD dll_init_failed_status = 0xC0000142;  // STATUS_DLL_INIT_FAILED

void* load_library(const char* name) {
    HMODULE library = ::LoadLibraryA(name);
    // On POSIX a fault in a library's constructor is raised in the caller; here the loader
    // contains it and fails the load. Raised again, it reaches the caller's guard the same way.
    // Windows reports ERROR_DLL_INIT_FAILED; wine passes on the fault's own status
    // (ERROR_NOACCESS for an access violation).
    const DWORD error = library ? 0 : ::GetLastError();
    if (error == ERROR_DLL_INIT_FAILED || error == ERROR_NOACCESS)
        ::RaiseException(dll_init_failed_status, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return reinterpret_cast<void*>(library);
}

void* find_symbol(void* library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

namespace {

// A C++ exception thrown by code built with GCC is raised under one of libgcc's own codes
// (user-defined bit, "GCC" in the low bytes, the kind of unwind in bits 24-27).
bool is_gcc_exception(DWORD code) { return (code & 0xF0FFFFFFu) == 0x20474343u; }

// What the guarded call returns when the guard contained an exception: this bit and its code.
constexpr uint64_t contained_bit = uint64_t{1} << 32;

}  // namespace

#if defined(_MSC_VER)
// Microsoft's compiler builds the frame handler itself: __except takes only what no frame of the
// guarded call handled.
namespace {
uint64_t guarded_call(void (*fn)(void*), void* context) {
    __try {
        fn(context);
        return 0;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return contained_bit | GetExceptionCode();
    }
}
}  // namespace
#else
// The guarded call is written in assembly because its frame must carry a language handler of its
// own: the system calls that handler only for an exception that no frame of the guarded call
// handled, as __except would, and the frame is gone, with its handler, on every way out.
extern "C" uint64_t sondrel_guarded_call(void (*fn)(void*), void* context);
extern "C" char sondrel_guard_resume[];

extern "C" EXCEPTION_DISPOSITION sondrel_guard_handler(EXCEPTION_RECORD* record,
                                                       void* establisher_frame, CONTEXT*,
                                                       DISPATCHER_CONTEXT* dispatch) {
    // Called again while frames are unwound; nothing to do then.
    if (record->ExceptionFlags & EXCEPTION_UNWIND) return ExceptionContinueSearch;
    // A C++ exception goes on to run_guarded's catch, which frees it and runs destructors.
    if (is_gcc_exception(record->ExceptionCode)) return ExceptionContinueSearch;
    // Unwinds the frames of the guarded call and resumes after the call with the code in rax.
    ::RtlUnwindEx(establisher_frame, sondrel_guard_resume, record,
                  reinterpret_cast<void*>(contained_bit | record->ExceptionCode),
                  dispatch->ContextRecord, dispatch->HistoryTable);
    return ExceptionContinueSearch;
}

// sondrel_guarded_call(fn, context): calls fn(context) and returns 0, or the contained code.
asm(R"(
    .text
    .p2align 4
    .globl sondrel_guarded_call
    .def sondrel_guarded_call; .scl 2; .type 32; .endef
    .seh_proc sondrel_guarded_call
sondrel_guarded_call:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler sondrel_guard_handler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
    .globl sondrel_guard_resume
sondrel_guard_resume:
    addq $40, %rsp
    retq
    .seh_endproc
)");

namespace {
uint64_t guarded_call(void (*fn)(void*), void* context) {
    return sondrel_guarded_call(fn, context);
}
}  // namespace
#endif

namespace {

// Room kept at the end of each guarded thread's stack for raising and unwinding an overflow.
constexpr ULONG stack_guarantee = 64 * 1024;

// Puts a guard page where running into it leaves the thread's guaranteed room below, as
// _resetstkoflw does after an overflow: the overflow used up the old guard page, and without a
// new one the next overflow ends the process. Wine also commits whole stacks up front with the
// guard at the very end, too close to handle anything, so this is done before every call.
void arm_stack_guard() {
    static thread_local bool guarantee_set = false;
    if (!guarantee_set) {
        ULONG guarantee = stack_guarantee;
        ::SetThreadStackGuarantee(&guarantee);
        guarantee_set = true;
    }
    ULONG guarantee = 0;  // 0 reads the current guarantee
    if (!::SetThreadStackGuarantee(&guarantee)) return;
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const uintptr_t page = system.dwPageSize;

    MEMORY_BASIC_INFORMATION stack;
    if (!::VirtualQuery(&stack, &stack, sizeof stack)) return;
    const uintptr_t base = reinterpret_cast<uintptr_t>(stack.AllocationBase);
    const uintptr_t guard = base + page + (guarantee > 2 * page ? guarantee : 2 * page);
    const uintptr_t in_use = reinterpret_cast<uintptr_t>(&stack) & ~(page - 1);
    if (guard + page >= in_use) return;  // the stack is already deeper than that

    // A page not committed yet lies below the system's own guard page, which still serves.
    MEMORY_BASIC_INFORMATION region;
    void* const guard_page = reinterpret_cast<void*>(guard);
    if (!::VirtualQuery(guard_page, &region, sizeof region) || region.State != MEM_COMMIT) return;
    DWORD previous;
    ::VirtualProtect(guard_page, page, PAGE_READWRITE | PAGE_GUARD, &previous);
}

}  // namespace

bool run_guarded(void (*fn)(void*), void* context) {
    arm_stack_guard();
    try {
        return guarded_call(fn, context) == 0;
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

// The lock covers one byte far beyond the file's end, so that the file's text stays readable to
// the processes that wait for it.
FileLock lock_file(const std::string& path, const std::string& text, int64_t& handle) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Opened by a process that shares nothing: held all the same.
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? FileLock::held : FileLock::failed;
    }
    OVERLAPPED region{};
    region.OffsetHigh = 0x7FFFFFFF;
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &region)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? FileLock::held
                                                                          : FileLock::failed;
    }
    LARGE_INTEGER start{};
    if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file)) {
        DWORD written = 0;
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    handle = from_handle(file);
    return FileLock::taken;
}

void unlock_file(int64_t& handle) {
    if (handle != -1) ::CloseHandle(as_handle(handle));  // closing drops the lock
    handle = -1;
}

std::string read_small_file(const std::string& path) {
    std::string text;
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[4096];
    DWORD got = 0;
    while (text.size() <= 64 * 1024 && ::ReadFile(file, buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
        text.append(buffer, got);
    ::CloseHandle(file);
    return text;
}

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
    for (const std::string& argument : arguments) {
        command_line += ' ';
        command_line += quoted_argument(argument);
    }

    // A job object holds the child and whatever it starts, so that end_child ends them all; the
    // child starts suspended until it is in the job, before it can start anything.
    HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    PROCESS_INFORMATION started{};
    const BOOL created =
        ::CreateProcessA(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &started);
    ::CloseHandle(write_end);
    if (error_handle) ::CloseHandle(error_handle);
    if (!created) {
        ::CloseHandle(read_end);
        if (job) ::CloseHandle(job);
        return false;
    }
    if (job && !::AssignProcessToJobObject(job, started.hProcess)) {
        ::CloseHandle(job);  // a job that cannot take it (an older system, nested jobs)
        job = nullptr;
    }
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    child.process = from_handle(started.hProcess);
    child.output = from_handle(read_end);
    child.group = job ? from_handle(job) : -1;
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

namespace {

// The exit code of a child that abort() ended, as mark_child_aborts makes it.
constexpr DWORD aborted_code = 0x40000015;  // STATUS_FATAL_APP_EXIT

// POSIX's signal numbers, which the C runtime here does not share (its SIGABRT is 22).
constexpr int posix_sigill = 4;
constexpr int posix_sigabrt = 6;
constexpr int posix_sigfpe = 8;
constexpr int posix_sigsegv = 11;

// The POSIX signal that an exit code stands for: the status of an exception that ended the
// process, or abort(); 0 for an ordinary exit code.
int signal_of_exit_code(DWORD code) {
    switch (code) {
        case aborted_code:
        // STATUS_STACK_BUFFER_OVERRUN: the fast fail of the newer C runtime's abort().
        case 0xC0000409:
            return posix_sigabrt;
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return posix_sigsegv;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return posix_sigill;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK:
            return posix_sigfpe;
        default:
            return 0;
    }
}

void abort_handler(int) { ::TerminateProcess(::GetCurrentProcess(), aborted_code); }

}  // namespace

void mark_child_aborts() { std::signal(SIGABRT, abort_handler); }

bool wait_child(ChildProcess& child, int64_t timeout_ms, ChildExit& how) {
    if (child.process == -1) return false;
    const DWORD timeout = static_cast<DWORD>(std::clamp<int64_t>(timeout_ms, 0, 0x7FFFFFFF));
    HANDLE process = as_handle(child.process);
    if (::WaitForSingleObject(process, timeout) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    child.process = -1;
    const int signal = signal_of_exit_code(code);
    how.signalled = signal != 0;
    how.code = how.signalled ? signal : static_cast<int>(code);
    return true;
}

void end_child(ChildProcess& child) {
    if (child.group != -1) {
        // Ends every process of the job, the child's own children included.
        ::TerminateJobObject(as_handle(child.group), 1);
        ::CloseHandle(as_handle(child.group));
        child.group = -1;
    }
    if (child.process != -1) {
        HANDLE process = as_handle(child.process);
        ::TerminateProcess(process, 1);
        // A process stuck in a driver call ends once the call returns; it is not waited for
        // beyond this, and the system reclaims it when it ends.
        ::WaitForSingleObject(process, 1000);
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
    // Binary, or the C runtime would write every "\n" of the report as "\r\n".
    ::_setmode(channel, _O_BINARY);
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

int64_t monotonic_ms() { return static_cast<int64_t>(::GetTickCount64()); }

namespace {

// Waits until the socket is ready for `events` or the deadline passes. After the deadline it
// still looks once, without waiting.
bool wait_ready(SOCKET sock, SHORT events, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left < 0) left = 0;
        WSAPOLLFD entry{};
        entry.fd = sock;
        entry.events = events;
        const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(left > INT_MAX ? INT_MAX : left));
        if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready < 0 && ::WSAGetLastError() != WSAEINTR) return false;
        if (ready == 0 && left == 0) return false;
    }
}

}  // namespace

int connect_loopback(int port, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    SOCKET sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) return -1;
    u_long non_blocking = 1;
    ::ioctlsocket(sock, FIONBIO, &non_blocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            int length = sizeof error;
            if (!wait_ready(sock, POLLWRNORM, deadline) ||
                ::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                             &length) != 0)
                error = WSAETIMEDOUT;
        }
        if (error != 0) {
            ::closesocket(sock);
            return -1;
        }
    }
    return static_cast<int>(sock);
}

bool send_all(int socket, const char* data, size_t size, int64_t deadline_ms) {
    const SOCKET sock = static_cast<SOCKET>(socket);
    size_t sent = 0;
    while (sent < size) {
        if (!wait_ready(sock, POLLWRNORM, deadline_ms)) return false;
        const size_t chunk = size - sent > 0x7FFFFFFF ? 0x7FFFFFFF : size - sent;
        const int n = ::send(sock, data + sent, static_cast<int>(chunk), 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

long receive_some(int socket, char* buffer, size_t size, int64_t deadline_ms) {
    const SOCKET sock = static_cast<SOCKET>(socket);
    const int chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    for (;;) {
        if (!wait_ready(sock, POLLRDNORM, deadline_ms)) return -1;
        const int n = ::recv(sock, buffer, chunk, 0);
        if (n >= 0) return n;
        if (::WSAGetLastError() != WSAEWOULDBLOCK || monotonic_ms() >= deadline_ms) return -1;
    }
}

void close_socket(int socket) {
    if (socket >= 0) ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace platform
