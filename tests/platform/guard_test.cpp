// The fault guard contains faults and exceptions raised inside the guarded function.
// guard_posix_test.cpp and guard_windows_test.cpp hold what only one system has.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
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

// INT_MIN / -1 does not fit: Windows raises an integer overflow, Linux a SIGFPE.
void overflow_division(void*) {
    volatile int dividend = INT_MIN;
    volatile int divisor = -1;
    volatile int result = dividend / divisor;
    (void)result;
}

#if defined(__x86_64__) || defined(__i386__)
// hlt is reserved to the kernel: a privileged instruction on Windows, SIGSEGV on Linux.
void execute_privileged_instruction(void*) { asm volatile("hlt"); }
#endif

void throw_exception(void*) { throw std::runtime_error("driver trouble"); }

void throw_non_standard(void*) { throw 42; }

// Far deeper than any thread stack; volatile so the compiler cannot bound the recursion.
// 64 bits wide on every system (long has 32 on Windows, where 1L << 40 would be 0).
volatile int64_t recursion_limit = int64_t{1} << 40;

int64_t recurse(volatile char* previous, int64_t depth) {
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

const FaultCase fault_cases[] = {
    {"segv", write_through_null},
    {"fpe", divide_by_zero},
    {"ill", execute_illegal_instruction},
    {"integer_overflow", overflow_division},
#if defined(__x86_64__) || defined(__i386__)
    {"privileged_instruction", execute_privileged_instruction},
#endif
    {"exception", throw_exception},
    {"non_standard_exception", throw_non_standard},
    {"stack_overflow", overflow_stack},
};

INSTANTIATE_TEST_SUITE_P(Faults, GuardContainsFault, ::testing::ValuesIn(fault_cases),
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

}  // namespace
