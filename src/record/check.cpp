/*
 * Checks a journal of text records for well-formed lines and a legal order of records, and gathers
 * the problems with their line numbers. Bytes flow from a ByteSource into LineReader, which cuts
 * them into lines, then into LineJoiner, which puts records split by line feeds back together, and
 * last into StructureCheck, a state machine over phases and steps. Records it accepts reach the
 * visitor as long as no problem has been found. LineJoiner holds some lines back, so the flow ends
 * with its release() and then StructureCheck::finish(), in that order. The result's status is 0
 * without problems, 1 with problems and 2 when the bytes could not be read.
 */
#include "record/check.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>


namespace journals {

namespace {

using K = RecordKind;

// Rank of a record among those that end a task. Both run kinds share rank 3, and 0 marks a record
// of another sort, which accept() relies on when it tests for step > 0.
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

// The count is kept apart from the list because the list is cut to a maximum elsewhere, while
// accept() compares counts to learn whether a record raised a problem.
void StructureCheck::add(long long line, std::string what) {
    ++problem_count;
    problems.push_back({line, std::move(what)});
}

bool StructureCheck::line(long long number, std::string_view text, Record& record) {
    std::string error;
    const bool parsed = parse_record(text, record, error);
    return accept(number, text, record, parsed, error);
}

// Returns true only when this record added no problem. After most problems the state still moves
// on as if the record had been in place, so that one fault is not reported again at each record
// that follows.
bool StructureCheck::accept(long long number, std::string_view text, Record& record,
                            bool parsed, const std::string& error) {
    if (!parsed) {
        // The GPU detection writes its message lines as they come; a line of text in the GPU
        // part of the host block is one of them even when its wording is new.
        const bool in_gpu_part = host_step_ == 3 || host_step_ == 4;
        // Four things must hold for new wording to pass: the parser failed on an unknown record,
        // the line is not empty, it does not begin with a digit and it holds no semicolon.
        // Otherwise the parser's own error is reported.
        if (!in_gpu_part || error.rfind("unknown record", 0) != 0 || text.empty() ||
            (text[0] >= '0' && text[0] <= '9') || text.find(';') != std::string_view::npos) {
            add(number, error);
            return false;
        }
        // Starts from a fresh record so that nothing the failed parse left behind is taken for
        // part of the message.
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
    // Cleared whether or not the partner came, so a missing partner is reported once. A line
    // refused above returns before this point and leaves the wait open.
    pending_delai_ = false;
    pending_active_project_ = false;

    // The header: first in the file, and again whole at every restart of the task.
    if (kind == K::method) {
        if (phase_ == Phase::header)
            add(number, "header is incomplete: a method 3 record follows before Credit_cycle");
        // Remembers where the run before the restart stopped. A run that wrote no cycle has
        // last_cycle_ at 0 and keeps the older value: after cycle 12, two headers in a row still
        // leave 12 here.
        if (phase_ != Phase::start)
            previous_cycle_ = last_cycle_ > 0 ? last_cycle_ : previous_cycle_;
        phase_ = Phase::header;
        header_step_ = 1;
        // Everything that belongs to one process run starts over. The host id is left out on
        // purpose of this reset, since it must stay the same across restarts.
        host_step_ = closing_step_ = end_step_ = 0;
        cycle_seen_ = cycle_time_known_ = closing_seen_ = false;
        last_cycle_ = 0;
        return problem_count == before;
    }
    if (phase_ == Phase::start) {
        add(number, "the journal does not begin with its header (method 3 record), but with a " +
                        name + " record");
        // Leaving Phase::start makes this problem appear once, not at each later record.
        phase_ = Phase::before_cycle;
        // These two would also fail the header test just below, giving a second problem for the
        // same line.
        if (kind == K::longueur_wu || kind == K::credit_cycle) return false;
    }
    if (kind == K::longueur_wu || kind == K::credit_cycle) {
        const int step = kind == K::longueur_wu ? 2 : 3;
        // The method record is step 1, Longueur_wu 2 and Credit_cycle 3, and each must follow the
        // step before it. Credit_cycle straight after method has step 3 while header_step_ is 1,
        // not 2, so it is reported and the header stays incomplete.
        if (phase_ != Phase::header || header_step_ != step - 1) {
            add(number, name +
                            " record outside a header: a header in the middle of the journal "
                            "must come whole after a restart (method 3, Longueur_wu, "
                            "Credit_cycle)");
        } else {
            header_step_ = step;
            if (step == 3) {
                phase_ = Phase::before_cycle;
            }
        }
        return problem_count == before;
    }
    if (phase_ == Phase::header) {
        add(number, "header is incomplete: " + name + " record where " +
                        (header_step_ == 1 ? "Longueur_wu" : "Credit_cycle") + " is expected");
        // Gives up on the broken header, so the records after it are judged as if it had been
        // whole.
        phase_ = Phase::before_cycle;
    }
    // These may stand only between a header and the first cycle of that run. They change no state,
    // so several in a row pass.
    if (kind == K::cache_wait || kind == K::cache_unlocked) {
        if (phase_ != Phase::before_cycle || cycle_seen_)
            add(number, name + " record is not right after a header");
        return problem_count == before;
    }
    // Only a new header gets out of this phase, and it was dealt with above. The phase is kept, so
    // each further record of another kind is reported too.
    if (phase_ == Phase::active_lines && kind != K::activetask) {
        add(number, "text after the Activetask lines: " + name +
                        " record (the Activetask lines end the task)");
        return false;
    }

    // The host block follows the cycle record directly.
    if (is_host_block(kind)) {
        // host_step_ says what may come next: 1 after a cycle, 2 after hostid, 3 after p_model or
        // edd, 4 after a GPU line, 0 outside the block. Cycle, hostid, p_model, edd, edd, gpu runs
        // through 1, 2, 3, 3, 3, 4; an edd after that is refused, because the step is no longer 3.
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
        if (kind == K::hostid) {
            const std::string id(record.value(0));
            if (host_known_ && id != host_id_)
                add(number, "host id " + id + " differs from the journal's host id " + host_id_ +
                                " (one journal is written by one host)");
            // The latest id becomes the one to compare with, even after a mismatch, so a changed
            // id is reported at the change and not at each later hostid.
            host_known_ = true;
            host_id_ = id;
        }
        return problem_count == before;
    }
    // Step 1 is no fault here: a cycle need not have a host block. Step 2 means hostid came
    // without p_model. Any record reaching this point closes the block, so a later edd or GPU
    // record is out of place until the next cycle.
    if (host_step_ == 2) add(number, "hostid record is not followed by its p_model record");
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
            add(number, "cycle " + std::to_string(n) +
                            " after a restart skips cycles: the last "
                            "one before it was " +
                            std::to_string(previous_cycle_));
        }
        cycle_seen_ = true;
        // The number read is taken over even when it was wrong, so a jump from 5 to 9 is reported
        // once and 10 then passes.
        last_cycle_ = n;
        phase_ = Phase::cycle;
        host_step_ = 1;
        closing_step_ = 0;
        cycle_time_known_ = closing_seen_ = false;
        return problem_count == before;
    }

    if (kind == K::activetask) {
        if (phase_ == Phase::start || phase_ == Phase::header)
            add(number, "Activetask line before the first cycle");
        phase_ = Phase::active_lines;
        return problem_count == before;
    }

    // The first timed record after a cycle record sets the time that the others of that cycle must
    // carry. A differing one does not replace it: with 100, 101, 100 only the second is reported.
    // New_wu is exempt.
    if (record.timed && kind != K::new_wu) {
        if (cycle_time_known_ && record.time != cycle_time_) {
            add(number, name + " record carries the time " + std::to_string(record.time) +
                            " where this cycle's records carry " + std::to_string(cycle_time_));
        } else {
            cycle_time_known_ = true;
            cycle_time_ = record.time;
        }
    }

    if (const int step = end_step_of(kind); step > 0) {
        // Equal steps pass, so a kind may repeat, and steps may be left out. Only going back is
        // reported, such as Dl_app (2) after a run record (3).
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
        if (closing_seen_)
            add(number, name + " record after this cycle's finished-task records");
        // The wait set here is settled by the very next record that parses, or by finish() when
        // none comes.
        if (kind == K::delai) pending_delai_ = true;
        if (kind == K::active_project) pending_active_project_ = true;
        return problem_count == before;
    }
    // A finished task's records come in the order upload, download, conso, check, occupation,
    // duree, run, each only when there is something to say: a task that finished before this
    // task saw it executing has no run record. A record that does not come later in that order
    // than the one before it begins the next task's records.
    const int step = closing_step_of(kind);
    if (step > 0) {
        // From here until the next cycle record or header, a survey record is out of place.
        closing_seen_ = true;
        closing_step_ = step == 7 ? 0 : step;
    }
    return problem_count == before;
}

// Call once, after the last record was accepted: it reports whatever is still waiting for a
// partner or a next step.
void StructureCheck::finish(long long last_line, bool torn) {
    if (torn) add(last_line, "last line is torn: it has no line end");
    // A file holding nothing but a torn line is still in Phase::start, because that line is never
    // passed to accept(). Testing torn keeps it from being called empty as well.
    if (phase_ == Phase::start && !torn) add(1, "empty journal: no header");
    if (phase_ == Phase::header) add(last_line, "header is incomplete at the end of the journal");
    if (pending_delai_) add(last_line, "delai record is not followed by its resources record");
    if (pending_active_project_)
        add(last_line, "active_project record is not followed by its projet record");
    if (host_step_ == 2) add(last_line, "hostid record is not followed by its p_model record");
}

// Reads more bytes behind the unread ones, after moving those to the front of the buffer. The move
// overwrites the place a line returned earlier points to, so such a view holds only until the next
// call of next().
bool LineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // There must be room left, or a read of 0 bytes would pass for the end. next() sees to this by
    // calling with at most max_line_length unread bytes, which needs buffer_size to be larger than
    // that.
    const size_t n = source_.read(buffer_.get() + end_, buffer_size - end_);
    if (n == 0) {
        // Zero bytes can mean the end or a failure; only the source can tell which.
        failed_ = source_.end().status != 0;
        eof_ = true;
        return false;
    }
    // The observer gets the raw bytes once each, before they are cut into lines, so it also sees
    // those of lines that are dropped.
    if (on_bytes) on_bytes(buffer_.get() + end_, n);
    bytes_ += n;
    end_ += n;
    return true;
}

// Gives the next line without its line feed, as a view into the buffer. An overlong line comes
// back as an empty view with too_long set, so that it still counts as a line. False means the end
// or a failed read.
bool LineReader::next(std::string_view& line, bool& torn) {
    torn = false;
    too_long = false;
    size_t scanned = begin_;
    for (;;) {
        const void* nl = std::memchr(buffer_.get() + scanned, '\n', end_ - scanned);
        if (nl) {
            const char* p = static_cast<const char*>(nl);
            const size_t length = static_cast<size_t>(p - (buffer_.get() + begin_));
            if (length > max_line_length) too_long = true;
            line = too_long ? std::string_view() : std::string_view(buffer_.get() + begin_, length);
            begin_ = static_cast<size_t>(p - buffer_.get()) + 1;
            return true;
        }
        // A line longer than any the task writes is dropped as it is read, up to its end.
        if (end_ - begin_ > max_line_length) {
            too_long = true;
            begin_ = end_;
        }
        // The bytes already searched need not be searched again, but fill() may shift them. With
        // begin_ at 100 and end_ at 130 the offset is 30; after the shift begin_ is 0 and the
        // search goes on at 30.
        const size_t offset = end_ - begin_;
        if (!fill()) {
            // After a failed read the bytes left over are not returned: the line was cut by the
            // failure, which says nothing about how the journal ends.
            if ((end_ > begin_ || too_long) && !failed_) {
                line = too_long ? std::string_view()
                                : std::string_view(buffer_.get() + begin_, end_ - begin_);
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

// A record whose last field is a free text: a line feed in that text continues it on the next
// line.
bool ends_in_free_text(const Record& record) {
    return record.verbatim || record.kind == K::resources || record.kind == K::run_end ||
           record.kind == K::activetask;
}

// The lines of a record whose texts held line feeds are put back together: a line that does
// not parse on its own is joined to the lines that follow it, and a line ending in a free
// text to a following line that does not parse on its own, as long as the joined text parses.
class LineJoiner {
  public:
    LineJoiner(StructureCheck& structure, const RecordVisitor& visit, CheckResult& result,
               size_t max_problems)
        : structure_(structure), visit_(visit), result_(result), max_problems_(max_problems) {}

    // Takes the lines in order and may keep one back until the next shows whether it goes on, so
    // the caller must call release() after the last line.
    void line(long long number, std::string_view text) {
        Record& record = record_;
        std::string error;
        bool parsed = parse_record(text, record, error, &known_);
        // A line that begins as a record does is one, broken or not: never the rest of a text.
        const bool continues = !parsed && !starts_record(text);
        if (!held_.empty()) {
            // At most eight lines make up one record, and the joined text, line feed included,
            // must fit the limit of a single line.
            if (continues && held_lines_ < 8 &&
                held_.back().size() + 1 + text.size() <= max_line_length) {
                std::string joined = held_.back() + '\n';
                joined.append(text);
                std::string joined_error;
                // The join is tried in a record and error of its own, because the line's own parse
                // is still needed if the join is refused.
                Record joined_record;
                const bool joined_parsed =
                    parse_record(joined, joined_record, joined_error, &known_);
                // A held text that parses grows only if the result parses too; otherwise the new
                // line stands alone. A held text that does not parse yet takes the line either
                // way, as a later one may complete it.
                if (joined_parsed || !held_parsed_) {
                    if (joined_parsed) {
                        held_.assign(1, std::move(joined));
                        held_parsed_ = true;
                    } else {
                        held_.push_back(std::move(joined));
                    }
                    ++held_lines_;
                    // The lines are also kept as read, so that release() can report each under its
                    // own number if no join ever parses.
                    lines_.push_back(std::string(text));
                    return;
                }
            }
            // The held text goes out before the current line is judged. This keeps records in
            // order and brings known_ and the GPU state up to date for the tests below.
            release();
            // What the record before said may settle how this one splits.
            if (parsed && record.verbatim) parsed = parse_record(text, record, error, &known_);
        }
        // In the GPU part of a host block a line of any wording is a detection message, unless
        // it begins as a record does: then it is the first line of a record cut by a line feed.
        if ((parsed && ends_in_free_text(record)) ||
            (!parsed && !text.empty() && (!structure_.in_gpu_part() || starts_record(text)))) {
            held_.assign(1, std::string(text));
            lines_.assign(1, std::string(text));
            held_parsed_ = parsed;
            held_line_ = number;
            held_lines_ = 1;
            return;
        }
        deliver(number, text, record, parsed, error);
    }

    // Hands over what is held: a joined record, or its lines one by one when they never
    // parsed together.
    void release() {
        if (held_.empty()) return;
        Record record;
        std::string error;
        if (held_parsed_) {
            const std::string text = std::move(held_.front());
            // record and error are passed by reference, so the parse has filled them before
            // deliver() begins, whatever the order in which the arguments are evaluated.
            deliver(held_line_, text, record, parse_record(text, record, error, &known_), error);
        } else {
            const std::vector<std::string> lines = std::move(lines_);
            for (size_t i = 0; i < lines.size(); ++i) {
                const bool parsed = parse_record(lines[i], record, error, &known_);
                deliver(held_line_ + static_cast<long long>(i), lines[i], record, parsed, error);
            }
        }
        held_.clear();
        lines_.clear();
    }

  private:
    void deliver(long long number, std::string_view text, Record& record, bool parsed,
                 const std::string& error) {
        const bool ok = structure_.accept(number, text, record, parsed, error);
        // Only accepted records teach known_, so a misplaced one has no influence on how later
        // lines are split.
        if (ok) known_.learn(record);
        if (ok && record.verbatim) ++result_.verbatim;
        // The count never goes down, so the first problem anywhere ends the visits for the rest of
        // the journal. A visitor may by then have seen the records before it.
        if (ok && visit_ && structure_.problem_count == 0) visit_(number, record, text);
        // Cut after each record, which bounds the memory a badly broken journal can take;
        // problem_count keeps the full number.
        if (structure_.problems.size() > max_problems_)
            structure_.problems.resize(max_problems_);
    }

    StructureCheck& structure_;
    const RecordVisitor& visit_;
    CheckResult& result_;
    size_t max_problems_;
    KnownTexts known_;
    Record record_;  // the line's record, whose values keep their room from line to line
    std::vector<std::string> held_;   // the text held: one joined record, or its last join
    std::vector<std::string> lines_;  // the lines held, as read
    bool held_parsed_ = false;
    long long held_line_ = 0;
    int held_lines_ = 0;
};

CheckResult run_check(LineReader& reader, const ByteSource& source, const RecordVisitor& visit,
                      size_t max_problems) {
    CheckResult result;
    StructureCheck structure;
    LineJoiner joiner(structure, visit, result, max_problems);
    std::string_view text;
    bool torn = false;
    long long number = 0;
    while (reader.next(text, torn)) {
        ++number;
        if (reader.too_long) {
            // Releasing first keeps the problems in line order and stops a record from being
            // joined across the dropped line.
            joiner.release();
            structure.add(number, "line is longer than any the task writes (more than " +
                                      std::to_string(max_line_length) + " bytes)");
            if (torn) break;
            continue;
        }
        // A torn line is counted but not parsed, since its text may be incomplete; finish()
        // reports it.
        if (torn) break;
        joiner.line(number, text);
    }
    // The record still held may change the phase or open a wait, so it must be accepted before
    // finish() looks at them.
    joiner.release();
    structure.finish(number, torn);
    // Problems added directly, for overlong lines and by finish(), have not gone through the cut
    // in deliver().
    if (structure.problems.size() > max_problems) structure.problems.resize(max_problems);
    result.lines = number;
    result.bytes = reader.bytes();
    result.problems = std::move(structure.problems);
    result.problem_count = structure.problem_count;
    const ByteSource::End end = reader.failed() ? source.end() : ByteSource::End{};
    if (end.status == 2) {
        result.status = 2;
        // Reported at the line after the last one returned, which is where reading stopped. The
        // count is then set to the number listed, so no further problems are announced as not
        // shown.
        result.problems.push_back({number + 1, end.why});
        result.problem_count = result.problems.size();
    } else if (end.status == 1) {
        // Why the bytes stopped short comes first: what the lines show follows from it.
        result.status = 1;
        result.problems.insert(result.problems.begin(), {0, end.why});
        ++result.problem_count;
    } else {
        result.status = result.problem_count > 0 ? 1 : 0;
    }
    return result;
}

CheckResult unreadable(const std::string& why) {
    CheckResult result;
    result.status = 2;
    result.problems.push_back({0, "cannot read: " + why});
    result.problem_count = 1;
    return result;
}

// Reads from an open file that it does not own; check_file() closes it.
class FileSource : public ByteSource {
  public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    size_t read(char* into, size_t room) override {
        const size_t n = std::fread(into, 1, room, file_);
        // errno is saved at once, as later library calls may change it. The error is looked at
        // only when nothing was read, so bytes that came before it are still used.
        if (n == 0 && std::ferror(file_)) error_ = errno;
        return n;
    }
    End end() const override {
        if (!error_) return {};
        return {2, std::string("cannot read: ") + std::strerror(error_)};
    }

  private:
    std::FILE* file_;
    int error_ = 0;
};

// Keeps a view and no copy, so the text must outlive the check. Once it is used up, read() returns
// 0, which LineReader takes as the end.
class TextSource : public ByteSource {
  public:
    explicit TextSource(std::string_view text) : rest_(text) {}
    size_t read(char* into, size_t room) override {
        const size_t n = rest_.copy(into, room);
        rest_.remove_prefix(n);
        return n;
    }
    End end() const override { return {}; }

  private:
    std::string_view rest_;
};

}  // namespace

CheckResult check_source(ByteSource& source, const RecordVisitor& visit, size_t max_problems,
                         const ByteObserver& on_bytes) {
    LineReader reader(source);
    if (on_bytes) reader.on_bytes = on_bytes;
    return run_check(reader, source, visit, max_problems);
}

// Returns the reason why the path cannot be used, or an empty string when it is a regular file.
// Symbolic links are followed.
std::string not_a_regular_file(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return ec.message();
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    return "";
}

CheckResult check_file(const std::string& path, const RecordVisitor& visit, size_t max_problems,
                       const ByteObserver& on_bytes) {
    // Comes before the open, because opening a named pipe for reading can block until something
    // writes to it.
    if (const std::string why = not_a_regular_file(path); !why.empty()) return unreadable(why);
    // Binary mode keeps the bytes as stored, so the byte count and the observer see no translated
    // line ends.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return unreadable(std::strerror(errno));
    FileSource source(file);
    CheckResult result = check_source(source, visit, max_problems, on_bytes);
    std::fclose(file);
    return result;
}

CheckResult check_text(std::string_view text, size_t max_problems) {
    TextSource source(text);
    return check_source(source, nullptr, max_problems);
}

// Makes bytes printable on one line: printable ASCII stays, the rest becomes \x and two hex
// digits. Byte 0xE9 gives 14 and 9, so \xe9, and a line feed gives \x0a. The backslash is doubled
// so that an escape cannot be confused with the same characters in the input. The loop needs
// unsigned char, as a negative value would index outside digits.
std::string quoted(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// One line per listed problem, in the form name:line: text. Both name and text are quoted, so a
// line feed inside them cannot break a line in two.
std::string format_problems(const std::string& file, const CheckResult& result) {
    const std::string name = journals::quoted(file);
    std::string out;
    for (const Problem& p : result.problems) {
        out += name;
        if (p.line > 0) {
            out += ':';
            out += std::to_string(p.line);
        }
        out += ": ";
        out += journals::quoted(p.what);
        out += '\n';
    }
    // With 250 problems counted and 100 listed, the last line says 150 more.
    if (result.problem_count > result.problems.size())
        out += name + ": " + std::to_string(result.problem_count - result.problems.size()) +
               " more problems not shown\n";
    return out;
}

}  // namespace journals
