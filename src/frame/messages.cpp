/*
 * Sends formatted text to standard error; callers pass msg_prefix() themselves.
 */
#include "frame/messages.h"

#include <cstdarg>
#include <cstdio>

#include "boinc_api.h"

std::string msg_prefix() {
    char buffer[256];
    boinc_msg_prefix(buffer, sizeof buffer);
    return buffer;
}

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    // Without this, buffered text could be lost on a kill.
    std::fflush(stderr);
}
