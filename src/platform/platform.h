// The only door to the operating system: everything above this header is OS-free.
// One implementation per OS: posix.cpp (Linux) and win32.cpp (Windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// Socket library start-up (WSAStartup 2.0 on Windows, nothing on POSIX); result ignored.
void start_sockets();

// Which file the C runtime's standard error writes to, as a text that two opens of the same file
// share ("device:inode" on POSIX, "volume:file index" on Windows); empty when it writes to no
// file: none given (a task of the Windows client, before the BOINC runtime opens stderr.txt), a
// console, a pipe.
std::string standard_error_file();

// System clock in whole seconds since 1970-01-01 UTC.
int64_t clock_seconds();
void sleep_ms(int64_t milliseconds);

// Current working directory; empty when it cannot be read.
std::string current_dir();

// Size of an existing file without reading it. False when it cannot be opened or sized.
bool file_size(const std::string& path, double& size);
bool path_exists(const std::string& path);
// Total size of the regular files under a directory, subdirectories included and symbolic links
// left out, summed as the BOINC library's dir_size sums them, on file systems whose directory
// entries carry no type as well. A subdirectory that cannot be opened adds nothing, as there.
// False, with size 0, when the directory cannot be opened or cannot be measured whole: deeper
// than directory_depth_limit levels, or out of descriptors. Memory and open directories stay
// within that limit whatever the tree holds.
bool directory_size(const std::string& path, double& size);
// Levels a measured tree may have, the directory itself counting as one; far beyond what any
// application gives its slot.
constexpr size_t directory_depth_limit = 128;
// Test seam: when set, directory entries are read as if the file system gave no type for them.
inline bool directory_entry_types_unknown = false;

// Files the program must never lose or leave torn. Each returns 0 or the system's error number
// (an errno value on every system).
// Writes `text` as the whole content of the file at `path`, created or emptied first, and flushes
// it to disk before closing it.
int write_file_durably(const std::string& path, const std::string& text);
// Puts `from` in the place of `to` in one step, replacing a file there, and flushes the change to
// disk (POSIX rename, then the directory; Windows MoveFileExA, write-through). A directory in the
// way is an error, never a destination.
int replace_file(const std::string& from, const std::string& to);
int remove_file(const std::string& path);
// Gives `to` the permission bits and group of `from` (and its owner, where the process may
// change it), before `to` takes the place of `from`. Returns 0 or the errno value.
int copy_file_access(const std::string& from, const std::string& to);
// How long replace_file keeps trying while another process holds `to` open without letting it
// be replaced (Windows only: a reader of the shared cache, a virus scanner), as BOINC's own
// rename does there.
inline int64_t replace_retry_ms = 5000;
// Opens an existing file for reading, in binary, as it was written, and lets other processes
// replace or remove it meanwhile (Windows: FILE_SHARE_DELETE). Null when it cannot be opened;
// `error` is then the system's error number, ENOENT when nothing is there (the file or a
// directory on its path missing).
std::FILE* open_for_reading(const std::string& path, int& error);
// The whole content of a regular file, opened without waiting (a FIFO or a device in its place
// is refused at once, never waited on). False when it cannot be opened or read, or is not a
// regular file; `error` is then the system's error number (EINVAL for another kind of file).
bool read_regular_file(const std::string& path, std::string& text, int& error);
// Cuts the file at `path` to its first `length` bytes.
int truncate_file(const std::string& path, uint64_t length);
// Appends bytes to an unbuffered stream; returns how many reached the file.
size_t write_stream(std::FILE* stream, const char* data, size_t size);

// Test seam: when set, called before (done false) and after (done true) each file operation
// above that changes a file: "create", "write", "sync", "rename", "sync directory", "remove",
// "truncate". Before a write, its result is the number of bytes the write may pass.
using FileOperationHook = size_t (*)(const char* operation, const std::string& path, size_t size,
                                     bool done);
inline FileOperationHook file_operation_hook = nullptr;

// An advisory lock on a file, which the system drops when its holder ends, however it ends.
enum class FileLock { taken, held, failed };
// Takes the lock on the file at `path` (created when missing) without waiting: `taken` (its
// handle in `handle`), `held` while another process holds it, `failed` when the file or the
// file system allows no lock. `text` becomes the file's whole content only in a file the lock
// created or one that holds no more than such a text; a symbolic link is never followed, and
// on POSIX a file that cannot be written, or a directory, is locked all the same.
FileLock lock_file(const std::string& path, const std::string& text, int64_t& handle);
// Releases a lock taken by lock_file; the handle becomes -1.
void unlock_file(int64_t& handle);
// The content of a small file, as far as it can be read; empty when it cannot be.
std::string read_small_file(const std::string& path);

int process_id();
// The machine's host name; empty when it cannot be had.
std::string host_name();
// Whether a process with this id is running (one of another user counts as running).
bool process_running(int pid);

// High-resolution performance counter. perf_frequency returns false when there is none.
// On Linux the counter is a monotonic clock counted in 100 ns units.
bool perf_frequency(uint64_t& counts_per_second);
uint64_t perf_counter();
// Processor time-stamp counter; false where the processor has none readable.
bool read_tsc(uint64_t& value);

// Number of processors the operating system reports.
int processor_count();

// Display adapters in enumeration order (Windows: EnumDisplayDevicesA; Linux: the PCI display
// controllers of sysfs, in bus order). `root` is the sysfs root, so tests can use a fixture tree.
struct DisplayAdapter {
    std::string device_id;      // e.g. PCI\VEN_10DE&DEV_1B80&SUBSYS_85AA1043&REV_A1
    std::string device_string;  // the adapter's name
};
std::vector<DisplayAdapter> display_adapters(const std::string& root = "/sys");
// Linux: the same with the PCI ID library (libpci) loaded from `pci_library`; without it each
// adapter is still listed, named by its numeric ids ("Device 10de:1b80").
std::vector<DisplayAdapter> display_adapters(const std::string& root, const char* pci_library);

// Run-time library loading. load_library returns null when the library cannot be loaded.
// A fault in the library's initialisation reaches the caller as a fault on every system: on
// POSIX it is raised inside the loader; the Windows loader contains it and fails the load
// (ERROR_DLL_INIT_FAILED), and load_library raises it again, for run_guarded to contain.
void* load_library(const char* name);
void* find_symbol(void* library, const char* name);

// Runs fn(context) and contains a fault raised inside it (invalid memory access, bus error,
// illegal instruction, arithmetic fault) or a C++ exception escaping it.
// Returns true when fn completed, false when it was abandoned.
bool run_guarded(void (*fn)(void*), void* context);

// Child processes, for work that must not be able to hang or end the program. The child's
// standard output is a pipe that the parent reads; standard input and error are inherited.
// The child and whatever it starts form a group of their own (a process group on POSIX, a job
// object on Windows) that end_child ends as a whole.
struct ChildProcess {
    int64_t process = -1;  // process id (POSIX) or process handle (Windows)
    int64_t output = -1;   // read end of the pipe from the child's standard output
    int64_t group = -1;    // process group id (POSIX) or job object handle (Windows)
};
// False when the child cannot be started (no such executable, no pipe, no process).
bool start_child(const std::string& executable, const std::vector<std::string>& arguments,
                 ChildProcess& child);
enum class ChildRead { data, end, timeout };
// Appends what the child wrote, waiting at most timeout_ms for something to arrive; `end` once
// the child's output is closed. A signal arriving meanwhile also gives `timeout`.
ChildRead read_child(ChildProcess& child, std::string& text, int64_t timeout_ms);
// How a child ended. On Windows an end that POSIX would give as a signal is told as that signal:
// abort() (see mark_child_aborts), and the exceptions that match SIGSEGV, SIGILL and SIGFPE.
struct ChildExit {
    bool signalled = false;  // ended by a signal
    int code = 0;            // the signal number, or the exit code
};
// Waits at most timeout_ms for the child to end; false while it still runs.
bool wait_child(ChildProcess& child, int64_t timeout_ms, ChildExit& how);
// Kills the child's whole group, collects the child and releases its handles. A child that the
// kill cannot end at once (stuck in a driver call) is not waited for beyond a short bound: it is
// left behind and collected by a later start_child or end_child.
void end_child(ChildProcess& child);
// In a child: makes abort() end the process in a way its parent reads as SIGABRT on every
// system (Windows' C runtime would otherwise exit with code 3, as exit(3) does).
void mark_child_aborts();

// A path that starts the running program's executable file again; empty when unknown.
std::string executable_path();

// In a child: takes the standard output over as the channel to the parent, and points standard
// output at standard error from then on, so that what a library prints cannot mix with it.
// Returns -1 when there is no standard output to take.
int64_t take_parent_channel();
bool write_channel(int64_t channel, const std::string& text);
// Ends the process at once, without exit handlers or library unloading, which could block on
// a lock that a faulting library left held.
[[noreturn]] void exit_at_once(int code);

// Milliseconds of a clock that only goes forward, for deadlines that a system clock set back
// or forward cannot stretch or cut.
int64_t monotonic_ms();

// The socket operations below wait with a deadline on monotonic_ms(). A signal arriving
// meanwhile (the BOINC API raises one ten times a second) neither fails nor shortens them.

// A TCP connection to 127.0.0.1:port, made within `timeout_ms`. Returns the socket
// descriptor, or -1 when the connection is refused, fails or takes longer.
int connect_loopback(int port, int timeout_ms);
// Sends every byte before the deadline; false when the peer fails or the deadline passes.
bool send_all(int socket, const char* data, size_t size, int64_t deadline_ms);
// Waits for bytes until the deadline and receives up to `size` of them: their count, 0 when
// the peer has closed the connection, -1 on an error or when the deadline passed with nothing
// to read. Bytes already there are taken even when the deadline has passed.
long receive_some(int socket, char* buffer, size_t size, int64_t deadline_ms);
void close_socket(int socket);

}  // namespace platform
