// The fault guard contains faults and exceptions raised inside the guarded function.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <ostream>
#include <stdexcept>

#include "platform/platform.h"

namespace {

void write_through_null(void*) {
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

void divide_by_zero(void*) {
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int result = dividend / zero;
    (void)result;
}

void execute_illegal_instruction(void*) { __builtin_trap(); }

void raise_bus_error(void*) { ::raise(SIGBUS); }

void throw_exception(void*) { throw std::runtime_error("driver trouble"); }

void throw_non_standard(void*) { throw 42; }

// Far deeper than any thread stack; volatile so the compiler cannot bound the recursion.
volatile long recursion_limit = 1L << 40;

long recurse(volatile char* previous, long depth) {
    volatile char frame[512];
    frame[0] = previous ? previous[0] : 1;
    if (depth >= recursion_limit) return frame[0];
    return recurse(frame, depth + 1) + frame[1];
}

void overflow_stack(void*) { recurse(nullptr, 0); }

struct FaultCase {
    const char* name;
    void (*fn)(void*);
};

// Test logs name the case by its label rather than by its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class GuardContainsFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(GuardContainsFault, ReturnsFalseAndTheProgramGoesOn) {
    EXPECT_FALSE(platform::run_guarded(GetParam().fn, nullptr));
    // The signal stays unblocked and the handler usable: a second fault is contained too.
    EXPECT_FALSE(platform::run_guarded(GetParam().fn, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Faults, GuardContainsFault,
                         ::testing::Values(FaultCase{"segv", write_through_null},
                                           FaultCase{"fpe", divide_by_zero},
                                           FaultCase{"ill", execute_illegal_instruction},
                                           FaultCase{"bus", raise_bus_error},
                                           FaultCase{"exception", throw_exception},
                                           FaultCase{"non_standard_exception", throw_non_standard},
                                           FaultCase{"stack_overflow", overflow_stack}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Guard, CompletedFunctionRunsOnceAndReturnsTrue) {
    int calls = 0;
    EXPECT_TRUE(platform::run_guarded([](void* c) { ++*static_cast<int*>(c); }, &calls));
    EXPECT_EQ(calls, 1);
}

TEST(Guard, WorkDoneBeforeTheFaultIsKept) {
    struct Work {
        volatile int stored = 0;  // stores must not be merged across the faulting call
    } work;
    EXPECT_FALSE(platform::run_guarded(
        [](void* c) {
            static_cast<Work*>(c)->stored = 7;
            write_through_null(nullptr);
            static_cast<Work*>(c)->stored = 8;
        },
        &work));
    EXPECT_EQ(work.stored, 7);
}

TEST(Guard, InnerGuardContainsItsFaultAndOuterGoesOn) {
    struct Nested {
        bool inner_result = true;
        bool after_inner = false;
    } nested;
    EXPECT_TRUE(platform::run_guarded(
        [](void* c) {
            auto* n = static_cast<Nested*>(c);
            n->inner_result = platform::run_guarded(write_through_null, nullptr);
            n->after_inner = true;
        },
        &nested));
    EXPECT_FALSE(nested.inner_result);
    EXPECT_TRUE(nested.after_inner);
    // After the inner guard, the outer one still catches.
    EXPECT_FALSE(platform::run_guarded(
        [](void*) {
            EXPECT_FALSE(platform::run_guarded(write_through_null, nullptr));
            write_through_null(nullptr);
        },
        nullptr));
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
