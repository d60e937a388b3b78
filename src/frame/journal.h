// The output journal: buffered records, written to the output file at the flush points.
#pragma once

#include <cstdio>
#include <string>

class Journal {
  public:
    // 0, or the BOINC file-open error code. A journal already open is flushed and closed first.
    int open(const char* path, const char* mode);
    // Takes over an open stream instead of opening a file (tests use streams that fail on
    // demand).
    void adopt(FILE* stream);
    // Appends a record to the buffer, whatever its length; nothing reaches the file yet.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends text as it is, not as a format.
    void write_text(const char* text);
    // Writes the buffer to the file. Bytes a short write could not pass stay for the next flush.
    void flush();
    // Bytes appended and not yet written.
    size_t pending() const { return buffer_.size(); }

  private:
    void close();

    std::string buffer_;
    FILE* stream_ = nullptr;
};

extern Journal journal;
