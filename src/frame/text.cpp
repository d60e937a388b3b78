/*
 * Builds printf-style strings of any length by measuring first and writing second, and turns
 * doubles into whole numbers by dropping the fraction.
 */
#include "frame/text.h"

#include <cmath>
#include <cstdio>

void append_vprintf(std::string& out, const char* format, va_list args) {
    va_list copy;
    // Measuring uses up a va_list, so it runs on a copy and leaves args intact for the writing
    // pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return;
    const std::string::size_type start = out.size();
    out.resize(start + static_cast<std::string::size_type>(length) + 1);
    std::vsnprintf(out.data() + start, static_cast<size_t>(length) + 1, format, args);
    out.resize(start + static_cast<std::string::size_type>(length));
}

void append_printf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_vprintf(out, format, args);
    va_end(args);
}

std::string text_printf(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    append_vprintf(text, format, args);
    va_end(args);
    return text;
}

long long truncate_toward_zero(double value) {
    // The negated comparison also catches NaN, which fails every ordering test, before the cast
    // could be undefined.
    if (!(std::fabs(value) < 9.2e18)) return 0;
    return static_cast<long long>(value);
}

std::string truncated_text(double value) {
    if (std::fabs(value) < 9.2e18) return std::to_string(static_cast<long long>(value));
    if (std::isnan(value)) return "0";
    return text_printf("%.0f", std::trunc(value));
}
