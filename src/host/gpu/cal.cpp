#include "host/gpu/probes.h"

void probe_cal(Warnings&, std::vector<CalDevice>&) {}
const char* cal_board_name(int) { return ""; }
