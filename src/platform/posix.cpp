// POSIX (Linux) implementation of the platform layer.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "platform/platform.h"

extern char** environ;

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

extern "C" {
#include <pci/pci.h>
}

namespace platform {

void start_sockets() {}

std::string standard_error_file() {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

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

namespace {

size_t before(const char* operation, const std::string& path, size_t size = 0) {
    return file_operation_hook ? file_operation_hook(operation, path, size, false) : size;
}

void after(const char* operation, const std::string& path) {
    if (file_operation_hook) file_operation_hook(operation, path, 0, true);
}

// Writes the whole text, going on after short writes; errno of the failure, else 0.
int write_all(int fd, const std::string& path, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const size_t allowed = before("write", path, text.size() - done);
        const ssize_t n = allowed == 0 ? -1 : ::write(fd, text.data() + done, allowed);
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? (allowed == 0 ? ENOSPC : errno) : 0;
        after("write", path);
        if (n < 0) return error;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// One directory of the walk, held open while its subdirectories are measured, with the batch
// of entries read from it and not yet looked at, and the sum of what it holds so far.
class OpenDirectory {
  public:
    explicit OpenDirectory(int descriptor) : descriptor_(descriptor) {}
    ~OpenDirectory() {
#ifdef __linux__
        ::close(descriptor_);
#else
        if (stream_) ::closedir(stream_); else ::close(descriptor_);
#endif
    }
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

    int descriptor() const { return descriptor_; }

    // The next entry; false at the end of the directory or when it can no longer be read.
    bool next(const char*& name, unsigned char& type) {
#ifdef __linux__
        if (offset_ >= length_) {
            const ssize_t length = ::getdents64(descriptor_, batch_, sizeof batch_);
            if (length <= 0) return false;
            length_ = static_cast<size_t>(length);
            offset_ = 0;
        }
        const auto* entry = reinterpret_cast<const dirent64*>(batch_ + offset_);
        offset_ += entry->d_reclen;
#else
        if (!stream_ && !(stream_ = ::fdopendir(descriptor_))) return false;
        const dirent* entry = ::readdir(stream_);
        if (!entry) return false;
#endif
        name = entry->d_name;
        type = directory_entry_types_unknown ? static_cast<unsigned char>(DT_UNKNOWN) : entry->d_type;
        return true;
    }

    double total = 0.0;

  private:
    int descriptor_;
#ifdef __linux__
    // Entries straight from the kernel: every executing task's slot is measured each cycle.
    alignas(dirent64) char batch_[4096];
    size_t offset_ = 0;
    size_t length_ = 0;
#else
    DIR* stream_ = nullptr;
#endif
};

}  // namespace

// Depth first, with the open directories on a stack of their own rather than on the call stack,
// so that no depth an application gives its slot can exhaust either. Subdirectories and files
// that cannot be opened or asked for their size add nothing, as in the library's dir_size.
bool directory_size(const std::string& path, double& size) {
    size = 0.0;
    const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return false;
    std::vector<std::unique_ptr<OpenDirectory>> open;
    open.push_back(std::make_unique<OpenDirectory>(top));
    while (!open.empty()) {
        OpenDirectory& directory = *open.back();
        const char* name;
        unsigned char type;
        if (!directory.next(name, type)) {
            const double total = directory.total;
            open.pop_back();
            if (open.empty()) {
                size = total;
            } else {
                open.back()->total += total;
            }
            continue;
        }
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        // Without a type in the entry (file systems that store none), one status call tells.
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(directory.descriptor(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                directory.total += static_cast<double>(st.st_size);
                continue;
            }
            if (!S_ISDIR(st.st_mode)) continue;
        } else if (type != DT_DIR) {
            continue;
        }
        const int inner = ::openat(directory.descriptor(), name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
            // Out of descriptors or memory: the rest of the tree would go uncounted.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return false;
            continue;
        }
        if (open.size() >= directory_depth_limit) {
            ::close(inner);
            return false;
        }
        open.push_back(std::make_unique<OpenDirectory>(inner));
    }
    return true;
}

int write_file_durably(const std::string& path, const std::string& text) {
    before("create", path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int open_error = errno;
    after("create", path);
    if (fd < 0) return open_error;
    int error = write_all(fd, path, text);
    if (error == 0) {
        before("sync", path);
        if (::fsync(fd) != 0) error = errno;
        after("sync", path);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

int copy_file_access(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return errno;
    // The owner can only be given by a privileged process; the group by its owner when it is
    // one of the owner's groups.
    const uid_t owner = st.st_uid == ::geteuid() ? static_cast<uid_t>(-1) : st.st_uid;
    if (::chown(to.c_str(), owner, st.st_gid) != 0) return errno;
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return errno;
    return 0;
}

int replace_file(const std::string& from, const std::string& to) {
    before("rename", to);
    const int result = ::rename(from.c_str(), to.c_str());
    const int error = errno;
    after("rename", to);
    if (result != 0) return error;
    // The rename itself lives in the directory: without this a power cut may undo it.
    // Some file systems cannot flush a directory; the file is in place all the same.
    const std::string directory = directory_of(to);
    before("sync directory", directory);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    after("sync directory", directory);
    return 0;
}

std::FILE* open_for_reading(const std::string& path, int& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    error = file ? 0 : errno == ENOTDIR ? ENOENT : errno;
    // A directory opens, and fails only at the first read: refused here, as on Windows.
    struct stat st;
    if (file && ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        error = EISDIR;
        return nullptr;
    }
    return file;
}

bool read_regular_file(const std::string& path, std::string& text, int& error) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ENOTDIR ? ENOENT : errno;
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = EINVAL;
        ::close(fd);
        return false;
    }
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    error = 0;
    return true;
}

int remove_file(const std::string& path) {
    before("remove", path);
    const int result = ::unlink(path.c_str());
    const int error = errno;
    after("remove", path);
    return result == 0 ? 0 : error;
}

int truncate_file(const std::string& path, uint64_t length) {
    before("truncate", path);
    const int result = ::truncate(path.c_str(), static_cast<off_t>(length));
    const int error = errno;
    after("truncate", path);
    return result == 0 ? 0 : error;
}

size_t write_stream(std::FILE* stream, const char* data, size_t size) {
    static const std::string stream_name = "stream";
    const size_t allowed = before("write", stream_name, size);
    const size_t written = allowed == 0 ? 0 : std::fwrite(data, 1, allowed, stream);
    after("write", stream_name);
    return written;
}

// Whether a lock file found in place holds no more than a task's name, as this program writes
// it: a regular file of one link, short, without a line feed. Anything else (the cache or
// another file under that name) is never emptied.
bool holds_only_a_name(int fd, const struct stat& st) {
    constexpr off_t name_limit = 1024;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > name_limit) return false;
    char text[name_limit];
    ssize_t got;
    while ((got = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
    }
    return got >= 0 && std::memchr(text, '\n', static_cast<size_t>(got)) == nullptr;
}

// flock rather than fcntl locks: these belong to the open file, so no other open and close of
// the same file in this process (a library, a test) can drop them unnoticed. The file is never
// opened through a symbolic link, nor waited on (a FIFO in its place); a file that cannot be
// opened for writing (another user's, a read-only file system) or a directory is locked
// through a read-only descriptor, which flock allows.
FileLock lock_file(const std::string& path, const std::string& text, int64_t& handle) {
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_RDWR | flags);
        if (fd < 0 && (errno == EISDIR || errno == EACCES || errno == EPERM || errno == EROFS ||
                       errno == ETXTBSY)) {
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | flags);
        }
    }
    if (fd < 0) return FileLock::failed;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        return FileLock::failed;
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? FileLock::held : FileLock::failed;
    }
    if (writable && (created || holds_only_a_name(fd, st)) && ::ftruncate(fd, 0) == 0) {
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t step = ::pwrite(fd, text.data() + written, text.size() - written,
                                          static_cast<off_t>(written));
            if (step < 0 && errno == EINTR) continue;
            if (step <= 0) break;
            written += static_cast<size_t>(step);
        }
    }
    handle = fd;
    return FileLock::taken;
}

void unlock_file(int64_t& handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));  // closing drops the lock
    handle = -1;
}

std::string read_small_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > 64 * 1024) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

int process_id() { return static_cast<int>(::getpid()); }

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool process_running(int pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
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
    return static_cast<uint64_t>(ts.tv_sec) * 10'000'000u +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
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

namespace {

// One hexadecimal number of a sysfs attribute file ("0x10de\n"); false when it cannot be read.
bool read_sysfs_hex(const std::string& path, unsigned& value) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    const bool read = std::fscanf(file, "%x", &value) == 1;
    std::fclose(file);
    return read;
}

// The GNU form of the attribute, which clang (unlike [[noreturn]]) counts as part of the type
// that libpci's error hook has.
__attribute__((noreturn)) void pci_library_error(char*, ...) { std::abort(); }
void pci_library_quiet(char*, ...) {}

// The PCI ID database through libpci, which is loaded at run time on the first lookup (so a host
// without it still runs) and released with the object. Only libpci's stable interface of the
// 3.x series is used: pci_alloc, pci_lookup_name, pci_cleanup and the three message hooks.
class PciNames {
  public:
    explicit PciNames(const char* library_name) : library_name_(library_name) {}
    ~PciNames() {
        if (access_) cleanup_(access_);
        if (library_) ::dlclose(library_);
    }
    PciNames(const PciNames&) = delete;
    PciNames& operator=(const PciNames&) = delete;

    // The adapter's name; libpci itself falls back to the numeric ids ("Device 10de:1b80", or
    // the vendor's name and "Device 1b80") when the database knows no name. Without libpci the
    // numeric form is written here, as libpci writes it for a vendor it does not know.
    std::string device_text(unsigned vendor, unsigned device) {
        if (!tried_) open();
        if (access_) {
            char buffer[256];
            // udev's hardware database is left out so that the text depends only on pci.ids.
            const char* name = lookup_name_(
                access_, buffer, sizeof buffer,
                PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_HWDB, vendor, device);
            if (name) return name;
        }
        char numeric[32];
        std::snprintf(numeric, sizeof numeric, "Device %04x:%04x", vendor & 0xffff,
                      device & 0xffff);
        return numeric;
    }

  private:
    void open() {
        tried_ = true;
        library_ = ::dlopen(library_name_, RTLD_NOW | RTLD_LOCAL);
        if (!library_) return;
        auto alloc = reinterpret_cast<decltype(&pci_alloc)>(::dlsym(library_, "pci_alloc"));
        cleanup_ = reinterpret_cast<decltype(&pci_cleanup)>(::dlsym(library_, "pci_cleanup"));
        lookup_name_ =
            reinterpret_cast<decltype(&pci_lookup_name)>(::dlsym(library_, "pci_lookup_name"));
        if (!alloc || !cleanup_ || !lookup_name_) return;
        access_ = alloc();
        if (!access_) return;
        access_->error = pci_library_error;
        access_->warning = pci_library_quiet;
        access_->debug = pci_library_quiet;
    }

    const char* library_name_;
    bool tried_ = false;
    void* library_ = nullptr;
    decltype(&pci_cleanup) cleanup_ = nullptr;
    decltype(&pci_lookup_name) lookup_name_ = nullptr;
    struct pci_access* access_ = nullptr;
};

}  // namespace

std::vector<DisplayAdapter> display_adapters(const std::string& root) {
    return display_adapters(root, "libpci.so.3");
}

std::vector<DisplayAdapter> display_adapters(const std::string& root, const char* pci_library) {
    constexpr unsigned display_controller_class = 0x03;
    // Device directories are named domain:bus:device.function with fixed-width hexadecimal
    // fields, so their sorted names are the bus order.
    std::set<std::string> devices;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(root + "/bus/pci/devices", error), end;
         !error && entry != end; entry.increment(error))
        devices.insert(entry->path().string());

    std::vector<DisplayAdapter> adapters;
    PciNames names(pci_library);
    for (const std::string& device_dir : devices) {
        unsigned pci_class = 0;
        if (!read_sysfs_hex(device_dir + "/class", pci_class)) continue;
        if ((pci_class >> 16) != display_controller_class) continue;
        unsigned vendor = 0, device = 0, subsystem_vendor = 0, subsystem_device = 0, revision = 0;
        if (!read_sysfs_hex(device_dir + "/vendor", vendor) ||
            !read_sysfs_hex(device_dir + "/device", device)) {
            adapters.push_back(DisplayAdapter{});  // an adapter without a readable id
            continue;
        }
        read_sysfs_hex(device_dir + "/subsystem_vendor", subsystem_vendor);
        read_sysfs_hex(device_dir + "/subsystem_device", subsystem_device);
        read_sysfs_hex(device_dir + "/revision", revision);

        // The Windows form of the id: SUBSYS_ holds the subsystem device, then its vendor.
        char device_id[64];
        std::snprintf(device_id, sizeof device_id,
                      "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", vendor & 0xffff,
                      device & 0xffff, subsystem_device & 0xffff, subsystem_vendor & 0xffff,
                      revision & 0xff);
        adapters.push_back(DisplayAdapter{device_id, names.device_text(vendor, device)});
    }
    return adapters;
}

void* load_library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* find_symbol(void* library, const char* name) {
    return library ? ::dlsym(library, name) : nullptr;
}

namespace {

// The innermost active guard of this thread; the fault handler jumps back to it.
thread_local sigjmp_buf* active_guard = nullptr;

constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t guarded_signal_count = sizeof guarded_signals / sizeof guarded_signals[0];

void guard_fault_handler(int signal_number) {
    if (active_guard) siglongjmp(*active_guard, signal_number);
    // A fault outside any guard (another thread): die of it as without the guard.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

bool run_guarded(void (*fn)(void*), void* context) {
    // The handler runs on its own stack so that a stack overflow or a smashed stack pointer
    // inside the library can still be caught.
    const size_t stack_size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
    std::unique_ptr<char[]> stack(new char[stack_size]);
    stack_t guard_stack{};
    guard_stack.ss_sp = stack.get();
    guard_stack.ss_size = stack_size;
    stack_t previous_stack{};
    // Fails only when already running on the alternate stack; the current one then serves.
    const bool stack_installed = ::sigaltstack(&guard_stack, &previous_stack) == 0;

    struct sigaction action {};
    action.sa_handler = guard_fault_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    struct sigaction previous_actions[guarded_signal_count];
    for (size_t i = 0; i < guarded_signal_count; ++i)
        ::sigaction(guarded_signals[i], &action, &previous_actions[i]);

    sigjmp_buf jump;
    sigjmp_buf* const outer_guard = active_guard;
    volatile bool completed = false;
    // The signal mask is saved so the jump back unblocks the signal being handled.
    if (sigsetjmp(jump, 1) == 0) {
        active_guard = &jump;
        try {
            fn(context);
            completed = true;
        } catch (...) {
        }
    }
    active_guard = outer_guard;

    for (size_t i = 0; i < guarded_signal_count; ++i)
        ::sigaction(guarded_signals[i], &previous_actions[i], nullptr);
    if (stack_installed) ::sigaltstack(&previous_stack, nullptr);
    return completed;
}

namespace {

void close_descriptor(int64_t& descriptor) {
    if (descriptor >= 0) ::close(static_cast<int>(descriptor));
    descriptor = -1;
}

// Children that a kill could not end at once, collected as soon as they have ended.
std::vector<pid_t> children_left_behind;

void collect_children_left_behind() {
    std::erase_if(children_left_behind, [](pid_t pid) {
        const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
        return ended == pid || (ended < 0 && errno == ECHILD);
    });
}

// How long end_child waits for a killed child before leaving it behind.
constexpr int64_t killed_child_wait_ms = 1000;

}  // namespace

bool start_child(const std::string& executable, const std::vector<std::string>& arguments,
                 ChildProcess& child) {
    collect_children_left_behind();
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The journal, the cache and the client's socket stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // The child starts with default signal handling and nothing blocked, whatever the BOINC
    // runtime set up in this process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // A process group of its own, which end_child kills whole: what a vendor library forks
    // (and which may hold the report pipe open) goes with the child.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (error != 0) {
        ::close(pipe_ends[0]);
        return false;
    }
    child.process = pid;
    child.output = pipe_ends[0];
    child.group = pid;
    return true;
}

ChildRead read_child(ChildProcess& child, std::string& text, int64_t timeout_ms) {
    if (child.output < 0) return ChildRead::end;
    struct pollfd ready {};
    ready.fd = static_cast<int>(child.output);
    ready.events = POLLIN;
    const int timeout = static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, INT_MAX));
    const int polled = ::poll(&ready, 1, timeout);
    if (polled == 0 || (polled < 0 && errno == EINTR)) return ChildRead::timeout;
    if (polled < 0) return ChildRead::end;
    char buffer[4096];
    const ssize_t got = ::read(static_cast<int>(child.output), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return ChildRead::timeout;
    if (got <= 0) return ChildRead::end;
    text.append(buffer, static_cast<size_t>(got));
    return ChildRead::data;
}

bool wait_child(ChildProcess& child, int64_t timeout_ms, ChildExit& how) {
    if (child.process <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(static_cast<pid_t>(child.process), &status, WNOHANG);
        if (ended == static_cast<pid_t>(child.process)) {
            child.process = -1;
            how.signalled = WIFSIGNALED(status);
            how.code = how.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
            return true;
        }
        if (ended < 0 && errno != EINTR) {
            child.process = -1;  // not our child any more: nothing left to wait for
            how = ChildExit{};
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void end_child(ChildProcess& child) {
    // The group outlives a child already collected when what it started still runs.
    if (child.group > 0) ::kill(-static_cast<pid_t>(child.group), SIGKILL);
    if (child.process > 0) {
        ::kill(static_cast<pid_t>(child.process), SIGKILL);
        ChildExit ignored;
        if (!wait_child(child, killed_child_wait_ms, ignored))
            children_left_behind.push_back(static_cast<pid_t>(child.process));
        child.process = -1;
    }
    child.group = -1;
    close_descriptor(child.output);
    collect_children_left_behind();
}

void mark_child_aborts() {}  // abort() ends the process by SIGABRT already

// The kernel's link to the running executable still starts it when its file has been replaced
// or removed meanwhile (a new application version), which its resolved path would not.
std::string executable_path() {
    constexpr char own_executable[] = "/proc/self/exe";
    return ::access(own_executable, X_OK) == 0 ? own_executable : "";
}

int64_t take_parent_channel() {
    const int channel = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (channel < 0) return -1;
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return channel;
}

bool write_channel(int64_t channel, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t step =
            ::write(static_cast<int>(channel), text.data() + written, text.size() - written);
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) return false;
        written += static_cast<size_t>(step);
    }
    return true;
}

void exit_at_once(int code) { ::_exit(code); }

int64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

namespace {

// Waits until the socket is ready for `events` or the deadline passes; a signal only makes it
// wait again for what is left. After the deadline it still looks once, without waiting.
bool wait_ready(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        const int64_t left = std::max<int64_t>(deadline_ms - monotonic_ms(), 0);
        struct pollfd entry {
            fd, events, 0
        };
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && left == 0) return false;
    }
}

}  // namespace

int connect_loopback(int port, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking, so that a client whose backlog is full cannot hold the connection for the
    // kernel's SYN retries (over two minutes).
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        int error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            socklen_t length = sizeof error;
            if (!wait_ready(fd, POLLOUT, deadline) ||
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = ETIMEDOUT;
        }
        if (error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool send_all(int socket, const char* data, size_t size, int64_t deadline_ms) {
    size_t sent = 0;
    while (sent < size) {
        if (!wait_ready(socket, POLLOUT, deadline_ms)) return false;
        const ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

long receive_some(int socket, char* buffer, size_t size, int64_t deadline_ms) {
    for (;;) {
        if (!wait_ready(socket, POLLIN, deadline_ms)) return -1;
        const ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (monotonic_ms() >= deadline_ms) return -1;
    }
}

void close_socket(int socket) {
    if (socket >= 0) ::close(socket);
}

}  // namespace platform
