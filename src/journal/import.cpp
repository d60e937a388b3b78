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

// The tables a journal's texts name rows of. Their primary keys hold a key of those texts
// (row_key()), never the texts themselves: an index entry has a size limit (PostgreSQL's B-tree
// about 2.7 KB) and a journal's texts may be as long as its lines.
struct KeyedTable {
    const char* name;
    const char* columns;     // the definition, key column and primary key included
    const char* copied;      // the columns of the layout before keys, copied when moving to keys
    std::vector<const char*> key_texts;  // the texts `key` is made of
};

const std::vector<KeyedTable> keyed_tables = {
    {"displays",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " device_id TEXT NOT NULL,"
     " device_text TEXT,"
     " host_id BIGINT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, device_id, device_text, host_id",
     {"device_id"}},
    {"gpus",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " vendor TEXT NOT NULL,"
     " device_num BIGINT NOT NULL,"
     " name TEXT NOT NULL,"
     " chip BIGINT,"
     " compute_units BIGINT,"
     " clock_mhz BIGINT,"
     " host_id BIGINT,"
     " PRIMARY KEY (journal_id, device_num, key)",
     "journal_id, vendor, device_num, name, chip, compute_units, clock_mhz, host_id",
     {"vendor", "name"}},
    {"projects",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " name TEXT NOT NULL,"
     " master_url TEXT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, name, master_url",
     {"name"}},
    {"journal_projects",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " project_host_id TEXT,"
     " time BIGINT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, project, project_host_id, time",
     {"project"}},
    {"applications",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " app TEXT NOT NULL,"
     " user_friendly_name TEXT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, project, app, user_friendly_name",
     {"project", "app"}},
    {"app_files",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " app TEXT NOT NULL,"
     " bytes DOUBLE PRECISION,"
     " time BIGINT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, project, app, bytes, time",
     {"project", "app"}},
    // `app_key` is the key of the task's application (project and application name).
    {"tasks",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " name TEXT NOT NULL,"
     " project TEXT,"
     " app TEXT,"
     " app_key TEXT,"
     " user_friendly_name TEXT,"
     " platform TEXT,"
     " plan_class TEXT,"
     " model TEXT,"
     " first_seen BIGINT,"
     " received BIGINT,"
     " deadline BIGINT,"
     " resources TEXT,"
     " input_bytes DOUBLE PRECISION,"
     " app_bytes DOUBLE PRECISION,"
     " final_cpu DOUBLE PRECISION,"
     " final_elapsed DOUBLE PRECISION,"
     " output_bytes DOUBLE PRECISION,"
     " run_count BIGINT,"
     " finished_at BIGINT,"
     " reading_count BIGINT,"
     " max_working_set BIGINT,"
     " max_slot_kib DOUBLE PRECISION,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, name, project, app, user_friendly_name, platform, plan_class, model, "
     "first_seen, received, deadline, resources, input_bytes, app_bytes, final_cpu, "
     "final_elapsed, output_bytes, run_count, finished_at, reading_count, max_working_set, "
     "max_slot_kib",
     {"name"}},
    // A task's readings are one row: a JSON array with one element per reading, the
    // reading's values without the lists it is missing from (reading_lists_statements()). The
    // view `readings` unnests them.
    {"task_readings",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " task TEXT NOT NULL,"
     " readings TEXT NOT NULL,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, task, readings",
     {"task"}},
    {"new_work_units",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " time BIGINT NOT NULL,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " app TEXT NOT NULL,"
     " user_friendly_name TEXT,"
     " count BIGINT,"
     " PRIMARY KEY (journal_id, time, key)",
     "journal_id, time, project, app, user_friendly_name, count",
     {"project", "app"}},
};

// row_key() of the named text columns, in the database's SQL.
std::string row_key_sql(const Database& db, const std::vector<const char*>& columns) {
    std::string sql;
    if (!db.is_postgres()) {
        sql = "sondrel_row_key(";
        for (size_t i = 0; i < columns.size(); ++i) sql += std::string(i ? ", " : "") + columns[i];
        return sql + ")";
    }
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += " || decode('00', 'hex') || ";
        sql += std::string("convert_to(") + columns[i] + ", 'UTF8')";
    }
    return "encode(sha256(" + sql + "), 'hex')";
}

// A task's lists (slot sizes, working sets, CPU pairs) line up at their end: a list that began
// late is missing from the first readings. Each reading is stored as the values it has, in the
// order slot size, working set, CPU time, checkpoint CPU time: a bare number when it has one
// value, else an array of them; `slot_kib_from`, `working_set_from` and `cpu_from` are the
// first reading (from 0) each list holds. So a reading takes the bytes its values took in the
// journal, whatever the lists hold. Rows of the layout before have these columns NULL: their
// readings are arrays of all four values, null where a list is missing, and read as such.
std::vector<std::string> reading_lists_statements(const Database& db) {
    std::vector<std::string> statements;
    for (const char* column : {"slot_kib_from", "working_set_from", "cpu_from"})
        statements.push_back(std::string("ALTER TABLE task_readings ADD COLUMN ") + column +
                             " BIGINT");
    statements.push_back("DROP VIEW IF EXISTS readings");
    if (db.is_postgres()) {
        statements.push_back(
            "CREATE VIEW readings AS SELECT journal_id, task, seq, "
            "CAST(CASE WHEN has_slot THEN CASE WHEN is_list THEN v->>0 ELSE v#>>'{}' END END AS "
            "DOUBLE PRECISION) AS slot_kib, "
            "CAST(CASE WHEN has_set THEN CASE WHEN is_list THEN v->>CAST(has_slot AS INTEGER) "
            "ELSE v#>>'{}' END END AS BIGINT) AS working_set, "
            "CAST(CASE WHEN has_pair THEN v->>(CAST(has_slot AS INTEGER) + CAST(has_set AS "
            "INTEGER)) END AS BIGINT) AS cpu, "
            "CAST(CASE WHEN has_pair THEN v->>(CAST(has_slot AS INTEGER) + CAST(has_set AS "
            "INTEGER) + 1) END AS BIGINT) AS checkpoint_cpu "
            "FROM (SELECT r.journal_id, r.task, CAST(e.seq AS BIGINT) AS seq, e.v, "
            "json_typeof(e.v) = 'array' AS is_list, "
            "e.seq > COALESCE(r.slot_kib_from, 0) AS has_slot, "
            "e.seq > COALESCE(r.working_set_from, 0) AS has_set, "
            "e.seq > COALESCE(r.cpu_from, 0) AS has_pair "
            "FROM task_readings r CROSS JOIN LATERAL json_array_elements(CAST(r.readings AS "
            "json)) WITH ORDINALITY AS e(v, seq)) AS unnested");
    } else {
        statements.push_back(
            "CREATE VIEW readings AS SELECT journal_id, task, seq, "
            "CASE WHEN has_slot THEN CASE WHEN is_list THEN json_extract(v, '$[0]') ELSE atom "
            "END END AS slot_kib, "
            "CASE WHEN has_set THEN CASE WHEN is_list THEN json_extract(v, '$[' || has_slot || "
            "']') ELSE atom END END AS working_set, "
            "CASE WHEN has_pair THEN json_extract(v, '$[' || (has_slot + has_set) || ']') END "
            "AS cpu, "
            "CASE WHEN has_pair THEN json_extract(v, '$[' || (has_slot + has_set + 1) || ']') "
            "END AS checkpoint_cpu "
            "FROM (SELECT r.journal_id, r.task, e.key + 1 AS seq, e.value AS v, e.atom AS atom, "
            "e.type = 'array' AS is_list, "
            "e.key >= COALESCE(r.slot_kib_from, 0) AS has_slot, "
            "e.key >= COALESCE(r.working_set_from, 0) AS has_set, "
            "e.key >= COALESCE(r.cpu_from, 0) AS has_pair "
            "FROM task_readings r, json_each(r.readings) e)");
    }
    return statements;
}

// The view of the layouts before reading_lists_statements(): arrays of four values.
std::string four_value_readings_view(const Database& db) {
    if (db.is_postgres())
        return "CREATE OR REPLACE VIEW readings AS SELECT r.journal_id, r.task, "
               "CAST(e.seq AS BIGINT) AS seq, CAST(e.v->>0 AS DOUBLE PRECISION) AS slot_kib, "
               "CAST(e.v->>1 AS BIGINT) AS working_set, CAST(e.v->>2 AS BIGINT) AS cpu, "
               "CAST(e.v->>3 AS BIGINT) AS checkpoint_cpu FROM task_readings r CROSS JOIN "
               "LATERAL json_array_elements(CAST(r.readings AS json)) WITH ORDINALITY AS e(v, "
               "seq)";
    return "CREATE VIEW IF NOT EXISTS readings AS SELECT r.journal_id, r.task, "
           "e.key + 1 AS seq, json_extract(e.value, '$[0]') AS slot_kib, "
           "json_extract(e.value, '$[1]') AS working_set, json_extract(e.value, '$[2]') AS cpu, "
           "json_extract(e.value, '$[3]') AS checkpoint_cpu "
           "FROM task_readings r, json_each(r.readings) e";
}

const char* const tasks_by_app = "CREATE INDEX IF NOT EXISTS tasks_by_app ON tasks (app_key)";
// The report counts the journals refused in its window.
const char* const refusals_by_time =
    "CREATE INDEX IF NOT EXISTS journals_by_status_time ON journals (status, imported_at)";
// Prune and the report's named task take journals by the day they were received.
const char* const journals_by_received =
    "CREATE INDEX IF NOT EXISTS journals_by_received ON journals (received_at)";

std::vector<std::string> schema_statements(const Database& db) {
    const std::string key = db.serial_key();
    std::vector<std::string> statements = {
        "CREATE TABLE IF NOT EXISTS journals ("
        " id " + key + ","
        " identity TEXT UNIQUE,"
        " file_name TEXT NOT NULL,"
        " wu_id BIGINT,"
        " result_id BIGINT,"
        " status TEXT NOT NULL,"
        " reason TEXT,"
        " bytes BIGINT NOT NULL,"
        " lines BIGINT NOT NULL,"
        " host_id BIGINT,"
        " process_runs BIGINT,"
        " cycles BIGINT,"
        " first_time BIGINT,"
        " last_time BIGINT,"
        " planned_seconds BIGINT,"
        " credit_per_cycle DOUBLE PRECISION,"
        " cycle_count BIGINT,"
        " mhz BIGINT,"
        " verbatim_records BIGINT,"
        " imported_at BIGINT,"
        " summarized BIGINT,"
        " pruned_at BIGINT,"
        // Who says which host this is: 'boinc' (host_id is the canonical result's host in the
        // project's database, claimed_host_id what the journal says) or 'claimed' (the journal's
        // own word, imported without BOINC's database).
        " claimed_host_id BIGINT,"
        " user_id BIGINT,"
        " host_source TEXT,"
        // When the project received the journal, by its own clock: the day it counts on.
        " received_at BIGINT)",
        "CREATE TABLE IF NOT EXISTS failed_work_units ("
        " wu_id BIGINT PRIMARY KEY,"
        " error_mask BIGINT,"
        " recorded_at BIGINT)",
        // What each journal says about its host, GPUs, displays, projects and applications is
        // that journal's claim: keyed by the journal, so no journal changes another's rows.
        "CREATE TABLE IF NOT EXISTS hosts ("
        " journal_id BIGINT PRIMARY KEY REFERENCES journals(id) ON DELETE CASCADE,"
        " host_id BIGINT,"
        " model TEXT,"
        " client_ncpus BIGINT,"
        " local_ncpus BIGINT)",
        "CREATE TABLE IF NOT EXISTS active_tasks ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " seq BIGINT NOT NULL,"
        " description TEXT,"
        " resources TEXT,"
        " PRIMARY KEY (journal_id, seq))",
        "CREATE TABLE IF NOT EXISTS verbatim_records ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " line BIGINT NOT NULL,"
        " text TEXT NOT NULL,"
        " PRIMARY KEY (journal_id, line))",
    };
    for (const KeyedTable& table : keyed_tables)
        statements.push_back(std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (" +
                             table.columns + ")");
    statements.push_back(tasks_by_app);
    statements.push_back("CREATE INDEX IF NOT EXISTS journals_by_work_unit ON journals (wu_id)");
    // The report's time window.
    statements.push_back(
        "CREATE INDEX IF NOT EXISTS journals_by_last_time ON journals (last_time)");
    for (std::string& statement : reading_lists_statements(db))
        statements.push_back(std::move(statement));
    for (std::string& statement : summary_schema_statements(db))
        statements.push_back(std::move(statement));
    statements.push_back(refusals_by_time);
    statements.push_back(journals_by_received);
    statements.push_back("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
    statements.push_back("INSERT INTO schema_version (version) VALUES (" +
                         std::to_string(schema_version) + ")");
    return statements;
}

// From the layout whose primary keys held texts: each keyed table is written anew with its
// keys computed by the database from the stored texts, in the same transaction.
std::vector<std::string> migration_statements(const Database& db) {
    std::vector<std::string> statements = {"DROP VIEW IF EXISTS readings",
                                           "DROP INDEX IF EXISTS tasks_by_app"};
    for (const KeyedTable& table : keyed_tables) {
        const std::string name = table.name, moved = name + "_keyed";
        std::string keys = row_key_sql(db, table.key_texts);
        std::string columns = std::string(table.copied) + ", key";
        if (name == "tasks") {
            columns += ", app_key";
            keys += ", CASE WHEN project IS NULL OR app IS NULL THEN NULL ELSE " +
                    row_key_sql(db, {"project", "app"}) + " END";
        }
        statements.push_back("CREATE TABLE " + moved + " (" + table.columns + ")");
        statements.push_back("INSERT INTO " + moved + " (" + columns + ") SELECT " +
                             table.copied + ", " + keys + " FROM " + name);
        statements.push_back("DROP TABLE " + name);
        statements.push_back("ALTER TABLE " + moved + " RENAME TO " + name);
        if (db.is_postgres())
            statements.push_back("ALTER INDEX " + moved + "_pkey RENAME TO " + name + "_pkey");
    }
    statements.push_back(tasks_by_app);
    statements.push_back(four_value_readings_view(db));
    statements.push_back("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
    statements.push_back("DELETE FROM schema_version");
    statements.push_back("INSERT INTO schema_version (version) VALUES (2)");
    return statements;
}

// From keys of texts to the daily summaries: the journals' new columns and the summaries'
// tables of this layout; the summaries of the journals already imported are then added.
std::vector<std::string> summary_migration_statements(const Database& db) {
    std::vector<std::string> statements = {
        "ALTER TABLE journals ADD COLUMN summarized BIGINT",
        "ALTER TABLE journals ADD COLUMN pruned_at BIGINT",
    };
    for (std::string& statement : summary_schema_statements(db))
        statements.push_back(std::move(statement));
    statements.push_back(refusals_by_time);
    return statements;
}

// To hosts that BOINC vouches for and days by the time of receipt. The journals imported before
// were imported without BOINC's database: their hosts are their claims. Nothing recorded their
// receipt: each counts on the day of its last record, as before, but never later than the day
// it was imported.
const char* const origin_migration_statements[] = {
    "ALTER TABLE journals ADD COLUMN claimed_host_id BIGINT",
    "ALTER TABLE journals ADD COLUMN user_id BIGINT",
    "ALTER TABLE journals ADD COLUMN host_source TEXT",
    "ALTER TABLE journals ADD COLUMN received_at BIGINT",
    "UPDATE journals SET claimed_host_id = host_id, host_source = 'claimed', received_at = CASE "
    "WHEN last_time IS NOT NULL AND last_time < imported_at THEN last_time ELSE imported_at END "
    "WHERE status = 'imported'",
    journals_by_received,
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

namespace {

bool table_exists(Database& db, const char* table) {
    const std::string sql =
        db.is_postgres() ? "SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = $1 AND "
                           "schemaname = current_schema()"
                         : "SELECT count(*) FROM sqlite_master WHERE name = $1";
    std::vector<Row> rows = db.query(sql, {std::string(table)});
    return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
}

}  // namespace

// 0 when there are no tables yet.
long long layout_version(Database& db) {
    if (!table_exists(db, "task_readings")) return 0;
    if (!table_exists(db, "schema_version")) return 1;
    std::vector<Row> rows = db.query("SELECT max(version) FROM schema_version");
    return !rows.empty() && rows[0][0] ? std::stoll(*rows[0][0]) : 1;
}

// The schema is looked for before anything is locked: creating it again, even "if not exists",
// would lock tables that running importers write to, and wait for them while they wait.
// A database of an earlier layout is moved to this one, once, by the first program to open it.
void create_schema(Database& db) {
    if (layout_version(db) == schema_version) return;
    db.begin();
    try {
        db.lock_schema();
        const long long version = layout_version(db);
        if (version > schema_version)
            throw DatabaseError("the database's tables are of a later layout (" +
                                std::to_string(version) + ") than this program's (" +
                                std::to_string(schema_version) + ")");
        if (version == 0)
            for (const std::string& statement : schema_statements(db)) db.execute(statement);
        if (version > 0 && version < 2)
            for (const std::string& statement : migration_statements(db)) db.execute(statement);
        // The journals' receipt and hosts first: the summaries are added by them.
        if (version > 0 && version < 4)
            for (const char* statement : origin_migration_statements) db.execute(statement);
        if (version > 0 && version < 3) {
            for (const std::string& statement : summary_migration_statements(db))
                db.execute(statement);
            while (add_pending_summaries(db, 1000) > 0) {
            }
        } else if (version == 3) {
            move_summaries_from_layout_3(db);
        }
        if (version > 0 && version < 4)
            for (const std::string& statement : reading_lists_statements(db)) db.execute(statement);
        if (version > 0) {
            db.execute("DELETE FROM schema_version");
            db.execute("INSERT INTO schema_version (version) VALUES (" +
                       std::to_string(schema_version) + ")");
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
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
