/*
 * Checks number truncation as text and as an integer, and printf-style formatting into a new
 * string or onto an existing one.
 */
#include "frame/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

TEST(TruncatedText, CutsTowardZeroAtEveryMagnitude) {
    struct Case {
        double value;
        const char* text;
        long long number;
    };
    // Rounding would turn 59.99 into 60, and flooring would turn -1.5 into -2.
    const Case cases[] = {
        {59.99, "59", 59},
        {-1.5, "-1", -1},
        {1048575.9, "1048575", 1048575},
        {2147483648.5, "2147483648", 2147483648LL},  // past the 32-bit range
        {1e19, "10000000000000000000", 0},           // past the 64-bit range: text exact, number 0
        {NAN, "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(truncated_text(c.value), c.text);
        EXPECT_EQ(truncate_toward_zero(c.value), c.number);
    }
}

TEST(TextPrintf, FormatsTextOfAnyLength) {
    const std::string long_name(300000, 'x');
    EXPECT_EQ(text_printf("%s;%f", long_name.c_str(), 1.5), long_name + ";1.500000");
    std::string out = "a";
    // The 3 in %3f is a minimum width, not a precision, so 2.5 keeps the default six decimals.
    append_printf(out, "%d|%3f", 7, 2.5);
    EXPECT_EQ(out, "a7|2.500000");
}

}  // namespace
