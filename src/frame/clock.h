// The program's clock and sleeper. Tests replace them to run long schedules in virtual time.
#pragma once

#include <cstdint>

struct Clock {
    int64_t (*now)();  // whole seconds since 1970-01-01 UTC
    void (*sleep_ms)(int64_t ms);
};

// The clock in use; starts as the platform's real clock.
extern Clock clock_seam;

inline int64_t clock_now() { return clock_seam.now(); }
inline void clock_sleep_ms(int64_t ms) { clock_seam.sleep_ms(ms); }

// The latest clock reading of the cycle driver, in whole seconds; what the subsystems compare
// their due times with during a cycle.
extern int64_t now;

// Puts the platform's real clock back in place.
void use_real_clock();
