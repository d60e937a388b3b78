// Finished tasks, output files and the end of the task.
#pragma once

#include <string>

#include "frame/state.h"

// Task name -> total size of its output files ("%f"), for the process run.
extern TextTable output_size_map;

void close_finished_results();
// 0 when the client's state was available, -1 when it was not.
int wu_terminee(const std::string& task_name);
void track_output_files();
void write_active_task_lines();
void prune_file_table();
