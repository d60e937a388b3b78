#include "frame/journal.h"

#include <cstdarg>

Journal journal;

int Journal::open(const char* path, const char* mode) {
    if (is_open_) file_.flush();  // a reopened journal starts with an empty buffer
    int retval = file_.open(path, mode);
    is_open_ = retval == 0;
    return retval;
}

void Journal::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    file_.vprintf(format, args);
    va_end(args);
}

void Journal::write_text(const char* text) { file_.puts(text); }

void Journal::flush() {
    if (is_open_) file_.flush();
}
