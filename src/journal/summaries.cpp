/*
 * Adds each imported journal once to running totals per day and per month: counts, exact host
 * sets, value sketches by application, GPU names and a few candidate tasks. A journal's tasks are
 * first gathered and bounded in memory, then merged into the shared rows in a fixed order of keys,
 * so that importers at work together wait for one another instead of deadlocking. Host sets are
 * stored as packed text, so they are read, merged here and written back whole. The move from
 * layout 3 rebuilds every total through the same path, then adds what only the old totals still
 * knew.
 */
#include "journal/summaries.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "journal/schema.h"
#include "journal/sha256.h"

namespace journals {

namespace {

// NULL becomes NaN, which passes through the arithmetic of task_figures and is dropped by the
// isfinite tests before any bin is counted.
double number(const Value& v) { return v ? std::atof(v->c_str()) : NAN; }

// Seventeen significant digits bring back the same double when the text is read again, so a stored
// low or high does not drift however often it is merged.
std::string real_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Buckets of values other than 0 are numbered from here (and its negative for values below 0),
// so that no bucket of a value other than 0 is numbered 0.
constexpr long long bucket_offset = 1'000'000;


// One statement that writes many rows: VALUES of `columns` parameters per row, in chunks that
// stay below both databases' limits on parameters.
void insert_rows(Database& db, const std::string& head, size_t columns,
                 const std::vector<Row>& rows, const std::string& tail,
                 const std::string& constant_values = "") {
    // The widest rows written here have 8 columns, so a full statement takes 3,200 parameters. No
    // rows means no statement at all.
    constexpr size_t rows_per_statement = 400;
    for (size_t start = 0; start < rows.size(); start += rows_per_statement) {
        const size_t end = std::min(rows.size(), start + rows_per_statement);
        std::string sql = head + " VALUES ";
        std::vector<Value> params;
        params.reserve((end - start) * columns);
        for (size_t r = start; r < end; ++r) {
            sql += r == start ? "(" : ", (";
            for (size_t c = 0; c < columns; ++c) {
                params.push_back(rows[r][c]);
                // The parameter was pushed just before, so the size is its number counted from 1:
                // the second row of three columns gets $4, $5 and $6.
                sql += (c ? ", $" : "$") + std::to_string(params.size());
            }
            // The constants bring their own leading comma: ", 0, ''" after three columns gives
            // "($1, $2, $3, 0, '')".
            sql += constant_values + ')';
        }
        db.execute(sql + " " + tail, params);
    }
}

struct Bin {
    long long count = 0;
    // An empty bin starts with its limits reversed, so the first value becomes both low and high.
    double low = INFINITY, high = -INFINITY;
};

struct Application {
    Value project, user_friendly_name, app;
    long long tasks = 0;
};

}  // namespace

// Division in C++ drops the fraction towards 0, so times before 1970 need one day less unless they
// fall on midnight: -1 gives 0 - 1 = -1, while -86,400 gives -1 - 0 = -1.
long long day_of(long long seconds) {
    // Rounded down without negating the time, which would overflow at its least value.
    return seconds / seconds_per_day - (seconds % seconds_per_day < 0 ? 1 : 0);
}

// The proleptic Gregorian calendar on 64-bit numbers (the 400-year era arithmetic of H. Hinnant's
// "chrono-compatible low-level date algorithms"), so that no day a 64-bit time falls in
// overflows a year, as std::chrono::year (±32,767) does.
CivilDate civil_date(long long day) {
    const long long z = day + 719'468;  // days from 0000-03-01
    // The shift by 146,096 makes the division round down for negative days: z = -1 gives era -1,
    // not 0, and so keeps of_era from going negative.
    const long long era = (z >= 0 ? z : z - 146'096) / 146'097;
    const long long of_era = z - era * 146'097;  // [0, 146096]
    // The leap days are taken out before dividing by 365. On the last day of an era, 146,096, this
    // is (146,096 - 100 + 4 - 1) / 365 = 399; without the last term it would be year 400, outside
    // the era.
    const long long year_of_era =
        (of_era - of_era / 1'460 + of_era / 36'524 - of_era / 146'096) / 365;
    const long long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counted from March, each run of five months has 153 days, which lets one division find the
    // month. Day 306 gives 1,532 / 153 = 10, January.
    const long long shifted_month = (5 * of_year + 2) / 153;  // March is 0
    CivilDate date;
    date.day = static_cast<int>(of_year - (153 * shifted_month + 2) / 5 + 1);
    date.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // The counted year begins in March, so January and February belong to the next calendar year.
    // Day 0 comes out as year 369 of era 4, which is 1969, plus 1: 1970-01-01.
    date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

// The inverse of civil_date, with the same years from March and eras of 400 years. 1970-01-01
// gives y = 1969, era 4, of_era 135,080, and 584,388 + 135,080 - 719,468 = 0. Month and day are
// not checked, so the caller must pass a real date.
long long day_of_date(long long year, int month, int day) {
    const long long y = year - (month <= 2 ? 1 : 0);
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long year_of_era = y - era * 400;  // [0, 399]
    const long long of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const long long of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + of_year;
    return era * 146'097 + of_era - 719'468;
}

// A month is named by the number of its first day: day 45, 1970-02-15, gives 31. Summary rows use
// this number as the day of a month's period.
long long month_of(long long day) {
    const CivilDate date = civil_date(day);
    return day_of_date(date.year, date.month, 1);
}

// Going through the date avoids adding a fixed number of days. December moves on to January of the
// next year: 334, 1970-12-01, gives 365.
long long next_month(long long month) {
    const CivilDate date = civil_date(month);
    return date.month == 12 ? day_of_date(date.year + 1, 1, 1)
                            : day_of_date(date.year, date.month + 1, 1);
}

// The row must have its columns in the order in which both SELECTs from tasks in this file list
// them. A figure's place in the array is stored as the number `figure` in summary_bins, so
// changing the order would mix new values with old bins of another figure.
std::array<double, figure_count> task_figures(const Row& r) {
    const bool done = r[9].has_value();
    // A task without finished_at has no final elapsed or CPU time to count. NaN leaves those
    // figures out, while its input size, peaks and run count still count.
    const double elapsed = done ? number(r[3]) : NAN, cpu = done ? number(r[4]) : NAN;
    return {elapsed / 3600,
            elapsed > 0 ? cpu / elapsed : NAN,
            number(r[10]) / (1024 * 1024),
            number(r[11]) / 1024,
            number(r[5]) / (1024 * 1024),
            done ? number(r[6]) / (1024 * 1024) : NAN,
            done ? (number(r[8]) - number(r[9])) / 3600 : NAN,
            number(r[7])};
}

// Bucket i holds the magnitudes above γ^(i-1) and up to γ^i, where γ is sketch_growth. The value 1
// has index 0 and lands in bucket 1,000,000, and -1 in -1,000,000, both apart from the 0 of a zero
// value. Stored buckets hold only for the γ they were made with. Values that are not finite also
// give 0, so callers drop them first.
long long sketch_bucket(double value) {
    if (value == 0 || !std::isfinite(value)) return 0;
    const long long index =
        static_cast<long long>(std::ceil(std::log(std::fabs(value)) / std::log(sketch_growth)));
    return value > 0 ? index + bucket_offset : -(index + bucket_offset);
}

// The inverse of sketch_bucket, within its error. A bucket whose low and high are equal gives that
// value exactly, and the early return also leaves std::clamp with its limits in order.
double sketch_value(long long bucket, double low, double high) {
    if (bucket == 0 || low >= high) return low;
    const long long index = (bucket > 0 ? bucket : -bucket) - bucket_offset;
    // The middle of the bucket's bounds γ^(i-1) and γ^i, in the bucket's relative error.
    const double magnitude = 2 * std::pow(sketch_growth, index) / (sketch_growth + 1);
    // The estimate never leaves the range of the values really seen in the bucket, which may be
    // narrower than the bucket itself.
    return std::clamp(bucket > 0 ? magnitude : -magnitude, low, high);
}

std::string application_key(const Value& project, const Value& user_friendly_name,
                            const Value& app) {
    // The sign keeps NULL apart from text: a missing app is "-", an empty one "+", and one named
    // "-" becomes "+-". The strings must live until row_key returns, as it takes only views of
    // them.
    std::vector<std::string> parts;
    for (const Value* v : {&project, &user_friendly_name, &app})
        parts.push_back(*v ? "+" + **v : "-");
    return row_key({parts[0], parts[1], parts[2]});
}

// A key made by application_key is 64 hex digits, so no real application can have this one.
const char* const other_application_key = "other";
const char* const other_gpu_key = "other";

// The top bit divides the keys in two: BOINC's host 5 is 5, and a host that only claims to be 5 is
// 2^63 + 5, so a claim never merges with the vouched host. A negative vouched id is treated as a
// claim, and no id at all gives 2^63.
uint64_t host_key(std::optional<long long> vouched, std::optional<long long> claimed) {
    constexpr uint64_t claimed_bit = uint64_t{1} << 63;
    if (vouched && *vouched >= 0) return static_cast<uint64_t>(*vouched);
    return claimed_bit | (static_cast<uint64_t>(claimed.value_or(0)) & ~claimed_bit);
}

// The result must stay the same for the same text: candidates already stored are compared with it,
// and the move from layout 3 finds hosts again by the hashes that layout stored. The last cast
// makes it signed, so about half of the hashes are negative and sort first.
long long host_hash(const std::string& host_key) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a, then mixed (splitmix64's finaliser)
    for (unsigned char c : host_key) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return static_cast<long long>(h);
}

// Reads what text() writes: "e", then the difference of each key from the one before, as digits of
// 5 bits with the lowest first. '0' to 'O' are digits that more follow, 'P' to 'o' the last one of
// a number. In "eU3Q", U is 5, and 3 then Q are 3 + 1 * 32 = 35, so the keys are 5 and 40.
HostSet HostSet::parse(std::string_view text) {
    HostSet set;
    if (text.empty()) return set;
    if (text[0] != 'e') throw DatabaseError("a summary's host set is not of this layout");
    uint64_t key = 0, difference = 0;
    int shift = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        const bool last = c >= 'P' && c <= 'o';
        if (!last && !(c >= '0' && c <= 'O'))
            throw DatabaseError("a summary's host set holds a character it never writes");
        // A 64-bit number takes at most 13 digits, the last at shift 60. A further digit would be
        // shifted by 65, which C++ leaves undefined.
        if (shift > 60) throw DatabaseError("a summary's host set holds too long a number");
        difference |= static_cast<uint64_t>(c - (last ? 'P' : '0')) << shift;
        shift += 5;
        if (!last) continue;
        key += difference;
        // Refuses a repeated key, whose difference is 0, and a sum that wrapped past 64 bits. Only
        // the first key may have the difference 0, since host key 0 is valid.
        if (!set.keys_.empty() && key <= set.keys_.back())
            throw DatabaseError("a summary's host set is not in order");
        set.keys_.push_back(key);
        difference = 0, shift = 0;
    }
    if (shift != 0) throw DatabaseError("a summary's host set ends inside a number");
    return set;
}

// Keeps the keys sorted and without duplicates, which merge() and the differences in text() rely
// on.
void HostSet::add(uint64_t key) {
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (at == keys_.end() || *at != key) keys_.insert(at, key);
}

void HostSet::merge(const HostSet& other) {
    std::vector<uint64_t> both;
    both.reserve(keys_.size() + other.keys_.size());
    std::set_union(keys_.begin(), keys_.end(), other.keys_.begin(), other.keys_.end(),
                   std::back_inserter(both));
    keys_.swap(both);
}

// The same set always gives the same text, and an empty set gives "", the value new rows are
// created with. Keys 5 and 40 give "eU3Q".
std::string HostSet::text() const {
    if (keys_.empty()) return "";
    std::string out = "e";
    out.reserve(keys_.size() + 1);
    uint64_t previous = 0;
    for (uint64_t key : keys_) {
        uint64_t difference = key - previous;
        previous = key;
        // The keys rise, so the difference never wraps. Each round writes the low 5 bits, and what
        // remains below 32 becomes the closing digit after the loop: 35 writes '3', then 'Q' for
        // 1.
        while (difference >= 32) {
            out += static_cast<char>('0' + (difference & 31));
            difference >>= 5;
        }
        out += static_cast<char>('P' + difference);
    }
    return out;
}

namespace {

// The most keys one statement names: statements stay the same size whatever a journal holds.
constexpr size_t keys_per_statement = 500;

// The host sets of a table's rows of one day, for the keys given (sorted), after creating the
// rows that are missing; on PostgreSQL the rows stay locked until the transaction ends, so
// that importers merging into the same rows take turns.
using Periods = std::array<std::pair<std::string, std::string>, 2>;  // period, first day

std::map<std::pair<std::string, std::string>, HostSet> locked_host_sets(
    Database& db, const std::string& table, const std::string& column, const Periods& periods,
    const std::vector<std::string>& keys, const std::string& empty_columns,
    const std::string& empty_values) {
    std::map<std::pair<std::string, std::string>, HostSet> sets;  // by period and key
    std::vector<Row> empty;
    for (const std::string& key : keys)
        for (const auto& [period, start] : periods) empty.push_back({key, period, start});
    // The rows are created before they are selected because FOR UPDATE can lock only rows that
    // exist. Two importers that both found a row missing would otherwise each write a set without
    // the other's host.
    insert_rows(db, "INSERT INTO " + table + " (" + column + ", period, day" + empty_columns + ")",
                3, empty, "ON CONFLICT (" + column + ", period, day) DO NOTHING", empty_values);
    for (size_t from = 0; from < keys.size(); from += keys_per_statement) {
        // $1 to $4 are the two periods with their first days, so the keys are numbered from $5 on.
        std::vector<Value> params = {periods[0].first, periods[0].second, periods[1].first,
                                     periods[1].second};
        std::string list;
        for (size_t k = from; k < std::min(keys.size(), from + keys_per_statement); ++k) {
            params.push_back(keys[k]);
            list += (list.empty() ? "$" : ", $") + std::to_string(params.size());
        }
        for (const Row& r :
             db.query("SELECT period, " + column + ", hosts FROM " + table +
                          " WHERE ((period = $1 AND day = $2) OR (period = $3 AND day = $4)) AND " +
                          column + " IN (" + list + ") ORDER BY " + column + ", period" +
                          (db.is_postgres() ? " FOR UPDATE" : ""),
                      params))
            sets[{r[0].value_or(""), r[1].value_or("")}] = HostSet::parse(r[2].value_or(""));
    }
    return sets;
}

// The numbers of the applications of the keys given.
std::map<std::string, std::string> application_numbers(Database& db,
                                                       const std::vector<std::string>& keys) {
    // A key without a row gets no entry, which the move from layout 3 uses to tell which bins
    // still have an application.
    std::map<std::string, std::string> numbers;  // by key
    for (size_t from = 0; from < keys.size(); from += keys_per_statement) {
        std::vector<Value> params;
        std::string list;
        for (size_t k = from; k < std::min(keys.size(), from + keys_per_statement); ++k) {
            params.push_back(keys[k]);
            list += (list.empty() ? "$" : ", $") + std::to_string(params.size());
        }
        for (const Row& r : db.query(
                 "SELECT key, id FROM summary_applications WHERE key IN (" + list + ")", params))
            numbers[r[0].value_or("")] = r[1].value_or("");
    }
    return numbers;
}

// A journal's tasks as its summaries take them: within the bounds of one journal.
struct Task {
    std::string key;  // the application's
    Row row;
};

}  // namespace

// Reads the journal's rows, works out its share in memory and then merges it, in the order days,
// applications, bins, GPUs, candidates. It opens no transaction, so the caller must hold one
// around it: if the mark `summarized` were kept without all the sums, the journal would stay
// partly counted, and if the sums were kept without the mark, it would be counted twice.
void add_to_summaries(Database& db, long long journal_id) {
    const std::string id = std::to_string(journal_id);
    const std::vector<Row> journal = db.query(
        "SELECT summarized, host_id, received_at, host_source, claimed_host_id, last_time, "
        "imported_at FROM journals WHERE id = $1",
        {id});
    // An unknown journal and one already marked are both left alone, which makes a repeated call
    // harmless.
    if (journal.empty() || journal[0][0]) return;
    db.execute("UPDATE journals SET summarized = 1 WHERE id = $1", {id});
    // A journal counts on the day the project received it: its own times, which its host's
    // clock or its author chose, never place it; one with no timed record counts too.
    const bool untimed = !journal[0][5];
    // Without received_at the time of import decides the day, and without either the journal falls
    // on day 0, 1970-01-01.
    const long long day_number = day_of(std::atoll(journal[0][2].value_or(journal[0][6].value_or("0")).c_str()));
    // A host that is only the journal's claim, and a claim that BOINC's host belies.
    const bool claimed = journal[0][3].value_or("claimed") != "boinc";
    // Only a vouched host can be mismatched, and only when the journal claimed an id at all. The
    // ids are compared as texts, and a missing host_id counts as different.
    const bool mismatched = !claimed && journal[0][4] && journal[0][4] != journal[0][1];
    const std::string day = std::to_string(day_number);
    // Each summary is kept for the day and for its month.
    const Periods periods = {{{"0", day}, {"1", std::to_string(month_of(day_number))}}};
    const Value& host = journal[0][1];
    auto id_of = [](const Value& v) {
        return v ? std::optional<long long>(std::atoll(v->c_str())) : std::nullopt;
    };
    // For a claimed host the first argument is empty, which puts the key in the upper half. A
    // journal with no host also gets a key here, but it is used only behind tests of `host`.
    const uint64_t key_of_host = host_key(claimed ? std::nullopt : id_of(host), id_of(host));
    const long long hash = host_hash(std::to_string(key_of_host));

    // The journal's tasks by application, in the order of their keys.
    std::map<std::string, Application> applications;
    std::map<std::string, std::vector<Row>> tasks_of;
    std::vector<std::pair<long long, std::string>> finished;  // readings, task
    long long tasks = 0, readings = 0;
    for (Row& r :
         db.query("SELECT project, user_friendly_name, app, final_elapsed, final_cpu, input_bytes, "
                  "output_bytes, run_count, deadline, finished_at, max_working_set, max_slot_kib, "
                  "name, reading_count FROM tasks WHERE journal_id = $1 ORDER BY key",
                  {id})) {
        // The totals of the day count every task and reading, including those beyond the bounds
        // that later limit the applications and bins.
        ++tasks;
        const long long count = r[13] ? std::atoll(r[13]->c_str()) : 0;
        readings += count;
        // Only a finished task with at least one reading can become the journal's candidate.
        if (r[9] && count > 0) finished.emplace_back(count, r[12].value_or(""));
        const std::string key = application_key(r[0], r[1], r[2]);
        Application& a = applications[key];
        a.project = r[0], a.user_friendly_name = r[1], a.app = r[2];
        ++a.tasks;
        // Counting goes on past the bound while no more rows are kept, so the count later shows
        // that the bound was passed. The rows come sorted by key, so the same ones are kept each
        // time. This step must be last, as it moves the row away.
        if (a.tasks <= journal_tasks_per_application_bound) tasks_of[key].push_back(std::move(r));
    }
    // Within the bounds: the applications of the most tasks; the rest, and the tasks of an
    // application beyond its bound, are one entry of "other".
    std::vector<std::pair<long long, std::string>> by_tasks;
    // The negated count sorts the applications with the most tasks first, and equal counts by key,
    // so the choice does not depend on the order of the rows.
    for (const auto& [key, a] : applications) by_tasks.emplace_back(-a.tasks, key);
    std::sort(by_tasks.begin(), by_tasks.end());
    bool over_bounds = false;
    for (size_t i = 0; i < by_tasks.size(); ++i) {
        const std::string& key = by_tasks[i].second;
        Application& a = applications[key];
        // `a` is invalid after the erase and is not used again, while `key` belongs to by_tasks
        // and stays valid.
        if (i >= journal_applications_bound) {
            applications.erase(key);
            tasks_of.erase(key);
            over_bounds = true;
        } else if (a.tasks > journal_tasks_per_application_bound) {
            a.tasks = journal_tasks_per_application_bound;
            over_bounds = true;
        }
    }
    if (over_bounds) {
        // However many tasks were left out, they weigh as one. The entry has NULL labels and no
        // rows in tasks_of, so it appears in the application counts but adds nothing to the bins.
        Application& other = applications[other_application_key];
        other.tasks = 1;
    }
    std::map<std::tuple<int, std::string, long long>, Bin> bins;
    for (const auto& [key, rows] : tasks_of)
        for (const Row& r : rows) {
            const auto figures = task_figures(r);
            for (size_t f = 0; f < figure_count; ++f) {
                const double v = figures[f];
                // NaN stands for a figure the task does not have. Counted, it would land in bucket
                // 0 among the real zeros.
                if (!std::isfinite(v)) continue;
                Bin& b = bins[{static_cast<int>(f), key, sketch_bucket(v)}];
                ++b.count;
                b.low = std::min(b.low, v), b.high = std::max(b.high, v);
            }
        }
    tasks_of.clear();

    std::map<std::string, std::pair<std::string, std::string>> gpus;  // key: vendor, name
    for (const Row& g : db.query("SELECT DISTINCT key, vendor, name FROM gpus WHERE journal_id = "
                                 "$1 ORDER BY key",
                                 {id})) {
        // The name that would pass the bound is replaced by "other" and the reading stops, so a
        // journal touches at most one GPU row more than the bound.
        if (gpus.size() == journal_gpu_names_bound) {
            gpus.try_emplace(other_gpu_key, "", "");
            over_bounds = true;
            break;
        }
        gpus.try_emplace(g[0].value_or(""), g[1].value_or(""), g[2].value_or(""));
    }

    // The day's and the month's rows first: every importer of the day takes them, so those
    // that go on to share other rows come to them one at a time, in the order of their keys.
    for (const auto& [period, start] : periods)
        db.execute(
            "INSERT INTO summary_days (period, day, journals, tasks, readings, hosts, "
            "over_bounds, untimed) VALUES ($1, $2, 0, 0, 0, '', 0, 0) ON CONFLICT (period, day) "
            "DO NOTHING",
            {period, start});
    // The host set is read, extended here and written whole, so the rows must be locked from this
    // read on. Otherwise the later of two importers would erase the host the earlier one added.
    const std::vector<Row> day_rows = db.query(
        std::string("SELECT period, hosts FROM summary_days WHERE (period = $1 AND day = $2) OR "
                    "(period = $3 AND day = $4) ORDER BY period") +
            (db.is_postgres() ? " FOR UPDATE" : ""),
        {periods[0].first, periods[0].second, periods[1].first, periods[1].second});
    for (const Row& r : day_rows) {
        const auto& [period, start] = periods[r[0].value_or("") == "0" ? 0 : 1];
        HostSet hosts = HostSet::parse(r[1].value_or(""));
        // A journal without a host still counts in the journals, tasks and readings, but adds
        // nobody to the set.
        if (host) hosts.add(key_of_host);
        db.execute(
            "UPDATE summary_days SET journals = journals + 1, tasks = tasks + $1, readings = "
            "readings + $2, hosts = $3, over_bounds = over_bounds + $4, untimed = untimed + $5, "
            "claimed = claimed + $6, mismatched = mismatched + $7 WHERE period = $8 AND day = $9",
            {std::to_string(tasks), std::to_string(readings), hosts.text(),
             std::string(over_bounds ? "1" : "0"), std::string(untimed ? "1" : "0"),
             std::string(claimed ? "1" : "0"), std::string(mismatched ? "1" : "0"), period,
             start});
    }

    std::vector<Row> labels;
    std::vector<std::string> keys;
    for (const auto& [key, a] : applications) {
        labels.push_back({key, a.project, a.user_friendly_name, a.app});
        keys.push_back(key);
    }
    // The labels come from a map and so are in the order of their keys, the same order for all
    // importers. An application already known keeps its number and labels.
    insert_rows(db, "INSERT INTO summary_applications (key, project, user_friendly_name, app)", 4,
                labels, "ON CONFLICT (key) DO NOTHING");
    // The applications' numbers, in the order of the numbers.
    std::map<std::string, std::string> numbers = application_numbers(db, keys);
    std::vector<std::string> ids;
    for (const auto& [key, number] : numbers) ids.push_back(number);
    // The ids are texts, and as texts "10" would come before "9". Comparing them as numbers gives
    // every importer the same order for creating and locking rows.
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return std::atoll(a.c_str()) < std::atoll(b.c_str());
    });
    // The rows exist and are this importer's until it commits: one statement writes them all.
    std::map<std::pair<std::string, std::string>, HostSet> sets = locked_host_sets(
        db, "summary_application_days", "app", periods, ids, ", tasks, hosts", ", 0, ''");
    std::vector<Row> merged;
    for (const auto& [key, a] : applications)
        for (const auto& [period, start] : periods) {
            HostSet& set = sets[{period, numbers[key]}];
            if (host) set.add(key_of_host);
            // The tasks are only this journal's, to be added by the upsert, while the hosts are
            // the full merged set, to replace the stored one.
            merged.push_back({numbers[key], period, start, std::to_string(a.tasks), set.text()});
        }
    std::sort(merged.begin(), merged.end(), [](const Row& a, const Row& b) {
        return std::make_pair(std::atoll(a[0]->c_str()), *a[1]) <
               std::make_pair(std::atoll(b[0]->c_str()), *b[1]);
    });
    insert_rows(db, "INSERT INTO summary_application_days (app, period, day, tasks, hosts)", 5,
                merged,
                "ON CONFLICT (app, period, day) DO UPDATE SET tasks = "
                "summary_application_days.tasks + excluded.tasks, hosts = excluded.hosts");

    const bool postgres = db.is_postgres();
    // With two arguments, SQLite's min and max pick the smaller or larger of them. In PostgreSQL
    // those names are aggregates, and LEAST and GREATEST do this work.
    const std::string least = postgres ? "LEAST" : "min", greatest = postgres ? "GREATEST" : "max";
    std::vector<Row> sketch;
    for (const auto& [period, start] : periods)
        for (const auto& [where, b] : bins)
            sketch.push_back({std::to_string(std::get<0>(where)), period,
                              numbers[std::get<1>(where)], std::to_string(std::get<2>(where)),
                              start, std::to_string(b.count), real_text(b.low),
                              real_text(b.high)});
    // All importers write shared bins in this numeric order, so they wait for one another rather
    // than deadlock. The day is left out because within one journal the period already decides it.
    auto order = [](const Row& r) {
        return std::make_tuple(std::atoll(r[0]->c_str()), std::atoll(r[1]->c_str()),
                               std::atoll(r[2]->c_str()), std::atoll(r[3]->c_str()));
    };
    std::sort(sketch.begin(), sketch.end(),
              [&](const Row& a, const Row& b) { return order(a) < order(b); });
    // Bins need no locked read first: counts are added and limits widened inside the statement,
    // with the same result in whatever order importers come. No key occurs twice among the rows,
    // which PostgreSQL requires of one upsert.
    insert_rows(db,
                "INSERT INTO summary_bins (figure, period, app, bucket, day, count, low, high)", 8,
                sketch,
                "ON CONFLICT (figure, period, app, bucket, day) DO UPDATE SET count = "
                "summary_bins.count "
                "+ excluded.count, low = " + least + "(summary_bins.low, excluded.low), high = " +
                    greatest + "(summary_bins.high, excluded.high)");

    std::vector<Row> gpu_names;
    std::vector<std::string> gpu_keys;
    for (const auto& [key, names] : gpus) {
        gpu_names.push_back({key, names.first, names.second});
        gpu_keys.push_back(key);
    }
    insert_rows(db, "INSERT INTO summary_gpus (key, vendor, name)", 3, gpu_names,
                "ON CONFLICT (key) DO NOTHING");
    // A GPU's row for a day holds nothing but hosts, so a journal without one has nothing to write
    // there.
    if (host) {
        std::vector<Row> changed;
        for (auto& [where, set] : locked_host_sets(db, "summary_gpu_days", "key", periods,
                                                   gpu_keys, ", hosts", ", ''")) {
            const size_t before = set.keys().size();
            set.add(key_of_host);
            const std::string& start = where.first == "0" ? periods[0].second : periods[1].second;
            // A host already in the set leaves the row as it is, so only the sets that grew are
            // written.
            if (set.keys().size() != before)
                changed.push_back({where.second, where.first, start, set.text()});
        }
        insert_rows(db, "INSERT INTO summary_gpu_days (key, period, day, hosts)", 4, changed,
                    "ON CONFLICT (key, period, day) DO UPDATE SET hosts = excluded.hosts");
    }

    if (!host || finished.empty()) return;
    std::sort(finished.begin(), finished.end());
    // This is the lower median by number of readings, with ties ordered by task name: of 5 tasks
    // the third, of 4 the second. Taking a middle task keeps one extreme task from standing for
    // the journal.
    const auto& [count, task] = finished[(finished.size() - 1) / 2];
    // A host's first journal of the day keeps its candidate: more journals of the host add
    // no voice.
    db.execute(
        "INSERT INTO summary_candidates (day, host_hash, journal_id, host_id, task, readings) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (day, host_hash) DO NOTHING",
        {day, std::to_string(hash), id, host, task, std::to_string(count)});
    // The day keeps the candidates of the hosts that hash lowest; the rest go.
    db.execute(
        "DELETE FROM summary_candidates WHERE day = $1 AND host_hash > (SELECT host_hash FROM "
        "summary_candidates WHERE day = $1 ORDER BY host_hash LIMIT 1 OFFSET " +
            std::to_string(summary_candidates_per_day - 1) + ")",
        {day});
}

namespace {

// The hosts of a host set of layout 3 ("s" and 16 hex digits per hash of the claimed id) that
// the journals name; its sketch form ("d") named none.
HostSet hosts_of_layout_3(std::string_view text, const std::map<uint64_t, uint64_t>& key_of_hash) {
    HostSet set;
    if (text.empty() || text[0] != 's') return set;
    // Reads whole groups of 16 digits and ignores a shorter rest. A hash that no journal's host
    // gives cannot be turned back into an id, so it is left out.
    for (size_t at = 1; at + 16 <= text.size(); at += 16) {
        const auto it = key_of_hash.find(
            std::strtoull(std::string(text.substr(at, 16)).c_str(), nullptr, 16));
        if (it != key_of_hash.end()) set.add(it->second);
    }
    return set;
}

// What layout 3 counted of the pruned journals on one day or month (period, first day).
using Period = std::pair<std::string, std::string>;
// Starts as the old totals of a period, from which the journals that still have their tasks are
// subtracted. What remains belongs to the pruned ones; it can fall below 0 and is raised to 0 when
// written.
struct CarriedDay {
    long long tasks = 0, readings = 0;
    HostSet hosts;
};
struct CarriedApplication {
    // Empty when the entry arose only from subtracting, with no row in the old summaries. Such
    // entries are skipped when the rest is written back.
    Row labels;  // project, user_friendly_name, app
    long long tasks = 0;
    HostSet hosts;
};

// The host set of a row, merged with `more`, as its new text.
std::string merged_hosts(Database& db, const std::string& sql, const std::vector<Value>& key,
                         const HostSet& more) {
    // When the row does not exist yet, the result is just the carried hosts.
    HostSet hosts = more;
    for (const Row& r : db.query(sql, key)) hosts.merge(HostSet::parse(r[0].value_or("")));
    return hosts.text();
}

}  // namespace

// Saves the pruned journals' share first, since their tasks are gone and only the old totals still
// hold it. That share is the old total of each period less what the kept journals' tasks amount
// to. Then the old tables are dropped, all journals are summed anew and the share is added on top.
// The order matters: nothing can be read from the old tables after the drop, and the new rows must
// exist before the share is merged into them.
void move_summaries_from_layout_3(Database& db) {
    // Layout 3 placed a journal on the day of its last record, and kept its host by the hash
    // of the id it claimed.
    std::map<uint64_t, uint64_t> key_of_hash;
    std::vector<Row> pruned;
    std::vector<std::pair<std::string, long long>> kept;  // journal, day: those not pruned
    for (const Row& r : db.query("SELECT id, host_id, last_time, pruned_at FROM journals WHERE "
                                 "status = 'imported' AND last_time IS NOT NULL")) {
        // The hash is taken of the id's text, as layout 3 did, and leads back to the key of a
        // claimed host, since nothing had vouched for these ids.
        if (r[1])
            key_of_hash[static_cast<uint64_t>(host_hash(*r[1]))] =
                host_key(std::nullopt, std::atoll(r[1]->c_str()));
        const long long day = day_of(std::atoll(r[2]->c_str()));
        if (r[3]) {
            pruned.push_back({"0", std::to_string(day)});
            pruned.push_back({"1", std::to_string(month_of(day))});
        } else {
            kept.emplace_back(*r[0], day);
        }
    }
    // A table lets the queries below name any number of periods without a parameter for each. Its
    // primary key folds together the many pruned journals of one day or month.
    db.execute("CREATE TABLE summary_layout3_pruned (period BIGINT NOT NULL, day BIGINT NOT "
               "NULL, PRIMARY KEY (period, day))");
    insert_rows(db, "INSERT INTO summary_layout3_pruned (period, day)", 2, pruned,
                "ON CONFLICT (period, day) DO NOTHING");
    const std::string of_pruned = "(period, day) IN (SELECT period, day FROM summary_layout3_pruned)";

    // Layout 3's rows of the periods that hold pruned journals ...
    std::map<Period, CarriedDay> days;
    for (const Row& r : db.query("SELECT period, day, tasks, readings, hosts FROM summary_days "
                                 "WHERE " + of_pruned)) {
        CarriedDay& d = days[{r[0].value_or(""), r[1].value_or("")}];
        d.tasks = std::atoll(r[2].value_or("0").c_str());
        d.readings = std::atoll(r[3].value_or("0").c_str());
        d.hosts = hosts_of_layout_3(r[4].value_or(""), key_of_hash);
    }
    std::map<std::pair<Period, std::string>, CarriedApplication> applications;
    for (const Row& r : db.query(
             "SELECT d.period, d.day, a.key, a.project, a.user_friendly_name, a.app, d.tasks, "
             "d.hosts FROM summary_application_days d JOIN summary_applications a ON a.id = d.app "
             "WHERE (d.period, d.day) IN (SELECT period, day FROM summary_layout3_pruned)")) {
        // Applications are carried by key, not by number, because their numbers end with the
        // dropped tables and are given out again.
        CarriedApplication& a = applications[{{*r[0], *r[1]}, r[2].value_or("")}];
        a.labels = {r[3], r[4], r[5]};
        a.tasks = std::atoll(r[6].value_or("0").c_str());
        a.hosts = hosts_of_layout_3(r[7].value_or(""), key_of_hash);
    }
    std::map<std::tuple<int, Period, std::string, long long>, Bin> bins;
    for (const Row& r : db.query(
             "SELECT b.figure, b.period, b.day, a.key, b.bucket, b.count, b.low, b.high FROM "
             "summary_bins b JOIN summary_applications a ON a.id = b.app WHERE (b.period, b.day) "
             "IN (SELECT period, day FROM summary_layout3_pruned)")) {
        Bin& b = bins[{std::atoi(r[0]->c_str()), {*r[1], *r[2]}, r[3].value_or(""),
                       std::atoll(r[4]->c_str())}];
        b.count = std::atoll(r[5]->c_str());
        // Counts can be subtracted, but limits cannot: the rest keeps the old bin's low and high,
        // which may be wider than the pruned journals' own values.
        b.low = number(r[6]), b.high = number(r[7]);
    }
    // ... less what the journals not pruned of those periods add again: the rest is the pruned
    // journals', whose tasks are gone.
    const std::set<Period> carried_periods = [&] {
        std::set<Period> periods;
        for (const auto& [period, d] : days) periods.insert(period);
        return periods;
    }();
    for (const auto& [journal, day] : kept) {
        const std::array<Period, 2> periods = {
            {{"0", std::to_string(day)}, {"1", std::to_string(month_of(day))}}};
        // Most of the work is skipped here: a journal matters only if a pruned one shares its day
        // or its month.
        if (!carried_periods.count(periods[0]) && !carried_periods.count(periods[1])) continue;
        for (const Row& r : db.query(
                 "SELECT project, user_friendly_name, app, final_elapsed, final_cpu, "
                 "input_bytes, output_bytes, run_count, deadline, finished_at, max_working_set, "
                 "max_slot_kib, name, reading_count FROM tasks WHERE journal_id = $1",
                 {journal})) {
            const std::string key = application_key(r[0], r[1], r[2]);
            const auto figures = task_figures(r);
            for (const Period& period : periods) {
                if (!carried_periods.count(period)) continue;
                CarriedDay& d = days[period];
                // If layout 3 counted 10 tasks in a period and the kept journals have 7 of them, 3
                // remain for the pruned ones.
                --d.tasks;
                d.readings -= r[13] ? std::atoll(r[13]->c_str()) : 0;
                --applications[{period, key}].tasks;
                for (size_t f = 0; f < figure_count; ++f)
                    if (std::isfinite(figures[f]))
                        --bins[{static_cast<int>(f), period, key, sketch_bucket(figures[f])}].count;
            }
        }
    }

    for (const char* table :
         {"summary_days", "summary_applications", "summary_application_days", "summary_bins",
          "summary_gpus", "summary_gpu_days", "summary_candidates", "summary_layout3_pruned"})
        db.execute(std::string("DROP TABLE ") + table);
    // Every journal is summed again, by this layout's rules.
    for (const std::string& statement : summary_schema_statements(db)) db.execute(statement);
    // Clears every mark, pruned journals included, because add_to_summaries returns at once for a
    // marked journal and the new tables would stay empty.
    db.execute("UPDATE journals SET summarized = NULL");
    // Each round marks the journals it sums, so the next takes others and the loop ends once none
    // are pending.
    while (add_pending_summaries(db, 1000) > 0) {
    }

    // The pruned journals' part joins the rows of its periods.
    for (const auto& [period, d] : days) {
        const std::vector<Value> key = {period.first, period.second};
        const std::string hosts = merged_hosts(
            db, "SELECT hosts FROM summary_days WHERE period = $1 AND day = $2", key, d.hosts);
        // Adds 0 journals because the pruned ones still have their rows in `journals` and were
        // counted in the loop above, though without tasks. Only their tasks, readings and hosts
        // are missing there.
        db.execute(
            "INSERT INTO summary_days (period, day, journals, tasks, readings, hosts, "
            "over_bounds, untimed) VALUES ($1, $2, 0, $3, $4, $5, 0, 0) ON CONFLICT (period, day) "
            "DO UPDATE SET tasks = summary_days.tasks + excluded.tasks, readings = "
            "summary_days.readings + excluded.readings, hosts = excluded.hosts",
            {period.first, period.second, std::to_string(std::max<long long>(d.tasks, 0)),
             std::to_string(std::max<long long>(d.readings, 0)), hosts});
    }
    std::vector<Row> labels;
    std::vector<std::string> keys;
    // An application carried in several periods is listed once for each; the repeats are harmless
    // to both the insert and the lookup of numbers.
    for (const auto& [where, a] : applications) {
        if (a.labels.empty()) continue;
        labels.push_back({where.second, a.labels[0], a.labels[1], a.labels[2]});
        keys.push_back(where.second);
    }
    insert_rows(db, "INSERT INTO summary_applications (key, project, user_friendly_name, app)", 4,
                labels, "ON CONFLICT (key) DO NOTHING");
    std::map<std::string, std::string> numbers = application_numbers(db, keys);
    for (const auto& [where, a] : applications) {
        // An entry with no tasks left is still written if it has hosts, as these may be known from
        // the old set alone.
        if (a.labels.empty() || (a.tasks <= 0 && a.hosts.count() == 0)) continue;
        const std::vector<Value> key = {numbers[where.second], where.first.first,
                                        where.first.second};
        const std::string hosts = merged_hosts(
            db,
            "SELECT hosts FROM summary_application_days WHERE app = $1 AND period = $2 AND day "
            "= $3",
            key, a.hosts);
        db.execute(
            "INSERT INTO summary_application_days (app, period, day, tasks, hosts) VALUES ($1, "
            "$2, $3, $4, $5) ON CONFLICT (app, period, day) DO UPDATE SET tasks = "
            "summary_application_days.tasks + excluded.tasks, hosts = excluded.hosts",
            {key[0], key[1], key[2], std::to_string(std::max<long long>(a.tasks, 0)), hosts});
    }
    const bool postgres = db.is_postgres();
    std::vector<Row> sketch;
    for (const auto& [where, b] : bins) {
        const auto& [figure, period, key, bucket] = where;
        // Drops bins that the kept journals account for in full, and those whose application got
        // no number because it had no labels.
        if (b.count <= 0 || !numbers.count(key)) continue;
        sketch.push_back({std::to_string(figure), period.first, numbers[key],
                          std::to_string(bucket), period.second, std::to_string(b.count),
                          real_text(b.low), real_text(b.high)});
    }
    insert_rows(db,
                "INSERT INTO summary_bins (figure, period, app, bucket, day, count, low, high)", 8,
                sketch,
                std::string("ON CONFLICT (figure, period, app, bucket, day) DO UPDATE SET count = "
                            "summary_bins.count + excluded.count, low = ") +
                    (postgres ? "LEAST" : "min") + "(summary_bins.low, excluded.low), high = " +
                    (postgres ? "GREATEST" : "max") + "(summary_bins.high, excluded.high)");
}

// Takes the oldest pending journals by id and returns how many it summed, so 0 means that none are
// left. Journals whose status is not 'imported' stay unmarked and are not counted in the result.
long long add_pending_summaries(Database& db, long long at_most) {
    long long added = 0;
    for (const Row& r : db.query("SELECT id FROM journals WHERE status = 'imported' AND "
                                 "summarized IS NULL ORDER BY id LIMIT " +
                                 std::to_string(at_most))) {
        add_to_summaries(db, std::atoll(r[0]->c_str()));
        ++added;
    }
    return added;
}

}  // namespace journals
