// The fault guard on Windows: exceptions that only Windows raises, faults that the code inside
// handles itself, stack overflows one after another, and nothing of the guard left behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "platform/platform.h"

namespace {

void write_through_null(void*) {
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

void throw_exception(void*) { throw std::runtime_error("driver trouble"); }

void raise_own_code(void*) { ::RaiseException(0xE0000001, 0, 0, nullptr); }

void raise_noncontinuable(void*) {
    ::RaiseException(0xE0000002, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// What a library built with Microsoft's compiler raises for a C++ exception it lets escape.
void raise_msvc_cpp_exception(void*) {
    ::RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// Real Windows raises this for INT_MIN / -1; under wine the division gives a divide error.
void raise_integer_overflow(void*) { ::RaiseException(EXCEPTION_INT_OVERFLOW, 0, 0, nullptr); }

// Reading a mapped file whose storage went away: the counterpart of SIGBUS.
void raise_in_page_error(void*) { ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 0, nullptr); }

struct ExceptionCase {
    const char* name;
    void (*fn)(void*);
};

// Test logs name the case by its label rather than by its bytes.
void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class GuardContainsWindowsException : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(GuardContainsWindowsException, ReturnsFalseAndTheProgramGoesOn) {
    EXPECT_FALSE(platform::run_guarded(GetParam().fn, nullptr));
    EXPECT_FALSE(platform::run_guarded(GetParam().fn, nullptr));
}

const ExceptionCase exception_cases[] = {
    {"raised_code", raise_own_code},
    {"noncontinuable", raise_noncontinuable},
    {"msvc_cpp_exception", raise_msvc_cpp_exception},
    {"integer_overflow", raise_integer_overflow},
    {"in_page_error", raise_in_page_error},
};

INSTANTIATE_TEST_SUITE_P(Exceptions, GuardContainsWindowsException,
                         ::testing::ValuesIn(exception_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reserved page that is never committed: every read of it faults.
class UnreadablePage {
  public:
    UnreadablePage() : address_(::VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS)) {}
    ~UnreadablePage() {
        if (address_) ::VirtualFree(address_, 0, MEM_RELEASE);
    }
    UnreadablePage(const UnreadablePage&) = delete;
    UnreadablePage& operator=(const UnreadablePage&) = delete;
    void* address() const { return address_; }

  private:
    void* address_;
};

struct ReadCheck {
    void* address;
    BOOL bad = FALSE;
};

// IsBadReadPtr reads the page under its own exception handler and answers TRUE.
void check_with_library(void* c) {
    auto* check = static_cast<ReadCheck*>(c);
    check->bad = ::IsBadReadPtr(check->address, sizeof(int));
}

TEST(GuardWindows, FaultThatTheLibraryInsideHandlesIsLeftToIt) {
    UnreadablePage page;
    ASSERT_NE(page.address(), nullptr);
    ReadCheck check{page.address()};
    EXPECT_TRUE(platform::run_guarded(check_with_library, &check));
    EXPECT_TRUE(check.bad);
}

TEST(GuardWindows, ExceptionCaughtInsideIsLeftToItsCatch) {
    bool caught = false;
    EXPECT_TRUE(platform::run_guarded(
        [](void* c) {
            try {
                throw_exception(nullptr);
            } catch (const std::runtime_error&) {
                *static_cast<bool*>(c) = true;
            }
        },
        &caught));
    EXPECT_TRUE(caught);
}

TEST(GuardWindows, AfterAnExceptionThroughTheGuardALibraryStillHandlesItsOwnFault) {
    EXPECT_FALSE(platform::run_guarded(throw_exception, nullptr));
    UnreadablePage page;
    ASSERT_NE(page.address(), nullptr);
    EXPECT_TRUE(::IsBadReadPtr(page.address(), sizeof(int)));
}

volatile int64_t recursion_limit = int64_t{1} << 40;

int64_t recurse(volatile char* previous, int64_t depth) {
    volatile char frame[512];
    frame[0] = previous ? previous[0] : 1;
    if (depth >= recursion_limit) return frame[0];
    return recurse(frame, depth + 1) + frame[1];
}

void overflow_stack(void*) { recurse(nullptr, 0); }

TEST(GuardWindows, StackOverflowsOneAfterAnotherAreContainedAndTheStackStillGrows) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(platform::run_guarded(overflow_stack, nullptr));
    }
    // Deep recursion short of an overflow still works: the stack grows as before.
    const int64_t saved_limit = recursion_limit;
    recursion_limit = 1000;  // about 600 KiB of a 2 MiB stack
    EXPECT_TRUE(platform::run_guarded(overflow_stack, nullptr));
    recursion_limit = saved_limit;
}

constexpr int crash_handler_exit_code = 3;

LONG WINAPI program_crash_handler(EXCEPTION_POINTERS*) {
    std::fputs("the program's crash handler ran\n", stderr);
    std::fflush(stderr);
    ::ExitProcess(crash_handler_exit_code);
}

// The program's own handler of faults that nothing else handles, as the BOINC runtime installs
// one, must still receive them once the guard has been used in every way.
void fault_outside_the_guard_after_using_it() {
    ::SetUnhandledExceptionFilter(program_crash_handler);
    platform::run_guarded([](void*) {}, nullptr);
    platform::run_guarded(write_through_null, nullptr);
    platform::run_guarded(throw_exception, nullptr);
    platform::run_guarded(overflow_stack, nullptr);
    write_through_null(nullptr);
}

TEST(GuardWindowsDeathTest, FaultOutsideTheGuardReachesTheProgramsCrashHandler) {
    EXPECT_EXIT(fault_outside_the_guard_after_using_it(),
                ::testing::ExitedWithCode(crash_handler_exit_code), "crash handler ran");
}

}  // namespace
