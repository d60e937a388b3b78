#include "accounting/completion.h"

std::map<std::string, std::string> output_size_map;

void close_finished_results() {}
int wu_terminee(const std::string&) { return 0; }
void track_output_files() {}
void write_active_task_lines() {}
void prune_file_table() {}
