// Everything between process start and the first cycle.
#pragma once

#include <string>

#include "boinc_api.h"

// Restores the task's progress and collection from the checkpoint and the cache, and opens the
// journal in the mode they call for. Returns the journal's open result; `open_errno` keeps the
// system's reason for a failure.
int restore_task(int& open_errno);

// The task's own name in the cache's mark: the result's name, or without start-up data (test
// mode) the full path of its output file.
std::string task_name_for(const char* result_name, const std::string& output_path);

// The header records of a process run (processor clock, planned length, credit), flushed.
void write_header_records();

// Runs the whole start-up sequence; ends the process on its failures.
void start_task(int argc, char** argv);
