// Standard-error messages: each begins with the BOINC message prefix (local time and pid).
#pragma once

#include <string>

// The text of boinc_msg_prefix: "%H:%M:%S (%d):".
std::string msg_prefix();

// printf-style message to standard error, flushed at once.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
