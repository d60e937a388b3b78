#include "frame/journal.h"

#include <cstdarg>

Journal journal;

int Journal::open(const char* path, const char* mode) { return file_.open(path, mode); }

void Journal::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    file_.vprintf(format, args);
    va_end(args);
}

void Journal::write_text(const char* text) { file_.puts(text); }

void Journal::flush() { file_.flush(); }
