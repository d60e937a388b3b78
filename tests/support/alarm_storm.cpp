/*
 * Installs a SIGALRM handler that counts, then arms a repeating wall-clock timer. Destruction
 * disarms the timer before it restores the previous handler, since a late signal under the default
 * action would end the process.
 */
#include "support/alarm_storm.h"

#include <sys/time.h>

#include <atomic>

namespace {

std::atomic<int> alarms{0};

void count_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

AlarmStorm::AlarmStorm(int interval_ms) {
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGALRM, &action, &previous_);
    itimerval timer{};
    // Splits milliseconds because tv_usec must stay below 1000000: 2500 becomes 2 s and 500000 us.
    timer.it_interval.tv_sec = interval_ms / 1000;
    timer.it_interval.tv_usec = (interval_ms % 1000) * 1000;
    timer.it_value = timer.it_interval;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

AlarmStorm::~AlarmStorm() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
}

int AlarmStorm::delivered() { return alarms.load(); }

AlarmsBlockedForNewThreads::AlarmsBlockedForNewThreads() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &previous_);
}

AlarmsBlockedForNewThreads::~AlarmsBlockedForNewThreads() {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
