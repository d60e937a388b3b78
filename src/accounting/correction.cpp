#include "accounting/correction.h"

#include <cmath>

#include "accounting/survey.h"
#include "frame/messages.h"
#include "host/host.h"

double correction_factor = 1.0;

namespace {
const char* const correction_message = "%s facteur correction: %3f (%d/%3f)\n";
}

// The load is the previous cycle's: the survey that sums it runs after this step.
void compute_correction_factor() {
    const int processors = host.local_ncpus;
    const double load = cpu_load;
    const double whole_load = std::trunc(load);
    if (processors > 0 && whole_load > processors) {
        correction_factor = processors / whole_load;
        message(correction_message, msg_prefix().c_str(), correction_factor, processors, load);
    } else {
        correction_factor = 1.0;
    }
}
