// Runs a program as a separate process the way the BOINC client does: in a directory of its
// own, with its standard error sent to a file, stopped by its process id when the test is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Program {
    int pid = 0;
    int64_t handle = -1;  // the process handle on Windows; the pid on POSIX
};

// Starts `executable` with `arguments` in `dir`, its standard error going to the file
// `stderr_path` (relative to `dir`; inherited when empty). False when it cannot be started.
bool start_program(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& dir, const std::string& stderr_path, Program& program);
// Waits at most timeout_ms for the program to end; true and its exit status once it has
// (-1 when ended by a signal).
bool program_ended(Program& program, int timeout_ms, int& status);
// Kills the program if it still runs, and collects it.
void kill_program(Program& program);
// The id of a process that has ended: no process runs under it just after.
int ended_process_id();
