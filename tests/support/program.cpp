/*
 * Starts a child process and tracks it in a Program, once over the Win32 API and once over fork
 * and exec. start_program fills in the pid and handle, program_ended waits on the handle with a
 * time limit, and kill_program ends and releases the process. A handle of -1 means nothing is left
 * to release, so a repeated kill_program does nothing, while pid keeps its value. ended_process_id
 * runs these in turn to obtain the id of a finished process.
 */
#include "support/program.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#ifdef _WIN32

namespace {

// One command-line word as the C runtime splits it again: quoted, with backslashes doubled
// before a quote.
std::string quoted(const std::string& word) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote, so a run is held back until the next
        // character is known: one before a quote becomes three, one before a letter stays one.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

}  // namespace

bool start_program(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& dir, const std::string& stderr_path, Program& program) {
    std::string command = quoted(executable);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE error_file = INVALID_HANDLE_VALUE;
    if (!stderr_path.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        error_file = ::CreateFileA((dir + "\\" + stderr_path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (error_file == INVALID_HANDLE_VALUE) return false;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = error_file;
    }
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessA(executable.c_str(), command.data(), nullptr, nullptr,
                                          TRUE, 0, nullptr, dir.c_str(), &startup, &process);
    // The child has its own inherited copy, so the parent's is closed whether or not the start
    // succeeded.
    if (error_file != INVALID_HANDLE_VALUE) ::CloseHandle(error_file);
    if (!started) return false;
    ::CloseHandle(process.hThread);
    program.pid = static_cast<int>(process.dwProcessId);
    program.handle = reinterpret_cast<int64_t>(process.hProcess);
    return true;
}

bool program_ended(Program& program, int timeout_ms, int& status) {
    HANDLE process = reinterpret_cast<HANDLE>(program.handle);
    if (::WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    status = static_cast<int>(code);
    return true;
}

void kill_program(Program& program) {
    if (program.handle == -1) return;
    HANDLE process = reinterpret_cast<HANDLE>(program.handle);
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10000);
    ::CloseHandle(process);
    program.handle = -1;
}

#else

bool start_program(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& dir, const std::string& stderr_path, Program& program) {
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), executable);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The argument array is built before the fork, since the child of a process with threads may
    // make only async-signal-safe calls until exec.
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The directory changes first, so a relative stderr_path or executable is taken from dir.
        // A failed chdir or exec shows as exit status 127 through program_ended.
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        if (!stderr_path.empty()) {
            int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    program.pid = pid;
    program.handle = pid;
    return true;
}

bool program_ended(Program& program, int timeout_ms, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait_status = 0;
        if (::waitpid(static_cast<pid_t>(program.handle), &wait_status, WNOHANG) ==
            program.handle) {
            status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
            // waitpid has collected the child and its pid may be reused, so the handle is cleared
            // to keep kill_program from signalling another process.
            program.handle = -1;
            return true;
        }
        // Checked after the poll, so a timeout of 0 still asks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void kill_program(Program& program) {
    if (program.handle == -1) return;
    ::kill(static_cast<pid_t>(program.handle), SIGKILL);
    ::waitpid(static_cast<pid_t>(program.handle), nullptr, 0);
    program.handle = -1;
}

#endif

int ended_process_id() {
    Program program;
    // The program refuses a port out of range and ends at once.
    if (!start_program(SONDREL_BINARY, {"-p", "-1"}, ".", "", program)) return 0;
    int status = 0;
    if (!program_ended(program, 20000, status)) kill_program(program);
    // Closes the process handle on Windows after a normal end; on POSIX, or after the kill above,
    // the handle is already -1.
    kill_program(program);
    return program.pid;
}
