/*
 * Replaces the program's clock functions through clock_seam with a millisecond counter that sleeps
 * move on and set_seconds sets. The counter, the sleep list and the active clock are shared by the
 * whole process, so only one VirtualClock may live at a time.
 */
#include "support/virtual_clock.h"

#include <atomic>
#include <mutex>

#include "frame/clock.h"

namespace {

// Read from the program's thread and, through fakes, from server threads.
std::atomic<int64_t> virtual_ms{0};
std::mutex sleeps_mutex;
std::vector<VirtualClock::Sleep> recorded_sleeps;
VirtualClock* active_clock = nullptr;

int64_t virtual_now() { return virtual_ms.load() / 1000; }

// The hook runs even for a length of zero or less, which is neither recorded nor added. It runs
// before the lock is taken, so it may call sleeps().
void virtual_sleep_ms(int64_t ms) {
    if (active_clock && active_clock->on_sleep) active_clock->on_sleep(ms);
    if (ms <= 0) return;
    {
        std::lock_guard<std::mutex> lock(sleeps_mutex);
        recorded_sleeps.push_back({virtual_ms.load(), ms});
    }
    virtual_ms += ms;
}

}  // namespace

VirtualClock::VirtualClock(int64_t start_seconds) {
    virtual_ms = start_seconds * 1000;
    {
        std::lock_guard<std::mutex> lock(sleeps_mutex);
        recorded_sleeps.clear();
    }
    active_clock = this;
    clock_seam = Clock{virtual_now, virtual_sleep_ms};
}

VirtualClock::~VirtualClock() {
    active_clock = nullptr;
    use_real_clock();
}

int64_t VirtualClock::seconds() const { return virtual_now(); }

void VirtualClock::set_seconds(int64_t seconds) { virtual_ms = seconds * 1000; }

std::vector<VirtualClock::Sleep> VirtualClock::sleeps() const {
    std::lock_guard<std::mutex> lock(sleeps_mutex);
    return recorded_sleeps;
}

int64_t VirtualClock::slept_ms() const {
    int64_t total = 0;
    for (const Sleep& sleep : sleeps()) total += sleep.ms;
    return total;
}
