// The cycle driver: runs the task's cycles and finishes the task.
#pragma once

// Runs the cycles, then the end of the task. Returns the status for boinc_finish, which
// the caller (main) hands to it; tests call it without finishing the process.
int run_cycles_until_end();

// Runs the cycles and ends the process through boinc_finish(0).
[[noreturn]] void run_cycles();
