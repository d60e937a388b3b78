// The output journal: buffered records, written to the output file at the flush points.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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
    // A journal file removed while the task runs is written again at its path first, from the
    // bytes the open file still holds, so that the client finds its output at the end.
    void flush();
    // Bytes appended and not yet written, and their text.
    size_t pending() const { return buffer_.size(); }
    const std::string& pending_text() const { return buffer_; }
    // The file's length once everything appended has been written.
    int64_t end_offset() const { return length_ + static_cast<int64_t>(buffer_.size()); }
    // The file's length when it last ended with a whole record: a restart, which cuts a torn
    // last record off, finds the journal at least this long.
    int64_t whole_length() const { return whole_length_; }
    // The file's first bytes, up to journal_head_length: those it held when opened, then those
    // written. A journal only grows, so they name it for the task's whole life.
    const std::string& head() const { return head_; }

  private:
    void close();
    void restore_removed_file();

    std::string buffer_;
    FILE* stream_ = nullptr;
    std::string path_;    // empty for an adopted stream
    int64_t length_ = 0;  // bytes in the file
    int64_t whole_length_ = 0;
    std::string head_;
};

constexpr size_t journal_head_length = 4096;

// A digest (64-bit FNV-1a) of a journal's first min(length, journal_head_length) bytes, taken
// from `head`, which holds at least that many.
uint64_t journal_head_digest(std::string_view head, int64_t length);
// The digest of the first min(length, journal_head_length) bytes of the file at `path`; false
// when the file is shorter or cannot be read.
bool file_head_digest(const std::string& path, int64_t length, uint64_t& digest);

// A text taken from the client or the host (a name, a model, a path), made fit for one field of
// a record: the field separator ";" becomes "," and each line end (LF, CR) a space, so that
// the text can neither split its record nor end it. A text without them is left as it is.
std::string journal_field(std::string_view text);
// One half of an "application|user-friendly name" pair: a field whose "|" also becomes "/".
std::string journal_pair_half(std::string_view text);

// Cuts the file after its last line feed; false when it cannot be read or cut.
bool cut_incomplete_last_line(const std::string& path);

extern Journal journal;
