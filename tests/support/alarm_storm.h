// Signals as the BOINC API raises them: SIGALRM from an interval timer, ten times a second
// unless told otherwise, for as long as the object lives. The handler does nothing and is
// installed without SA_RESTART, as the API's is, so that system calls see EINTR.
#pragma once

#include <signal.h>

class AlarmStorm {
  public:
    explicit AlarmStorm(int interval_ms = 100);
    ~AlarmStorm();
    AlarmStorm(const AlarmStorm&) = delete;
    AlarmStorm& operator=(const AlarmStorm&) = delete;

    // Signals delivered so far.
    static int delivered();

  private:
    struct sigaction previous_ {};
};

// Keeps SIGALRM away from the threads started while it lives (they inherit the mask), so that
// the signals reach the thread under test.
class AlarmsBlockedForNewThreads {
  public:
    AlarmsBlockedForNewThreads();
    ~AlarmsBlockedForNewThreads();
    AlarmsBlockedForNewThreads(const AlarmsBlockedForNewThreads&) = delete;
    AlarmsBlockedForNewThreads& operator=(const AlarmsBlockedForNewThreads&) = delete;

  private:
    sigset_t previous_{};
};
