// Checking a journal: every line against its record's description, and the stream against the
// order in which the task writes it. One streaming pass; memory holds one line at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/records.h"

namespace journals {

struct Problem {
    long long line = 0;
    std::string what;
};

// Follows the order of the records line by line. Feed it every line, then finish().
class StructureCheck {
  public:
    // Checks one complete line; returns false with the problems added when it is wrong.
    // `record` is filled when the line parses.
    bool line(long long number, std::string_view text, Record& record);
    // The same for a line already parsed: `parsed` tells whether it did, `error` why not.
    bool accept(long long number, std::string_view text, Record& record, bool parsed,
                const std::string& error);
    void add(long long line, std::string what);
    // The end of the file; `torn` when the last line has no line feed.
    void finish(long long last_line, bool torn);

    std::vector<Problem> problems;
    size_t problem_count = 0;  // all of them, also those beyond the kept ones

    // In the GPU part of a host block, where lines of any wording are detection messages.
    bool in_gpu_part() const { return host_step_ == 3 || host_step_ == 4; }

  private:
    enum class Phase { start, header, before_cycle, cycle, end_of_task, active_lines };
    void expect_restart_or(long long number, const Record& record);

    Phase phase_ = Phase::start;
    int header_step_ = 0;   // records of the header seen so far in this process run
    int host_step_ = 0;     // 0 none, 1 after cycle, 2 after hostid, 3 in the adapters and GPUs
    int closing_step_ = 0;  // order within a finished task's records
    int end_step_ = 0;      // order within the end-of-task records
    bool pending_delai_ = false;
    bool pending_active_project_ = false;
    long long last_cycle_ = 0;      // in this process run
    long long previous_cycle_ = 0;  // the last cycle before the latest restart
    bool cycle_seen_ = false;
    bool cycle_time_known_ = false;
    long long cycle_time_ = 0;
    bool closing_seen_ = false;     // finished-task records seen in this cycle
    bool host_known_ = false;       // the journal's host id, the same in every host block
    std::string host_id_;
};

// The longest line the task can write: its journal writer refuses a record of more than
// 99 999 characters, line feed included. It also bounds the reading lists, which may hold
// more readings than this task has cycles: a client's task that outlives one task of this
// program keeps its lists in the cache, and the next one goes on appending to them.
constexpr size_t max_line_length = 99'998;

struct CheckResult {
    int status = 0;  // 0 valid, 1 invalid, 2 unreadable
    std::vector<Problem> problems;
    size_t problem_count = 0;
    uint64_t bytes = 0;
    long long lines = 0;
    long long verbatim = 0;  // records that split into fields in more than one way
    std::string identity;    // SHA-256 of the bytes read, in hex, when the caller computed it
};

// Called for every record of a valid prefix of the file, in order, with the record's text (a
// record whose texts held line feeds spans several lines and starts at `line`).
using RecordVisitor =
    std::function<void(long long line, const Record& record, std::string_view text)>;

// Given every byte read, in order, so that one read of a journal can also give its identity.
using ByteObserver = std::function<void(const char* data, size_t size)>;

// Where a journal's bytes come from: its file as it is, or an archive that inflates into them.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to `room` bytes at `into`; 0 at the end of the bytes, or where they stop short.
    virtual size_t read(char* into, size_t room) = 0;
    // Once read() gave 0: status 0 at the true end; 1 when the bytes were read but are no
    // journal's (an archive that does not inflate whole); 2 when they could not be read. `why`
    // says what went wrong.
    struct End {
        int status = 0;
        std::string why;
    };
    virtual End end() const = 0;
};

// Checks a journal read from `source`, in one read of its bytes.
CheckResult check_source(ByteSource& source, const RecordVisitor& visit = nullptr,
                         size_t max_problems = 50, const ByteObserver& on_bytes = nullptr);

// Reads and checks one journal file as it is, in one read of its bytes. Only regular files are
// read (a device or a FIFO is unreadable: it may never end). Problems are kept up to
// `max_problems`.
CheckResult check_file(const std::string& path, const RecordVisitor& visit = nullptr,
                       size_t max_problems = 50, const ByteObserver& on_bytes = nullptr);
CheckResult check_text(std::string_view text, size_t max_problems = 50);

// Why `path` is not a file whose bytes can be read to their end (a device or a FIFO may never
// end), or "" when it is.
std::string not_a_regular_file(const std::string& path);

// "FILE:LINE: what" lines; the file name and the journal's bytes in them are quoted.
std::string format_problems(const std::string& file, const CheckResult& result);

// Bytes made safe for a terminal or a log: printable ASCII kept, "\\" doubled, every other
// byte as \xHH, so no escape sequence or line end of a journal reaches the terminal.
std::string quoted(std::string_view bytes);

// Reads a journal line by line through a fixed buffer. A line longer than `max_line_length` is
// skipped to its end (its bytes still pass through on_bytes) and handed out cut, with
// `too_long` set: memory stays a small multiple of the longest line the task can write.
class LineReader {
  public:
    explicit LineReader(ByteSource& source) : source_(source) {}
    // False at the end of the file. `torn` is set for a last line without line feed.
    bool next(std::string_view& line, bool& torn);
    bool too_long = false;  // of the line last handed out
    bool failed() const { return failed_; }
    uint64_t bytes() const { return bytes_; }
    // Every byte handed out so far passes through here.
    std::function<void(const char*, size_t)> on_bytes;

  private:
    bool fill();
    ByteSource& source_;
    // Not cleared: only bytes read into it are ever looked at, and a journal is often smaller
    // than the buffer.
    static constexpr size_t buffer_size = 4 * max_line_length;
    std::unique_ptr<char[]> buffer_ = std::unique_ptr<char[]>(new char[buffer_size]);
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false, failed_ = false;
    uint64_t bytes_ = 0;
};

}  // namespace journals
