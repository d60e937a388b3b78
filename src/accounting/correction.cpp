#include "accounting/correction.h"

double correction_factor = 1.0;

void compute_correction_factor() {}
