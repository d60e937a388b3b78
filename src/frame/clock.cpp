/*
 * Starts the replaceable clock on the platform's time and sleep functions.
 */
#include "frame/clock.h"

#include "platform/platform.h"

Clock clock_seam{platform::clock_seconds, platform::sleep_ms};
int64_t now = 0;

void use_real_clock() { clock_seam = Clock{platform::clock_seconds, platform::sleep_ms}; }
