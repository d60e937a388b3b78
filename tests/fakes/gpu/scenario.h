// The scenario a fake vendor library acts out, read from its environment variable at each call
// so that one test process can change it between probes.
// Format: entries separated by ";", each "key=value"; a value's fields are separated by ":".
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fake_gpu {

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

inline int to_int(const std::string& text) { return std::atoi(text.c_str()); }

struct Scenario {
    std::vector<std::pair<std::string, std::string>> entries;

    static Scenario from_environment(const char* variable) {
        Scenario scenario;
        const char* text = std::getenv(variable);
        if (!text || !*text) return scenario;
        for (const std::string& entry : split(text, ';')) {
            size_t equals = entry.find('=');
            if (equals == std::string::npos)
                scenario.entries.emplace_back(entry, "");
            else
                scenario.entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
        return scenario;
    }

    bool has(const std::string& key) const {
        for (const auto& entry : entries)
            if (entry.first == key) return true;
        return false;
    }
    std::string text(const std::string& key, const std::string& fallback = "") const {
        for (const auto& entry : entries)
            if (entry.first == key) return entry.second;
        return fallback;
    }
    int number(const std::string& key, int fallback) const {
        return has(key) ? to_int(text(key)) : fallback;
    }
    std::vector<std::vector<std::string>> all(const std::string& key) const {
        std::vector<std::vector<std::string>> values;
        for (const auto& entry : entries)
            if (entry.first == key) values.push_back(split(entry.second, ':'));
        return values;
    }
    // "ordinal:code" of a failure planned for one ordinal; false when none is planned.
    bool failure_at(const std::string& key, int ordinal, int& code) const {
        for (const auto& fields : all(key))
            if (fields.size() == 2 && to_int(fields[0]) == ordinal) {
                code = to_int(fields[1]);
                return true;
            }
        return false;
    }
};

// A real invalid memory access, as a broken driver would make.
inline void crash() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

inline void write_text(const std::string& path, const std::string& text) {
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

#ifdef _WIN32
// The entry point rundll32 calls in the process start_lingering_process starts: it waits the
// given number of seconds. Defined here, not inline, so that the library exports it: each fake
// library is one source file.
extern "C" void CALLBACK fake_gpu_linger(HWND, HINSTANCE, LPSTR seconds, int) {
    ::Sleep(static_cast<DWORD>(std::atoi(seconds)) * 1000);
}

// Starts rundll32 on this library's fake_gpu_linger for ten minutes, inheriting every
// inheritable handle (the report pipe too), as a driver's helper process would; its process id,
// or 0 when it could not start.
inline unsigned long start_lingering_process() {
    HMODULE self = nullptr;
    char library[MAX_PATH];
    char system[MAX_PATH];
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&fake_gpu_linger), &self))
        return 0;
    const DWORD library_length = ::GetModuleFileNameA(self, library, MAX_PATH);
    const UINT system_length = ::GetSystemDirectoryA(system, MAX_PATH);
    if (library_length == 0 || library_length >= MAX_PATH || system_length == 0 ||
        system_length >= MAX_PATH)
        return 0;
    const std::string program = std::string(system) + "\\rundll32.exe";
    std::string command = "\"" + program + "\" \"" + library + "\",fake_gpu_linger 600";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, &started))
        return 0;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return started.dwProcessId;
}
#endif

// What a broken driver does inside one entry point, planned in the scenario by the entry
// point's name: "hang=<entry point>" never returns, "abort=<entry point>" calls abort(),
// "exit=<entry point>" ends the process with code 3.
// "fork_abort=<entry point>:<file>" starts a process that keeps the report pipe open and
// writes its pid to <file>, then calls abort(): on POSIX a fork that sleeps a minute with every
// descriptor, on Windows rundll32 running this library's fake_gpu_linger for ten minutes with
// every inheritable handle (no pid file when it could not start; <file> takes no drive letter,
// as ":" separates the fields: "\dir\file" is on the current drive).
// POSIX only: "freeze=<entry point>:<freezer cgroup>" moves the process into that (version 1)
// freezer cgroup and freezes it, as a call stuck in a driver that no signal ends until it
// returns.
inline void misbehave(const char* variable, const char* entry_point) {
    const Scenario scenario = Scenario::from_environment(variable);
#ifdef _WIN32
    for (const auto& fields : scenario.all("fork_abort")) {
        if (fields.size() != 2 || fields[0] != entry_point) continue;
        if (const unsigned long pid = start_lingering_process())
            write_text(fields[1], std::to_string(pid));
        std::abort();
    }
#else
    for (const auto& fields : scenario.all("fork_abort")) {
        if (fields.size() != 2 || fields[0] != entry_point) continue;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::sleep(60);
            ::_exit(0);
        }
        write_text(fields[1], std::to_string(pid));
        std::abort();
    }
    for (const auto& fields : scenario.all("freeze")) {
        if (fields.size() != 2 || fields[0] != entry_point) continue;
        write_text(fields[1] + "/cgroup.procs", std::to_string(::getpid()));
        write_text(fields[1] + "/freezer.state", "FROZEN");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
#endif
    if (scenario.text("hang") == entry_point)
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (scenario.text("abort") == entry_point) std::abort();
    if (scenario.text("exit") == entry_point) std::_Exit(3);
}

// "crash_on_load": an invalid memory access in the library's constructor, which the loader runs
// inside dlopen with its lock held.
inline void on_load(const char* variable) {
    if (Scenario::from_environment(variable).has("crash_on_load")) crash();
}

}  // namespace fake_gpu
