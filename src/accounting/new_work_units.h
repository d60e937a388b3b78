// End-of-task summaries: new work units, application sizes and run counts.
#pragma once

void count_new_work_units();
void write_dl_app_records();
void write_end_run_records();
