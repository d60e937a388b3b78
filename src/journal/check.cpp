/*
 * Checks that the records of a journal stand in a valid order, and reports each breach with its
 * line number. LineReader cuts the file into lines, and StructureCheck parses each one and moves a
 * small state machine, whose finish() must run after the last line to catch what was left open.
 * run_check drives both for files and for text in memory. After a breach the state is set so that
 * checking can go on, but the visitor gets no more records. identity_of stands apart and hashes a
 * file's bytes.
 */
#include "journal/check.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "journal/sha256.h"

namespace journals {

namespace {

using K = RecordKind;

// Gives a record's rank within a finished task's group, or 0 for kinds outside it. Ranks must rise
// strictly there, so kinds that share one, such as download and download_completed, exclude each
// other within a task.
int closing_step_of(K kind) {
    switch (kind) {
        case K::upload:
            return 1;
        case K::download:
        case K::download_completed:
            return 2;
        case K::conso:
            return 3;
        case K::check:
            return 4;
        case K::occupation:
            return 5;
        case K::duree:
            return 6;
        case K::run_finished:
        case K::run_finished_bare:
            return 7;
        default:
            return 0;
    }
}

// Ranks the end-of-task records, with 0 for other kinds. Unlike the ranks above, these may repeat.
int end_step_of(K kind) {
    switch (kind) {
        case K::new_wu:
            return 1;
        case K::dl_app:
            return 2;
        case K::run_end:
        case K::run_end_bare:
            return 3;
        default:
            return 0;
    }
}

bool is_survey(K kind) {
    return kind == K::delai || kind == K::resources || kind == K::active_project ||
           kind == K::projet;
}

bool is_host_block(K kind) {
    return kind == K::hostid || kind == K::p_model || kind == K::edd || kind == K::gpu ||
           kind == K::gpu_message;
}

}  // namespace

// The count is kept apart from the list because run_check shortens the list. line() also compares
// it with its earlier value to tell whether the current line added a problem.
void StructureCheck::add(long long line, std::string what) {
    ++problem_count;
    problems.push_back({line, std::move(what)});
}

// Returns true when the line added no problem. The order of the checks matters: the header, host
// block, cycle and Activetask branches return early, so the rules near the end see just the survey
// and finished-task records.
bool StructureCheck::line(long long number, std::string_view text, Record& record) {
    std::string error;
    if (!parse_record(text, record, error)) {
        // The GPU detection writes its message lines as they come; a line of text in the GPU
        // part of the host block is one of them even when its wording is new.
        const bool in_gpu_part = host_step_ == 3 || host_step_ == 4;
        // Free text is accepted here only if the parser did not know the record at all. A leading
        // digit or a semicolon suggests a damaged record, which stays an error.
        if (!in_gpu_part || error.rfind("unknown record", 0) != 0 || text.empty() ||
            (text[0] >= '0' && text[0] <= '9') || text.find(';') != std::string_view::npos) {
            // Returning before the state below is touched keeps an open pair or group open for the
            // next readable record.
            add(number, error);
            return false;
        }
        record = Record{};
        record.kind = K::gpu_message;
        record.values = {text};
    }
    const size_t before = problem_count;
    const K kind = record.kind;
    const std::string name = description_of(kind).name;

    // Records that must come in pairs within one flush.
    if (pending_delai_ && kind != K::resources)
        add(number, "delai record is not followed by its resources record");
    if (pending_active_project_ && kind != K::projet)
        add(number, "active_project record is not followed by its projet record");
    // Cleared whether or not the partner came, so a missing one is reported once.
    pending_delai_ = false;
    pending_active_project_ = false;
    // closing_step_ is positive from a finished task's first record until its run record, which
    // sets it to -1. A method record is left out here because the header branch reports that case
    // in its own words.
    if (closing_step_ > 0 && closing_step_of(kind) == 0 && kind != K::method)
        add(number, name + " record among a finished task's records, before its run record");

    // The header: first in the file, and again whole at every restart of the task.
    if (kind == K::method) {
        if (phase_ == Phase::header)
            add(number, "header is incomplete: a method 3 record follows before Credit_cycle");
        if (closing_step_ > 0) add(number, "a finished task's records end without its run record");
        // A restart remembers the last cycle before it. If that run wrote no cycle, the older
        // value stays: after cycle 12 and two restarts in a row, it is still 12.
        if (phase_ != Phase::start)
            previous_cycle_ = last_cycle_ > 0 ? last_cycle_ : previous_cycle_;
        phase_ = Phase::header;
        header_step_ = 1;
        host_step_ = closing_step_ = end_step_ = 0;
        cycle_seen_ = cycle_time_known_ = false;
        last_cycle_ = 0;
        return problem_count == before;
    }
    if (phase_ == Phase::start) {
        add(number, "the journal does not begin with its header (method 3 record), but with a " +
                        name + " record");
        // Moving on as if a header had been read reports the missing one once. The two header
        // kinds return at once, or the next check would report the same line again.
        phase_ = Phase::before_cycle;
        if (kind == K::longueur_wu || kind == K::credit_cycle) return false;
    }
    if (kind == K::longueur_wu || kind == K::credit_cycle) {
        // method sets header step 1, Longueur_wu needs 1 and sets 2, and Credit_cycle needs 2 and
        // ends the header.
        const int step = kind == K::longueur_wu ? 2 : 3;
        if (phase_ != Phase::header || header_step_ != step - 1) {
            add(number, name +
                            " record outside a header: a header in the middle of the journal "
                            "must come whole after a restart (method 3, Longueur_wu, "
                            "Credit_cycle)");
        } else {
            header_step_ = step;
            if (step == 3) phase_ = Phase::before_cycle;
        }
        return problem_count == before;
    }
    if (phase_ == Phase::header) {
        add(number, "header is incomplete: " + name + " record where " +
                        (header_step_ == 1 ? "Longueur_wu" : "Credit_cycle") + " is expected");
        phase_ = Phase::before_cycle;
    }
    if (kind == K::cache_wait) {
        if (phase_ != Phase::before_cycle || cycle_seen_)
            add(number, name + " record is not right after a header");
        return problem_count == before;
    }
    // A restart's method record, handled above, is what leads out of this phase. Other kinds that
    // get here are reported and leave the state unchanged.
    if (phase_ == Phase::active_lines && kind != K::activetask) {
        add(number, "text after the Activetask lines: " + name +
                        " record (the Activetask lines end the task)");
        return false;
    }

    // The host block follows the cycle record directly.
    if (is_host_block(kind)) {
        // host_step_ is 1 after a cycle record, 2 after hostid, 3 after p_model or edd, and 4
        // after a GPU line. The run cycle, hostid, p_model, edd, edd, gpu goes 1, 2, 3, 3, 3, 4;
        // another edd would then be refused. A refused record leaves the step as it was.
        const bool ok =
            (kind == K::hostid && host_step_ == 1) || (kind == K::p_model && host_step_ == 2) ||
            (kind == K::edd && host_step_ == 3) ||
            ((kind == K::gpu || kind == K::gpu_message) && (host_step_ == 3 || host_step_ == 4));
        if (!ok) {
            const char* where = kind == K::hostid    ? "right after a cycle record"
                                : kind == K::p_model ? "right after the hostid record"
                                : kind == K::edd     ? "right after p_model or another edd"
                                                     : "in the host block (after p_model)";
            add(number, name + " record is not " + where);
        } else {
            host_step_ = kind == K::hostid ? 2 : kind == K::p_model || kind == K::edd ? 3 : 4;
        }
        return problem_count == before;
    }
    if (host_step_ == 2) add(number, "hostid record is not followed by its p_model record");
    // Any record that gets this far ends the host block, so a later host record is refused until
    // the next cycle record sets the step to 1.
    host_step_ = 0;

    if (kind == K::cycle) {
        const long long n = to_integer(record.value(0));
        if (phase_ == Phase::end_of_task) {
            add(number, "cycle record after the end-of-task records without a restart");
        } else if (n < 1) {
            add(number, "cycle number " + std::to_string(n) + " is below 1");
        } else if (cycle_seen_ && n != last_cycle_ + 1) {
            add(number, "cycle " + std::to_string(n) + " follows cycle " +
                            std::to_string(last_cycle_) +
                            " in the same process run (cycles count by one)");
        } else if (!cycle_seen_ && previous_cycle_ > 0 && n > previous_cycle_ + 1) {
            // After a restart the count may go back or repeat but not jump ahead: with 12 as the
            // last cycle, 9 and 13 pass and 14 is reported.
            add(number, "cycle " + std::to_string(n) +
                            " after a restart skips cycles: the last "
                            "one before it was " +
                            std::to_string(previous_cycle_));
        }
        cycle_seen_ = true;
        // Even a wrong number becomes the new reference, so 5, 8, 9 gives one problem and not two.
        last_cycle_ = n;
        phase_ = Phase::cycle;
        host_step_ = 1;
        closing_step_ = 0;
        cycle_time_known_ = false;
        return problem_count == before;
    }

    if (kind == K::activetask) {
        if (phase_ == Phase::start || phase_ == Phase::header)
            add(number, "Activetask line before the first cycle");
        phase_ = Phase::active_lines;
        return problem_count == before;
    }

    if (record.timed && kind != K::new_wu) {
        // The first timed record after a cycle record sets the time for that cycle. A differing
        // one does not replace it, so later records are still compared with the first. New_wu is
        // exempt and may carry another time.
        if (cycle_time_known_ && record.time != cycle_time_) {
            add(number, name + " record carries the time " + std::to_string(record.time) +
                            " where this cycle's records carry " + std::to_string(cycle_time_));
        } else {
            cycle_time_known_ = true;
            cycle_time_ = record.time;
        }
    }

    if (const int step = end_step_of(kind); step > 0) {
        // Equal ranks pass, so Dl_app, Dl_app, run is in order, while New_wu after Dl_app is
        // reported. end_step_ counts only within this phase, so the first end record may have any
        // rank.
        if (phase_ == Phase::end_of_task && step < end_step_)
            add(number, name +
                            " record after the end-of-task records that follow it "
                            "(order: New_wu, Dl_app, run)");
        phase_ = Phase::end_of_task;
        end_step_ = step;
        return problem_count == before;
    }

    // Records of the cycle's survey and of its finished tasks.
    if (phase_ == Phase::before_cycle) {
        add(number, name + " record before the first cycle record");
    } else if (phase_ == Phase::end_of_task) {
        add(number, name + " record after the end-of-task records without a restart");
    }
    if (is_survey(kind)) {
        // -1 means that a task's run record has been seen in this cycle, which ends the survey. A
        // survey record inside a group still open was already reported above.
        if (closing_step_ < 0)
            add(number, name + " record after this cycle's finished-task records");
        if (kind == K::delai) pending_delai_ = true;
        if (kind == K::active_project) pending_active_project_ = true;
        return problem_count == before;
    }
    const int step = closing_step_of(kind);
    if (step > 0) {
        // Gaps are fine but steps back are not: upload, check, run goes 1, 4, 7 and passes, while
        // conso then download goes 3, 2 and is reported. After a run record the -1 lets the next
        // task start at any rank.
        if (closing_step_ > 0 && step <= closing_step_)
            add(number, name +
                            " record out of order among a finished task's records "
                            "(upload, download, conso, check, occupation, duree, run)");
        closing_step_ = step == 7 ? -1 : step;
    }
    return problem_count == before;
}

// Reports what no following record can reveal any more. A torn line does not reach line(), so a
// journal made of one torn line is still in the start phase and is reported as torn, not also as
// empty.
void StructureCheck::finish(long long last_line, bool torn) {
    if (torn) add(last_line, "last line is torn: it has no line end");
    if (phase_ == Phase::start && !torn) add(1, "empty journal: no header");
    if (phase_ == Phase::header) add(last_line, "header is incomplete at the end of the journal");
    if (pending_delai_) add(last_line, "delai record is not followed by its resources record");
    if (pending_active_project_)
        add(last_line, "active_project record is not followed by its projet record");
    if (closing_step_ > 0) add(last_line, "a finished task's records end without its run record");
    if (host_step_ == 2) add(last_line, "hostid record is not followed by its p_model record");
}

// Appends more bytes behind the unread ones. False means the end of the file or a read error,
// which failed_ tells apart.
bool LineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        // Moving the unread bytes to the front, or growing the buffer below, invalidates the view
        // that next() gave out before; a line is valid until the next call.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // The buffer is still full after the move when a single line fills it, so it doubles until the
    // line fits.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const size_t n = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    if (n == 0) {
        failed_ = std::ferror(file_) != 0;
        eof_ = true;
        return false;
    }
    if (on_bytes) on_bytes(buffer_.data() + end_, n);
    bytes_ += n;
    end_ += n;
    return true;
}

// Gives the next line without its line end. Leftover bytes at the end of the file come back as a
// torn line, but after a read error they are dropped, since the rest of that line is unknown.
bool LineReader::next(std::string_view& line, bool& torn) {
    torn = false;
    size_t scanned = begin_;
    for (;;) {
        const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
        if (nl) {
            const char* p = static_cast<const char*>(nl);
            line = std::string_view(buffer_.data() + begin_, p - (buffer_.data() + begin_));
            begin_ = static_cast<size_t>(p - buffer_.data()) + 1;
            return true;
        }
        // Kept relative to begin_, which fill() may move to 0. With begin_ 100, end_ 160 and no
        // line end found, the offset is 60 and the search resumes at 60, so no byte is scanned
        // twice.
        const size_t offset = scanned - begin_ + (end_ - scanned);
        if (!fill()) {
            if (end_ > begin_ && !failed_) {
                line = std::string_view(buffer_.data() + begin_, end_ - begin_);
                begin_ = end_;
                torn = true;
                return true;
            }
            return false;
        }
        scanned = begin_ + offset;
    }
}

namespace {

// Sets status 0 for a journal in order, 1 for problems in its structure and 2 for a failed read.
CheckResult run_check(LineReader& reader, const RecordVisitor& visit, size_t max_problems) {
    CheckResult result;
    StructureCheck structure;
    Record record;
    std::string_view text;
    bool torn = false;
    long long number = 0;
    while (reader.next(text, torn)) {
        ++number;
        // The torn line is counted but not parsed, as its content may be cut off.
        if (torn) break;
        const bool ok = structure.line(number, text, record);
        // The visitor stops receiving records at the first problem, though the checking goes on.
        // It may already have seen the earlier ones, so a caller has to look at the status before
        // relying on them.
        if (ok && visit && structure.problem_count == 0) visit(number, record);
        // Trimming after every line keeps memory bounded on a badly broken journal; problem_count
        // still holds the full number.
        if (structure.problems.size() > max_problems) structure.problems.resize(max_problems);
    }
    structure.finish(number, torn);
    if (structure.problems.size() > max_problems) structure.problems.resize(max_problems);
    result.lines = number;
    result.bytes = reader.bytes();
    result.problems = std::move(structure.problems);
    result.problem_count = structure.problem_count;
    if (reader.failed()) {
        result.status = 2;
        // Added after the trimming, so the read error is kept even when the list is full.
        result.problems.push_back({number + 1, std::string("read error: ") + std::strerror(errno)});
    } else {
        result.status = result.problem_count > 0 ? 1 : 0;
    }
    return result;
}

}  // namespace

CheckResult check_file(const std::string& path, const RecordVisitor& visit, size_t max_problems) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        CheckResult result;
        result.status = 2;
        result.problems.push_back({0, std::string("cannot read: ") + std::strerror(errno)});
        result.problem_count = 1;
        return result;
    }
    LineReader reader(file);
    CheckResult result = run_check(reader, visit, max_problems);
    // Saved because fclose may change errno.
    const int saved = errno;
    std::fclose(file);
    if (result.status == 2) {
        result.problems.back().what = std::string("cannot read: ") + std::strerror(saved);
        // Counts the entries kept, the read error among them, so no "more problems" line follows.
        result.problem_count = result.problems.size();
    }
    return result;
}

// Hashes the file in blocks of up to 1 MiB. An empty string means that the file could not be
// opened or read, with errno kept for the caller; an empty file still gives a hash.
std::string identity_of(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return "";
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
        hash.update(buffer.data(), n);
    const bool failed = std::ferror(file) != 0;
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return failed ? "" : hash.hex();
}

CheckResult check_text(std::string_view text, size_t max_problems) {
    // Runs the same reader as files do, through a temporary file.
    std::FILE* file = std::tmpfile();
    if (!file) return CheckResult{2, {{0, "cannot create a temporary file"}}, 1, 0, 0};
    std::fwrite(text.data(), 1, text.size(), file);
    // Goes back to the start, and is also required between writing to a stream and reading from
    // it.
    std::rewind(file);
    LineReader reader(file);
    CheckResult result = run_check(reader, nullptr, max_problems);
    std::fclose(file);
    return result;
}

// Writes one line per problem, as "name:12: text".
std::string format_problems(const std::string& file, const CheckResult& result) {
    std::string out;
    for (const Problem& p : result.problems) {
        out += file;
        if (p.line > 0) {
            out += ':';
            out += std::to_string(p.line);
        }
        out += ": ";
        out += p.what;
        out += '\n';
    }
    // With 250 problems found and 100 kept, this reports 150 more.
    if (result.problem_count > result.problems.size())
        out += file + ": " + std::to_string(result.problem_count - result.problems.size()) +
               " more problems not shown\n";
    return out;
}

}  // namespace journals
