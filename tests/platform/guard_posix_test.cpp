// The fault guard with POSIX signals: a bus error, and the process's own handlers and signal
// stack put back afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/platform.h"

namespace {

void write_through_null(void*) {
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

void raise_bus_error(void*) { ::raise(SIGBUS); }

TEST(GuardPosix, ContainsABusErrorTwice) {
    EXPECT_FALSE(platform::run_guarded(raise_bus_error, nullptr));
    EXPECT_FALSE(platform::run_guarded(raise_bus_error, nullptr));
}

int own_handler_calls = 0;
void own_handler(int) { ++own_handler_calls; }

TEST(Guard, RestoresPreviousHandlersAndSignalStack) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    struct sigaction own {};
    own.sa_handler = own_handler;
    sigemptyset(&own.sa_mask);
    struct sigaction saved[4];
    for (int i = 0; i < 4; ++i) ASSERT_EQ(::sigaction(signals[i], &own, &saved[i]), 0);

    static char own_stack[128 * 1024];
    stack_t own_alt{};
    own_alt.ss_sp = own_stack;
    own_alt.ss_size = sizeof own_stack;
    stack_t saved_alt{};
    ASSERT_EQ(::sigaltstack(&own_alt, &saved_alt), 0);

    EXPECT_FALSE(platform::run_guarded(write_through_null, nullptr));

    for (int i = 0; i < 4; ++i) {
        struct sigaction now {};
        ::sigaction(signals[i], nullptr, &now);
        EXPECT_EQ(now.sa_handler, own_handler) << "signal " << signals[i];
    }
    stack_t now_alt{};
    ::sigaltstack(nullptr, &now_alt);
    EXPECT_EQ(now_alt.ss_sp, own_stack);
    EXPECT_EQ(now_alt.ss_size, sizeof own_stack);

    // The restored handler is the one that runs for a signal raised afterwards.
    own_handler_calls = 0;
    ::raise(SIGFPE);
    EXPECT_EQ(own_handler_calls, 1);

    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &saved[i], nullptr);
    ::sigaltstack(&saved_alt, nullptr);
}

}  // namespace
