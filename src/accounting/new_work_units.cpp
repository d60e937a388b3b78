#include "accounting/new_work_units.h"

void count_new_work_units() {}
void write_dl_app_records() {}
void write_end_run_records() {}
