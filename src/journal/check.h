// Checking a journal: every line against its record's description, and the stream against the
// order in which the task writes it. One streaming pass; memory holds one line at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/records.h"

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
    // The end of the file; `torn` when the last line has no line feed.
    void finish(long long last_line, bool torn);

    std::vector<Problem> problems;
    size_t problem_count = 0;  // all of them, also those beyond the kept ones

  private:
    enum class Phase { start, header, before_cycle, cycle, end_of_task, active_lines };
    void add(long long line, std::string what);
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
};

struct CheckResult {
    int status = 0;  // 0 valid, 1 invalid, 2 unreadable
    std::vector<Problem> problems;
    size_t problem_count = 0;
    uint64_t bytes = 0;
    long long lines = 0;
};

// Called for every record of a valid prefix of the file, in order.
using RecordVisitor = std::function<void(long long line, const Record& record)>;

// Reads and checks one journal. Problems are kept up to `max_problems`.
CheckResult check_file(const std::string& path, const RecordVisitor& visit = nullptr,
                       size_t max_problems = 50);

// The SHA-256 of a file's bytes in hex, or "" when it cannot be read (errno tells why).
std::string identity_of(const std::string& path);
CheckResult check_text(std::string_view text, size_t max_problems = 50);

// "FILE:LINE: what" lines.
std::string format_problems(const std::string& file, const CheckResult& result);

// Reads a file line by line through a fixed buffer; a line is kept whole however long it is.
class LineReader {
  public:
    explicit LineReader(std::FILE* file) : file_(file) {}
    // False at the end of the file. `torn` is set for a last line without line feed.
    bool next(std::string_view& line, bool& torn);
    bool failed() const { return failed_; }
    uint64_t bytes() const { return bytes_; }
    // Every byte handed out so far passes through here.
    std::function<void(const char*, size_t)> on_bytes;

  private:
    bool fill();
    std::FILE* file_;
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    size_t begin_ = 0, end_ = 0;
    std::string long_line_;
    bool eof_ = false, failed_ = false;
    uint64_t bytes_ = 0;
};

}  // namespace journals
