// The output journal: buffered records, written to the output file at the flush points.
#pragma once

#include "mfile.h"

class Journal {
public:
    // 0, or the BOINC file-open error code.
    int open(const char* path, const char* mode);
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends text as it is, not as a format.
    void write_text(const char* text);
    void flush();

private:
    MFILE file_;
    bool is_open_ = false;
};

extern Journal journal;
