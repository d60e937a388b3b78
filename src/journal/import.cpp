#include "journal/import.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "journal/journal_file.h"
#include "journal/sha256.h"
#include "journal/schema.h"
#include "journal/summaries.h"

namespace journals {

namespace {

using K = RecordKind;

// Every text column holds stored_text() of the journal's bytes.
Value text(std::string_view v) { return stored_text(v); }

// Numbers the check accepted, written the one way both databases read back alike.
Value integer(std::string_view v) { return std::to_string(to_integer(v)); }

std::string real_text(double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

Value real(std::string_view v) { return real_text(to_number(v)); }

// Where a byte first stands in a short text (a number), or npos: a plain loop, which costs
// less than memchr's call on a few bytes.
size_t position_of(char byte, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == byte) return i;
    return std::string_view::npos;
}

// Whether a whole number the check accepted is already written as std::to_string() writes its
// value: no leading zero, no "-0".
bool integer_as_written(std::string_view v) {
    const std::string_view digits = v.substr(!v.empty() && v[0] == '-');
    return !digits.empty() && digits.size() <= 18 && (digits[0] != '0' || v.size() == 1);
}

// Whether a number the check accepted ("%g" of a slot size) is already written as real_text()
// writes its value: the shortest digits that read back as the same double, in fixed notation
// unless scientific is shorter. Holds for a plain decimal of at most 15 significant digits
// (every such decimal reads back as itself) without a leading zero, a trailing zero after the
// point or a sign, whose fixed form is no longer than its scientific one. One pass over the
// text; `dot` is where its point is (its size when it has none).
bool real_as_written(std::string_view v, size_t& dot) {
    dot = v.size();
    size_t nonzero_first = v.size(), nonzero_last = 0;  // the first and last digit other than 0
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '.' && dot == v.size()) {
            dot = i;
        } else if (c < '0' || c > '9') {
            return false;
        } else if (c != '0') {
            nonzero_first = std::min(nonzero_first, i);
            nonzero_last = i;
        }
    }
    if (dot == 0 || dot + 1 == v.size() || (dot > 1 && v[0] == '0')) return false;
    if (dot < v.size() && v.back() == '0') return false;
    if (nonzero_first == v.size()) return dot == v.size() && v.size() == 1;  // "0"
    // The significant digits and the decimal exponent of the first of them.
    const size_t significant =
        nonzero_last - nonzero_first + 1 - (nonzero_first < dot && dot < nonzero_last ? 1 : 0);
    const long exponent = nonzero_first < dot ? static_cast<long>(dot - nonzero_first) - 1
                                              : -static_cast<long>(nonzero_first - dot);
    if (significant > 15) return false;
    const long magnitude = exponent < 0 ? -exponent : exponent;
    const size_t scientific =
        significant + (significant > 1 ? 1 : 0) + 2 + (magnitude >= 100 ? 3 : 2);
    return v.size() <= scientific;
}

// The longest number written by write_integer() or write_real().
constexpr size_t max_number_text = 32;

// Writes a whole number the check accepted as std::to_string() writes its value, at `out`;
// returns what it wrote.
std::string_view write_integer(char*& out, std::string_view v) {
    char* const begin = out;
    if (integer_as_written(v)) {
        std::memcpy(out, v.data(), v.size());
        out += v.size();
    } else {
        out = std::to_chars(out, out + max_number_text, to_integer(v)).ptr;
    }
    return std::string_view(begin, static_cast<size_t>(out - begin));
}

// A number as real_text() writes it; `dot` where its point is (its size when it has none)
// when it is a plain decimal (no sign, no exponent), else npos.
struct RealText {
    std::string_view text;
    size_t dot = std::string_view::npos;
};

// Writes a number the check accepted as real_text() writes its value, at `out`; returns what
// it wrote.
RealText write_real(char*& out, std::string_view v) {
    char* const begin = out;
    RealText written;
    if (real_as_written(v, written.dot)) {
        std::memcpy(out, v.data(), v.size());
        out += v.size();
    } else {
        const auto [end, ec] = std::to_chars(out, out + max_number_text, to_number(v));
        out = ec == std::errc() ? end : begin;
        if (out == begin) *out++ = '0';
        written.dot = std::string_view::npos;
        const std::string_view text(begin, static_cast<size_t>(out - begin));
        if (position_of('-', text) == std::string_view::npos &&
            position_of('e', text) == std::string_view::npos)
            written.dot = std::min(position_of('.', text), text.size());
    }
    written.text = std::string_view(begin, static_cast<size_t>(out - begin));
    return written;
}

// Whether one whole number, as std::to_string() writes it, is greater than another: by their
// texts while neither has a sign.
bool greater_integer(std::string_view a, std::string_view b) {
    if (a[0] == '-' || b[0] == '-') return to_integer(a) > to_integer(b);
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Whether one number, as real_text() writes it, is greater than another: by their texts while
// both are plain decimals, whose digits then order them.
bool greater_real(const RealText& a, const RealText& b) {
    if (a.dot == std::string_view::npos || b.dot == std::string_view::npos)
        return to_number(a.text) > to_number(b.text);
    if (a.dot != b.dot) return a.dot > b.dot;
    const int whole = a.text.compare(0, a.dot, b.text, 0, b.dot);
    if (whole != 0) return whole > 0;
    return a.text.substr(a.dot) > b.text.substr(b.dot);
}

// The elements of a list field's text, taken in order without cutting the text into views
// first; an empty text has none.
struct ListElements {
    explicit ListElements(std::string_view text)
        : rest(text),
          count(text.empty() ? 0
                             : static_cast<size_t>(std::count(text.begin(), text.end(), ';')) + 1) {
    }
    std::string_view next() {
        const size_t end = position_of(';', rest);
        const std::string_view element = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        return element;
    }
    std::string_view rest;
    size_t count;
};

// The key of a row, from the journal's bytes of its texts.
Value key_of(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> stored;
    for (std::string_view t : texts) stored.push_back(stored_text(t));
    return row_key(std::vector<std::string_view>(stored.begin(), stored.end()));
}

struct TaskRow {
    Value project, app, app_key, user_friendly_name, platform, plan_class, model;
    Value first_seen, received, deadline, resources;
    Value input_bytes, final_cpu, final_elapsed, output_bytes, run_count, finished_at;
    Value reading_count, max_working_set, max_slot_kib;
};

// What a finished task's records say before its run record names it; a task that finished
// before this task saw it executing has no run record, and its records end at the next
// record that is not among them.
struct Closing {
    bool open = false;
    int step = 0;
    long long time = 0;
    std::string work_unit;
    // The task description's parts, for a task with no run record.
    std::optional<std::array<std::string, 6>> description;
    std::optional<std::string> output_bytes, upload_cpu, input_bytes, download_cpu, cpu, elapsed;
    std::string conso, check, occupation;
};

// Rows written by one journal are kept here only as far as they avoid writing a row again;
// beyond these counts the rows are written as they come, so memory stays bounded.
constexpr size_t max_tasks_held = 1024;
constexpr size_t max_keys_remembered = 4096;

// The task names whose rows this journal has written to a table, so that a row written once is
// added with a plain INSERT and only one written again is merged (an upsert costs PostgreSQL
// more). Names are kept as hashes, a bounded number of them: a hash met twice, or a name beyond
// the bound, only ever makes a row merged that could have been added.
class WrittenNames {
  public:
    bool may_hold(const std::string& name) const {
        return forgotten_ || hashes_.count(std::hash<std::string>{}(name)) > 0;
    }
    void add(const std::string& name) {
        if (hashes_.size() < max_keys_remembered)
            hashes_.insert(std::hash<std::string>{}(name));
        else if (!may_hold(name))
            forgotten_ = true;
    }

  private:
    std::unordered_set<size_t> hashes_;
    bool forgotten_ = false;
};

class Importer {
  public:
    // A host that BOINC vouches for keys every row of the journal from the start; the
    // journal's own host id is then only kept as its claim.
    Importer(Database& db, long long journal_id, const Origin& origin)
        : db_(db), id_(std::to_string(journal_id)), origin_(origin) {
        if (origin.host) host_id_ = std::to_string(*origin.host);
    }

    void record(const Record& r, long long line, std::string_view line_text) {
        // A delai record's times go to the resources record right after it, and to no other.
        std::vector<std::string> delai;
        delai.swap(delai_);
        const int step = closing_step_of(r.kind);
        if (closing_.open && (step == 0 || step <= closing_.step) && !r.verbatim)
            close_without_run();
        if (r.verbatim) {
            ++verbatim_;
            db_.execute(
                "INSERT INTO verbatim_records (journal_id, line, text) VALUES ($1, $2, $3)",
                {id_, std::to_string(line), text(line_text)});
            // The task name leads a run record: its task is finished all the same.
            if ((r.kind == K::run_finished || r.kind == K::run_finished_bare) && r.values.size())
                finished(r);
            else if (r.kind == K::run_finished || r.kind == K::run_finished_bare)
                close_without_run();
            return;
        }
        if (step > 0 && step < 7) {
            closing_.open = true;
            closing_.step = step;
            closing_.time = r.time;
        }
        switch (r.kind) {
            case K::method:
                ++process_runs_;
                if (!mhz_) mhz_ = integer(r.value(0));
                break;
            case K::longueur_wu:
                if (!planned_) planned_ = integer(r.value(0));
                break;
            case K::credit_cycle:
                if (!credit_) credit_ = real(r.value(0)), cycle_count_ = integer(r.value(1));
                break;
            case K::cycle:
                cycles_ = std::max(cycles_, to_integer(r.value(0)));
                break;
            case K::hostid:
                claimed_host_id_ = integer(r.value(0));
                if (!origin_.host) host_id_ = claimed_host_id_;
                break;
            case K::p_model: {
                Row row = {id_, host_id_, text(r.value(0)), integer(r.value(1)),
                           integer(r.value(2))};
                if (row == host_row_) break;
                host_row_ = row;
                db_.execute(
                    "INSERT INTO hosts (journal_id, host_id, model, client_ncpus, local_ncpus) "
                    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (journal_id) DO UPDATE SET host_id "
                    "= excluded.host_id, model = excluded.model, client_ncpus = "
                    "excluded.client_ncpus, local_ncpus = excluded.local_ncpus",
                    row);
                break;
            }
            case K::edd:
                if (!remember("edd", r)) break;
                db_.execute(
                    "INSERT INTO displays (journal_id, key, device_id, device_text, host_id) "
                    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (journal_id, key) DO UPDATE SET "
                    "device_text = excluded.device_text",
                    {id_, key_of({r.value(0)}), text(r.value(0)), text(r.value(1)), host_id_});
                break;
            case K::gpu:
                if (!remember("gpu", r)) break;
                db_.execute(
                    "INSERT INTO gpus (journal_id, key, vendor, device_num, name, chip, "
                    "compute_units, clock_mhz, host_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
                    "$9) ON CONFLICT (journal_id, device_num, key) DO UPDATE SET chip = "
                    "excluded.chip, compute_units = excluded.compute_units, clock_mhz = "
                    "excluded.clock_mhz",
                    {id_, key_of({r.value(0), r.value(2)}), text(r.value(0)), integer(r.value(1)),
                     text(r.value(2)), integer(r.value(3)), integer(r.value(4)),
                     integer(r.value(5)), host_id_});
                break;
            case K::delai:
                delai_ = {std::string(r.value(3)), std::string(r.value(4))};
                break;
            case K::resources:
                resources(r, delai);
                break;
            case K::active_project:
                if (!remember("active_project", r)) break;
                db_.execute(
                    "INSERT INTO journal_projects (journal_id, key, project, project_host_id, "
                    "time) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (journal_id, key) DO NOTHING",
                    {id_, key_of({r.value(0)}), text(r.value(0)), text(r.value(4)),
                     std::to_string(r.time)});
                break;
            case K::projet:
                if (!remember("projet", r)) break;
                db_.execute(
                    "INSERT INTO projects (journal_id, key, name, master_url) VALUES ($1, $2, $3, "
                    "$4) ON CONFLICT (journal_id, key) DO UPDATE SET master_url = "
                    "excluded.master_url",
                    {id_, key_of({r.value(1)}), text(r.value(1)), text(r.value(0))});
                break;
            case K::upload:
                describe(r);
                closing_.output_bytes = std::string(r.value(1));
                closing_.upload_cpu = std::string(r.value(2));
                break;
            case K::download:
                closing_.input_bytes = std::string(r.value(2));
                break;
            case K::download_completed:
                closing_.input_bytes = std::string(r.value(2));
                closing_.download_cpu = std::string(r.value(4));
                break;
            case K::conso:
                closing_.work_unit = std::string(r.value(0));
                describe(r);
                closing_.conso = std::string(r.value(2));
                break;
            case K::check:
                closing_.work_unit = std::string(r.value(0));
                describe(r);
                closing_.check = std::string(r.value(2));
                break;
            case K::occupation:
                describe(r);
                closing_.occupation = std::string(r.value(1));
                break;
            case K::duree:
                closing_.work_unit = std::string(r.value(0));
                describe(r);
                closing_.cpu = std::string(r.value(2));
                closing_.elapsed = std::string(r.value(3));
                break;
            case K::run_finished:
            case K::run_finished_bare:
                finished(r);
                break;
            case K::new_wu: {
                std::string_view app, name;
                split_app_pair(r.value(1), app, name);
                application(r.value(0), app, name);
                db_.execute(
                    "INSERT INTO new_work_units (journal_id, time, key, project, app, "
                    "user_friendly_name, count) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT "
                    "(journal_id, time, key) DO UPDATE SET count = excluded.count",
                    {id_, std::to_string(r.time), key_of({r.value(0), app}), text(r.value(0)),
                     text(app), text(name), integer(r.value(2))});
                break;
            }
            case K::dl_app: {
                std::string_view app, name;
                split_app_pair(r.value(1), app, name);
                application(r.value(0), app, name);
                db_.execute(
                    "INSERT INTO app_files (journal_id, key, project, app, bytes, time) VALUES "
                    "($1, $2, $3, $4, $5, $6) ON CONFLICT (journal_id, key) DO UPDATE SET bytes "
                    "= excluded.bytes",
                    {id_, key_of({r.value(0), app}), text(r.value(0)), text(app), real(r.value(2)),
                     std::to_string(r.time)});
                break;
            }
            case K::run_end:
            case K::run_end_bare: {
                TaskRow& task = task_of(r.value(0), r.description, r.time);
                task.run_count = integer(r.value(2));
                if (r.kind == K::run_end) task.resources = text(r.value(3));
                break;
            }
            case K::activetask:
                db_.execute(
                    "INSERT INTO active_tasks (journal_id, seq, description, resources) VALUES "
                    "($1, $2, $3, $4)",
                    {id_, std::to_string(active_seq_++), text(r.value(0)), text(r.value(1))});
                break;
            case K::gpu_message:
            case K::cache_wait:
            case K::cache_unlocked:
                break;
        }
        if (r.timed) {
            if (!first_time_ || r.time < *first_time_) first_time_ = r.time;
            if (!last_time_ || r.time > *last_time_) last_time_ = r.time;
        }
    }

    // Writes the tasks and the journal's own row; returns the number of tasks. Throws a
    // DatabaseError marked duplicate when the same bytes were imported before.
    long long finish(const std::string& file, const CheckResult& check, long long received) {
        const Origin& origin = origin_;
        if (closing_.open) close_without_run();
        write_tasks();
        db_.execute(
            "UPDATE tasks SET app_bytes = (SELECT max(a.bytes) FROM app_files a WHERE "
            "a.journal_id = tasks.journal_id AND a.app = tasks.app) WHERE journal_id = $1",
            {id_});
        auto number = [](std::optional<long long> v) -> Value {
            return v ? Value(std::to_string(*v)) : std::nullopt;
        };
        db_.execute(
            "UPDATE journals SET identity = $1, status = 'imported', file_name = $2, bytes = $3, "
            "lines = $4, host_id = $5, process_runs = $6, cycles = $7, first_time = $8, "
            "last_time = $9, planned_seconds = $10, credit_per_cycle = $11, cycle_count = $12, "
            "mhz = $13, verbatim_records = $14, wu_id = $15, result_id = $16, claimed_host_id = "
            "$17, user_id = $18, host_source = $19, received_at = $20 WHERE id = $21",
            {check.identity, text(file), std::to_string(check.bytes),
             std::to_string(check.lines), host_id_, std::to_string(process_runs_),
             std::to_string(cycles_), number(first_time_), number(last_time_), planned_, credit_,
             cycle_count_, mhz_, std::to_string(verbatim_), number(origin.work_unit),
             number(origin.result), claimed_host_id_, number(origin.user),
             std::string(origin.host ? "boinc" : "claimed"), std::to_string(received), id_});
        // Counted where the tasks are: a task written again as more of its records came is
        // one row.
        const std::vector<Row> count =
            db_.query("SELECT count(*) FROM tasks WHERE journal_id = $1", {id_});
        return std::stoll(count.at(0).at(0).value_or("0"));
    }

    long long readings = 0;
    long long journal_id() const { return std::stoll(id_); }

  private:
    // False when this record said the same before.
    bool remember(const char* kind, const Record& r) {
        std::string key = kind;
        for (std::string_view v : r.values) {
            key += '\0';
            key.append(v);
        }
        if (remembered_.count(key)) return false;
        if (remembered_.size() < max_keys_remembered) remembered_.insert(std::move(key));
        return true;
    }

    TaskRow& task_of(std::string_view name, const Description& d, long long time) {
        if (tasks_.size() >= max_tasks_held && !tasks_.count(std::string(name))) write_tasks();
        auto [it, added] = tasks_.try_emplace(std::string(name));
        TaskRow& task = it->second;
        if (added) {
            task.model = text(d.model);
            task.project = text(d.project);
            task.app = text(d.app);
            task.app_key = key_of({d.project, d.app});
            task.user_friendly_name = text(d.user_friendly_name);
            task.platform = text(d.platform);
            task.plan_class = text(d.plan_class);
            task.first_seen = std::to_string(time);
            application(d.project, d.app, d.user_friendly_name);
        }
        return task;
    }

    // Tasks held are written, merged with what an earlier write of the same task said.
    void write_tasks() {
        static const std::string insert =
            "INSERT INTO tasks (journal_id, name, project, app, user_friendly_name, "
            "platform, plan_class, model, first_seen, received, deadline, resources, "
            "input_bytes, final_cpu, final_elapsed, output_bytes, run_count, finished_at, "
            "reading_count, max_working_set, max_slot_kib, key, app_key) VALUES ($1, $2, $3, "
            "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, "
            "$21, $22, $23)";
        static const std::string merge =
            insert +
            " ON CONFLICT (journal_id, key) DO UPDATE SET "
            "received = COALESCE(tasks.received, excluded.received), "
            "deadline = COALESCE(tasks.deadline, excluded.deadline), "
            "resources = COALESCE(excluded.resources, tasks.resources), "
            "input_bytes = COALESCE(excluded.input_bytes, tasks.input_bytes), "
            "final_cpu = COALESCE(excluded.final_cpu, tasks.final_cpu), "
            "final_elapsed = COALESCE(excluded.final_elapsed, tasks.final_elapsed), "
            "output_bytes = COALESCE(excluded.output_bytes, tasks.output_bytes), "
            "run_count = COALESCE(excluded.run_count, tasks.run_count), "
            "finished_at = COALESCE(excluded.finished_at, tasks.finished_at), "
            "reading_count = COALESCE(excluded.reading_count, tasks.reading_count), "
            "max_working_set = COALESCE(excluded.max_working_set, tasks.max_working_set), "
            "max_slot_kib = COALESCE(excluded.max_slot_kib, tasks.max_slot_kib)";
        for (auto& [name, task] : tasks_) {
            // A task written before by this journal is merged with its row, any other is
            // simply added.
            db_.execute(
                tasks_written_.may_hold(name) ? merge : insert,
                {id_, text(name), task.project, task.app, task.user_friendly_name,
                 task.platform, task.plan_class, task.model, task.first_seen, task.received,
                 task.deadline, task.resources, task.input_bytes, task.final_cpu,
                 task.final_elapsed, task.output_bytes, task.run_count, task.finished_at,
                 task.reading_count, task.max_working_set, task.max_slot_kib, key_of({name}),
                 task.app_key});
            tasks_written_.add(name);
        }
        tasks_.clear();
    }

    void application(std::string_view project, std::string_view app, std::string_view name) {
        std::string key = std::string(project) + '\0' + std::string(app);
        if (applications_.count(key)) return;
        if (applications_.size() < max_keys_remembered) applications_.insert(key);
        db_.execute(
            "INSERT INTO applications (journal_id, key, project, app, user_friendly_name) VALUES "
            "($1, $2, $3, $4, $5) ON CONFLICT (journal_id, key) DO NOTHING",
            {id_, key_of({project, app}), text(project), text(app), text(name)});
    }

    void resources(const Record& r, const std::vector<std::string>& delai) {
        TaskRow& task = task_of(r.value(0), r.description, r.time);
        task.resources = text(r.value(2));
        // The delai record comes right before the resources record of the task it describes.
        if (!delai.empty()) {
            task.received = integer(delai[0]);
            task.deadline = integer(delai[1]);
        }
    }

    void finished(const Record& r) {
        TaskRow& task = task_of(r.value(0), r.description, r.time);
        if (!r.verbatim) {
            task.run_count = integer(r.value(2));
            if (r.kind == K::run_finished) task.resources = text(r.value(3));
        }
        close_into(task, std::string(r.value(0)), r.time);
    }

    void describe(const Record& r) {
        const Description& d = r.description;
        closing_.description = {std::string(d.model),      std::string(d.project),
                                std::string(d.app),        std::string(d.user_friendly_name),
                                std::string(d.platform),   std::string(d.plan_class)};
    }

    // The records of a task with no run record: it is known by its work-unit name.
    void close_without_run() {
        if (!closing_.work_unit.empty() && closing_.description) {
            Record r;
            const auto& parts = *closing_.description;
            r.description = {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
            const std::string name = closing_.work_unit;
            TaskRow& task = task_of(name, r.description, closing_.time);
            close_into(task, name, closing_.time);
        }
        closing_ = Closing{};
    }

    void close_into(TaskRow& task, const std::string& name, long long time) {
        task.finished_at = std::to_string(time);
        if (closing_.input_bytes) task.input_bytes = real(*closing_.input_bytes);
        if (closing_.output_bytes) task.output_bytes = real(*closing_.output_bytes);
        if (closing_.cpu)
            task.final_cpu = real(*closing_.cpu);
        else if (closing_.download_cpu)
            task.final_cpu = real(*closing_.download_cpu);
        else if (closing_.upload_cpu)
            task.final_cpu = real(*closing_.upload_cpu);
        if (closing_.elapsed) task.final_elapsed = real(*closing_.elapsed);
        write_readings(task, name);
        closing_ = Closing{};
    }

    // The lists hold one element per reading; a list that started late (no CPU pair while the
    // processor model was unknown) lines up with the others at its end. A cycle run again
    // after a restart closes its tasks again: the later lists stand.
    void write_readings(TaskRow& task, const std::string& name) {
        ListElements sizes(closing_.occupation), sets(closing_.conso), pairs(closing_.check);
        const size_t n = std::max({sizes.count, sets.count, pairs.count});
        if (n == 0) return;
        std::string json;
        json.reserve(closing_.occupation.size() + closing_.conso.size() + closing_.check.size() +
                     16 * n);
        json += '[';
        // The greatest working set and slot size, as they are written.
        struct Greatest {
            char text[max_number_text];
            size_t size = 0, dot = 0;
            std::string_view view() const { return std::string_view(text, size); }
            void take(std::string_view v, size_t point = 0) {
                size = v.copy(text, sizeof text);
                dot = point;
            }
        } max_set, max_slot;
        for (size_t i = 0; i < n; ++i) {
            char reading[4 * max_number_text + 16];
            char* out = reading;
            if (i) *out++ = ',';
            // The lists this reading is in (reading_lists_statements()): one value stands bare.
            const bool has_slot = i + sizes.count >= n, has_set = i + sets.count >= n,
                       has_pair = i + pairs.count >= n;
            const bool bare = !has_pair && !(has_slot && has_set);
            if (!bare) *out++ = '[';
            if (has_slot) {
                const RealText slot = write_real(out, sizes.next());
                if (!max_slot.size || greater_real(slot, {max_slot.view(), max_slot.dot}))
                    max_slot.take(slot.text, slot.dot);
            }
            if (has_set) {
                if (has_slot) *out++ = ',';
                const std::string_view set = write_integer(out, sets.next());
                if (!max_set.size || greater_integer(set, max_set.view())) max_set.take(set);
            }
            if (has_pair) {
                if (has_slot || has_set) *out++ = ',';
                const std::string_view pair = pairs.next();
                const size_t bar = position_of('|', pair);
                write_integer(out, pair.substr(0, bar));
                *out++ = ',';
                write_integer(out, pair.substr(bar + 1));
            }
            if (!bare) *out++ = ']';
            json.append(reading, static_cast<size_t>(out - reading));
        }
        json += ']';
        readings += static_cast<long long>(n);
        task.reading_count = std::to_string(n);
        task.max_working_set = max_set.size ? Value(max_set.view()) : std::nullopt;
        task.max_slot_kib = max_slot.size ? Value(max_slot.view()) : std::nullopt;
        std::vector<Value> row;
        row.reserve(7);
        row.emplace_back(id_);
        row.emplace_back(key_of({name}));
        row.emplace_back(text(name));
        row.emplace_back(std::move(json));
        for (const size_t count : {sizes.count, sets.count, pairs.count})
            row.emplace_back(std::to_string(n - count));
        // The lists of a task closed again replace those written before; the first are added.
        static const std::string insert =
            "INSERT INTO task_readings (journal_id, key, task, readings, slot_kib_from, "
            "working_set_from, cpu_from) VALUES ($1, $2, $3, $4, $5, $6, $7)";
        static const std::string replace =
            insert +
            " ON CONFLICT (journal_id, key) DO UPDATE SET readings = excluded.readings, "
            "slot_kib_from = excluded.slot_kib_from, working_set_from = "
            "excluded.working_set_from, cpu_from = excluded.cpu_from";
        db_.execute(readings_written_.may_hold(name) ? replace : insert, row);
        readings_written_.add(name);
    }

    Database& db_;
    std::string id_;
    Origin origin_;
    Value host_id_, claimed_host_id_, mhz_, planned_, credit_, cycle_count_;
    Row host_row_;
    long long process_runs_ = 0, cycles_ = 0, active_seq_ = 0, verbatim_ = 0;
    std::optional<long long> first_time_, last_time_;
    std::vector<std::string> delai_;
    std::map<std::string, TaskRow> tasks_;
    std::set<std::string> applications_, remembered_;
    WrittenNames tasks_written_, readings_written_;
    Closing closing_;
};

constexpr const char* missing_output_reason = "the canonical result names no output file";

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Value optional_number(std::optional<long long> v) {
    return v ? Value(std::to_string(*v)) : std::nullopt;
}

// Why a journal is refused, in one line.
std::string reason_of(const CheckResult& check) {
    if (check.problems.empty()) return "refused";
    std::string reason;
    const Problem& p = check.problems.front();
    if (p.line > 0) reason = "line " + std::to_string(p.line) + ": ";
    reason += p.what;
    if (check.problem_count > 1)
        reason += " (and " + std::to_string(check.problem_count - 1) + " more problems)";
    return reason;
}

// When the project received a journal, by the project's clock: BOINC's received time of its
// result, else the file's modification time (never later than now: a file is not received
// after it is imported), else now. What the journal says of its own times never counts here.
long long received_time(const std::string& path, const Origin& origin) {
    const long long now = now_seconds();
    if (origin.received && *origin.received > 0) return *origin.received;
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) return now;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::file_clock::to_sys(modified).time_since_epoch())
                                  .count();
    return std::min(seconds, now);
}

// A journal that could not be read has no bytes to name it by: it is named by its path, so
// that attempts on a file that stays missing are recorded once.
std::string unreadable_identity(const std::string& path) {
    Sha256 hash;
    hash.update(path.data(), path.size());
    return "unreadable " + hash.hex();
}

// A journal that can never be imported is recorded as refused, once per identity.
bool record_refusal(Database& db, const std::string& path, const Origin& origin,
                    const CheckResult& check) {
    db.begin();
    try {
        const Value identity = check.identity.empty() ? Value(unreadable_identity(path))
                                                      : Value(check.identity);
        std::vector<Row> rows = db.query(
            "INSERT INTO journals (identity, file_name, wu_id, result_id, status, reason, bytes, "
            "lines, imported_at) VALUES ($1, $2, $3, $4, 'refused', $5, $6, $7, $8) ON CONFLICT "
            "(identity) DO NOTHING RETURNING id",
            {identity, text(path), optional_number(origin.work_unit),
             optional_number(origin.result), text(reason_of(check)), std::to_string(check.bytes),
             std::to_string(check.lines), std::to_string(now_seconds())});
        db.commit();
        return !rows.empty();
    } catch (...) {
        db.rollback();
        throw;
    }
}

void append_utf8(std::string& out, unsigned code) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
}

// Length of the valid UTF-8 character at p (1 to 4), or 0.
size_t utf8_length(const unsigned char* p, size_t left) {
    const unsigned c = p[0];
    if (c < 0x80) return c == 0 ? 0 : 1;
    size_t n;
    unsigned code;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, code = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (n == 4 && (code < 0x10000 || code > 0x10FFFF)))
        return 0;
    // The characters that stand for single bytes are themselves stored byte by byte.
    if (code >= 0xF700 && code <= 0xF7FF) return 0;
    return n;
}

}  // namespace

std::string stored_text(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size;) {
        const size_t n = utf8_length(p + i, size - i);
        if (n > 0) {
            out.append(bytes.data() + i, n);
            i += n;
        } else {
            append_utf8(out, 0xF700 + p[i]);
            ++i;
        }
    }
    return out;
}

std::string original_bytes(std::string_view stored) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
    for (size_t i = 0; i < stored.size();) {
        if (i + 2 < stored.size() && p[i] == 0xEF && (p[i + 1] & 0xFC) == 0x9C) {
            const unsigned code = ((p[i] & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (code >= 0xF700 && code <= 0xF7FF) {
                out += static_cast<char>(code - 0xF700);
                i += 3;
                continue;
            }
        }
        out += stored[i++];
    }
    return out;
}

std::string without_password(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t authority = scheme + 3;
    const size_t end = url.find_first_of("/?#", authority);
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    std::string out = url;
    if (at != std::string::npos && at > authority) {
        const size_t colon = url.find(':', authority);
        if (colon != std::string::npos && colon < at)
            out = url.substr(0, colon + 1) + "***" + url.substr(at);
    }
    // A password given as a parameter of the URL.
    const size_t parameter = out.find("password=");
    if (parameter != std::string::npos) {
        const size_t value_end = out.find('&', parameter);
        out = out.substr(0, parameter + 9) + "***" +
              (value_end == std::string::npos ? "" : out.substr(value_end));
    }
    return out;
}

ImportResult import_journal(Database& db, const std::string& path, const Origin& origin) {
    ImportResult result;
    db.begin();
    try {
        std::vector<Row> rows = db.query(
            "INSERT INTO journals (file_name, status, bytes, lines, imported_at) VALUES ($1, "
            "'importing', 0, 0, $2) RETURNING id",
            {text(path), std::to_string(now_seconds())});
        Importer importer(db, std::stoll(*rows.at(0).at(0)), origin);
        const long long received = received_time(path, origin);
        // One read of the file, plain or gzip'd, gives its records and its identity.
        result.check = check_journal(
            path,
            [&](long long line, const Record& r, std::string_view t) {
                importer.record(r, line, t);
            },
            50, true);
        if (result.check.status != 0) {
            db.rollback();
            result.outcome =
                result.check.status == 2 ? ImportOutcome::unreadable : ImportOutcome::invalid;
            result.refusal_recorded = record_refusal(db, path, origin, result.check);
            return result;
        }
        try {
            // A refusal of these bytes (or of this file, while it could not be read) gives way
            // to the journal that now passes the check.
            db.execute(
                "DELETE FROM journals WHERE status = 'refused' AND identity IN ($1, $2)",
                {result.check.identity, unreadable_identity(path)});
            result.tasks = importer.finish(path, result.check, received);
            // Last, so that the summaries' rows, which importers share, are held only briefly.
            add_to_summaries(db, importer.journal_id());
            db.commit();
        } catch (const DatabaseError& e) {
            // These bytes were imported before, or another importer holds them: nothing to add.
            if (!e.duplicate) throw;
            db.rollback();
            result = ImportResult{};
            result.outcome = ImportOutcome::already_imported;
            return result;
        }
        result.readings = importer.readings;
    } catch (...) {
        db.rollback();
        throw;
    }
    return result;
}

void record_failed_work_unit(Database& db, long long work_unit, long long error_mask) {
    db.execute(
        "INSERT INTO failed_work_units (wu_id, error_mask, recorded_at) VALUES ($1, $2, $3) ON "
        "CONFLICT (wu_id) DO NOTHING",
        {std::to_string(work_unit), std::to_string(error_mask), std::to_string(now_seconds())});
}

void record_missing_output(Database& db, std::optional<long long> work_unit,
                           std::optional<long long> result) {
    db.begin();
    try {
        // One row per work unit, however often the daemon comes back to it.
        db.lock_schema();
        db.execute(
            "INSERT INTO journals (file_name, wu_id, result_id, status, reason, bytes, lines, "
            "imported_at) SELECT '', CAST($1 AS BIGINT), CAST($2 AS BIGINT), 'refused', $3, 0, "
            "0, CAST($4 AS BIGINT) WHERE NOT EXISTS (SELECT 1 FROM journals WHERE wu_id = "
            "CAST($1 AS BIGINT) AND status = 'refused' AND identity IS NULL AND reason = $3)",
            {optional_number(work_unit), optional_number(result),
             std::string(missing_output_reason), std::to_string(now_seconds())});
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

namespace {

std::unique_ptr<Database> open_with_schema(const std::string& url) {
    std::unique_ptr<Database> db = open_database(url);
    create_schema(*db);
    return db;
}

}  // namespace

int import_command(const std::string& url, const std::vector<std::string>& files,
                   const Origin& origin) {
    std::unique_ptr<Database> db;
    try {
        db = open_with_schema(url);
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(e.what()).c_str());
        return 2;
    }
    int status = 0;
    for (const std::string& file : files) {
        const std::string name = journals::quoted(file);
        ImportResult result;
        try {
            result = with_retries([&] { return import_journal(*db, file, origin); });
        } catch (const DatabaseError& e) {
            std::fprintf(stderr, "%s: not imported: %s\n", name.c_str(),
                         journals::quoted(e.what()).c_str());
            status = 2;
            continue;
        }
        switch (result.outcome) {
            case ImportOutcome::imported:
                std::printf("%s: imported (%lld tasks, %lld readings)\n", name.c_str(),
                            result.tasks, result.readings);
                break;
            case ImportOutcome::already_imported:
                std::printf("%s: already imported, nothing added\n", name.c_str());
                break;
            case ImportOutcome::invalid:
            case ImportOutcome::unreadable:
                std::fputs(format_problems(file, result.check).c_str(), stdout);
                std::printf("%s: refused: the journal is %s%s\n", name.c_str(),
                            result.outcome == ImportOutcome::invalid ? "invalid" : "unreadable",
                            result.refusal_recorded ? " (recorded)" : " (recorded before)");
                break;
        }
    }
    return status;
}

int missing_output_command(const std::string& url, std::optional<long long> work_unit,
                           std::optional<long long> result) {
    try {
        std::unique_ptr<Database> db = open_with_schema(url);
        with_retries([&] {
            record_missing_output(*db, work_unit, result);
            return 0;
        });
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(e.what()).c_str());
        return 2;
    }
    if (work_unit)
        std::printf("work unit %lld: refused: %s (recorded)\n", *work_unit, missing_output_reason);
    else
        std::printf("no work unit named: refused: %s (recorded)\n", missing_output_reason);
    return 0;
}

int failed_work_unit_command(const std::string& url, long long work_unit, long long error_mask) {
    try {
        std::unique_ptr<Database> db = open_with_schema(url);
        with_retries([&] {
            record_failed_work_unit(*db, work_unit, error_mask);
            return 0;
        });
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(e.what()).c_str());
        return 2;
    }
    std::printf("work unit %lld: failed (error mask %lld), recorded\n", work_unit, error_mask);
    return 0;
}

}  // namespace journals
