// printf-style text and the truncation of client figures, shared by every record writer.
#pragma once

#include <cstdarg>
#include <string>

// Appends the formatted text to `out`, whatever its length.
void append_vprintf(std::string& out, const char* format, va_list args);
void append_printf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A client figure truncated toward zero, never rounded. Values beyond the 64-bit range (or NaN)
// give 0 rather than undefined behaviour.
long long truncate_toward_zero(double value);
// The same figure as decimal text, exact for any magnitude.
std::string truncated_text(double value);
