// Virtual time for tests: while a VirtualClock lives, clock_now() reads it and clock_sleep_ms()
// advances it at once, so schedules of hours run in milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class VirtualClock {
  public:
    struct Sleep {
        int64_t at_ms;  // virtual time when the sleep began
        int64_t ms;     // its length
    };

    explicit VirtualClock(int64_t start_seconds);
    ~VirtualClock();  // puts the real clock back
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    int64_t seconds() const;
    // Sets the time, as when the system clock is set forward or back.
    void set_seconds(int64_t seconds);

    // Every sleep so far, in order.
    std::vector<Sleep> sleeps() const;
    int64_t slept_ms() const;

    // Called at the start of every sleep, before the time advances.
    std::function<void(int64_t ms)> on_sleep;
};
