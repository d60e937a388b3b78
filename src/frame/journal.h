// The output journal: buffered records, written to the output file at the flush points.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class Journal {
  public:
    // 0, or the BOINC file-open error code. A journal already open is flushed and closed first.
    // In append mode ("ab") an incomplete last record, torn by a kill or a full disk, is cut off
    // first, so that every line stays one whole record (its cycle is run again anyway).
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
    // Bytes appended and not yet written, and their text.
    size_t pending() const { return buffer_.size(); }
    const std::string& pending_text() const { return buffer_; }
    // The file's length once everything appended has been written.
    int64_t end_offset() const { return length_ + static_cast<int64_t>(buffer_.size()); }
    // The file's length when it last ended with a whole record: a restart, which cuts a torn
    // last record off, finds the journal at least this long.
    int64_t whole_length() const { return whole_length_; }

  private:
    void close();

    std::string buffer_;
    FILE* stream_ = nullptr;
    int64_t length_ = 0;  // bytes in the file
    int64_t whole_length_ = 0;
};

// Cuts the file after its last line feed; false when it cannot be read or cut.
bool cut_incomplete_last_line(const std::string& path);

extern Journal journal;
