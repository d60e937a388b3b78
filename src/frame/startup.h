// Everything between process start and the first cycle.
#pragma once

#include "boinc_api.h"

// The task start-up data (all-zero in test mode).
extern APP_INIT_DATA init_data;

// Runs the whole start-up sequence; ends the process on its failures.
void start_task(int argc, char** argv);
