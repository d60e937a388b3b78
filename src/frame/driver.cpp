#include "frame/driver.h"

#include "boinc_api.h"

int64_t now = 0;

int run_cycles_until_end() { return 0; }

void run_cycles() {
    boinc_finish(run_cycles_until_end());
    __builtin_unreachable();
}
