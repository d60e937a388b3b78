#include "journal/summaries.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "journal/sha256.h"

namespace journals {

namespace {

double number(const Value& v) { return v ? std::atof(v->c_str()) : NAN; }

std::string real_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Buckets of values other than 0 are numbered from here (and its negative for values below 0),
// so that no bucket of a value other than 0 is numbered 0.
constexpr long long bucket_offset = 1'000'000;

long long floor_day(long long seconds) {
    return seconds >= 0 ? seconds / seconds_per_day : -((-seconds + seconds_per_day - 1) / seconds_per_day);
}

// One statement that writes many rows: VALUES of `columns` parameters per row, in chunks that
// stay below both databases' limits on parameters.
void insert_rows(Database& db, const std::string& head, size_t columns,
                 const std::vector<Row>& rows, const std::string& tail) {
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
                sql += (c ? ", $" : "$") + std::to_string(params.size());
            }
            sql += ')';
        }
        db.execute(sql + " " + tail, params);
    }
}

struct Bin {
    long long count = 0;
    double low = INFINITY, high = -INFINITY;
};

struct Application {
    Value project, user_friendly_name, app;
    long long tasks = 0;
};

}  // namespace

std::array<double, figure_count> task_figures(const Row& r) {
    const bool done = r[9].has_value();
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

long long sketch_bucket(double value) {
    if (value == 0 || !std::isfinite(value)) return 0;
    const long long index =
        static_cast<long long>(std::ceil(std::log(std::fabs(value)) / std::log(sketch_growth)));
    return value > 0 ? index + bucket_offset : -(index + bucket_offset);
}

double sketch_value(long long bucket, double low, double high) {
    if (bucket == 0 || low >= high) return low;
    const long long index = (bucket > 0 ? bucket : -bucket) - bucket_offset;
    // The middle of the bucket's bounds γ^(i-1) and γ^i, in the bucket's relative error.
    const double magnitude = 2 * std::pow(sketch_growth, index) / (sketch_growth + 1);
    return std::clamp(bucket > 0 ? magnitude : -magnitude, low, high);
}

std::string application_key(const Value& project, const Value& user_friendly_name,
                            const Value& app) {
    std::vector<std::string> parts;
    for (const Value* v : {&project, &user_friendly_name, &app})
        parts.push_back(*v ? "+" + **v : "-");
    return row_key({parts[0], parts[1], parts[2]});
}

long long host_hash(const std::string& host_id) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a, then mixed
    for (unsigned char c : host_id) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<long long>(h);
}

std::vector<std::string> summary_schema_statements(const Database& db) {
    const std::string clustered = db.clustered();
    return {
        "CREATE TABLE IF NOT EXISTS summary_days ("
        " day BIGINT PRIMARY KEY,"
        " journals BIGINT NOT NULL,"
        " tasks BIGINT NOT NULL,"
        " readings BIGINT NOT NULL)" + clustered,
        // The texts an application's key stands for.
        "CREATE TABLE IF NOT EXISTS summary_applications ("
        " key TEXT PRIMARY KEY,"
        " project TEXT,"
        " user_friendly_name TEXT,"
        " app TEXT)" + clustered,
        "CREATE TABLE IF NOT EXISTS summary_application_days ("
        " day BIGINT NOT NULL,"
        " key TEXT NOT NULL,"
        " tasks BIGINT NOT NULL,"
        " PRIMARY KEY (day, key))" + clustered,
        "CREATE TABLE IF NOT EXISTS summary_application_hosts ("
        " day BIGINT NOT NULL,"
        " key TEXT NOT NULL,"
        " host_id BIGINT NOT NULL,"
        " PRIMARY KEY (day, key, host_id))" + clustered,
        // Each figure's sketch: how many values fell in each bucket, the least and the
        // greatest of them.
        "CREATE TABLE IF NOT EXISTS summary_bins ("
        " day BIGINT NOT NULL,"
        " key TEXT NOT NULL,"
        " figure BIGINT NOT NULL,"
        " bucket BIGINT NOT NULL,"
        " count BIGINT NOT NULL,"
        " low DOUBLE PRECISION NOT NULL,"
        " high DOUBLE PRECISION NOT NULL,"
        " PRIMARY KEY (day, key, figure, bucket))" + clustered,
        "CREATE TABLE IF NOT EXISTS summary_gpus ("
        " key TEXT PRIMARY KEY,"
        " vendor TEXT NOT NULL,"
        " name TEXT NOT NULL)" + clustered,
        "CREATE TABLE IF NOT EXISTS summary_gpu_hosts ("
        " day BIGINT NOT NULL,"
        " key TEXT NOT NULL,"
        " host_id BIGINT NOT NULL,"
        " PRIMARY KEY (day, key, host_id))" + clustered,
        // Each journal's finished task with the median number of readings, for the hosts of
        // the day whose id hashes lowest.
        "CREATE TABLE IF NOT EXISTS summary_candidates ("
        " day BIGINT NOT NULL,"
        " host_hash BIGINT NOT NULL,"
        " journal_id BIGINT NOT NULL,"
        " host_id BIGINT NOT NULL,"
        " task TEXT NOT NULL,"
        " readings BIGINT NOT NULL,"
        " PRIMARY KEY (day, host_hash, journal_id))" + clustered,
        "CREATE INDEX IF NOT EXISTS summary_candidates_by_journal ON summary_candidates "
        "(journal_id)",
        "CREATE INDEX IF NOT EXISTS summary_candidates_by_host ON summary_candidates "
        "(host_hash, day)",
    };
}

void add_to_summaries(Database& db, long long journal_id) {
    const std::string id = std::to_string(journal_id);
    const std::vector<Row> journal =
        db.query("SELECT summarized, host_id, last_time FROM journals WHERE id = $1", {id});
    if (journal.empty() || journal[0][0]) return;
    db.execute("UPDATE journals SET summarized = 1 WHERE id = $1", {id});
    // A journal with no timed record has no day, and no tasks either.
    if (!journal[0][2]) return;
    const std::string day = std::to_string(floor_day(std::atoll(journal[0][2]->c_str())));
    const Value& host = journal[0][1];

    std::map<std::string, Application> applications;
    std::map<std::tuple<std::string, int, long long>, Bin> bins;
    std::vector<std::pair<long long, std::string>> finished;  // readings, task
    long long tasks = 0, readings = 0;
    for (const Row& r : db.query(
             "SELECT project, user_friendly_name, app, final_elapsed, final_cpu, input_bytes, "
             "output_bytes, run_count, deadline, finished_at, max_working_set, max_slot_kib, "
             "name, reading_count FROM tasks WHERE journal_id = $1",
             {id})) {
        ++tasks;
        const long long count = r[13] ? std::atoll(r[13]->c_str()) : 0;
        readings += count;
        if (r[9] && count > 0) finished.emplace_back(count, r[12].value_or(""));
        const std::string key = application_key(r[0], r[1], r[2]);
        Application& a = applications[key];
        a.project = r[0], a.user_friendly_name = r[1], a.app = r[2];
        ++a.tasks;
        const auto figures = task_figures(r);
        for (size_t f = 0; f < figure_count; ++f) {
            const double v = figures[f];
            if (!std::isfinite(v)) continue;
            Bin& b = bins[{key, static_cast<int>(f), sketch_bucket(v)}];
            ++b.count;
            b.low = std::min(b.low, v), b.high = std::max(b.high, v);
        }
    }
    const bool postgres = db.is_postgres();
    const std::string least = postgres ? "LEAST" : "min", greatest = postgres ? "GREATEST" : "max";
    db.execute(
        "INSERT INTO summary_days (day, journals, tasks, readings) VALUES ($1, 1, $2, $3) ON "
        "CONFLICT (day) DO UPDATE SET journals = summary_days.journals + 1, tasks = "
        "summary_days.tasks + excluded.tasks, readings = summary_days.readings + "
        "excluded.readings",
        {day, std::to_string(tasks), std::to_string(readings)});
    // Rows go in the order of their keys, so concurrent importers take their locks in one
    // order.
    std::vector<Row> labels, days, hosts, sketch;
    for (const auto& [key, a] : applications) {
        labels.push_back({key, a.project, a.user_friendly_name, a.app});
        days.push_back({day, key, std::to_string(a.tasks)});
        if (host) hosts.push_back({day, key, host});
    }
    for (const auto& [where, b] : bins)
        sketch.push_back({day, std::get<0>(where), std::to_string(std::get<1>(where)),
                          std::to_string(std::get<2>(where)), std::to_string(b.count),
                          real_text(b.low), real_text(b.high)});
    insert_rows(db, "INSERT INTO summary_applications (key, project, user_friendly_name, app)", 4,
                labels, "ON CONFLICT (key) DO NOTHING");
    insert_rows(db, "INSERT INTO summary_application_days (day, key, tasks)", 3, days,
                "ON CONFLICT (day, key) DO UPDATE SET tasks = summary_application_days.tasks + "
                "excluded.tasks");
    insert_rows(db, "INSERT INTO summary_application_hosts (day, key, host_id)", 3, hosts,
                "ON CONFLICT (day, key, host_id) DO NOTHING");
    insert_rows(db,
                "INSERT INTO summary_bins (day, key, figure, bucket, count, low, high)", 7,
                sketch,
                "ON CONFLICT (day, key, figure, bucket) DO UPDATE SET count = summary_bins.count "
                "+ excluded.count, low = " + least + "(summary_bins.low, excluded.low), high = " +
                    greatest + "(summary_bins.high, excluded.high)");

    std::vector<Row> gpu_names, gpu_hosts;
    std::set<std::string> seen;
    for (const Row& g : db.query("SELECT vendor, name FROM gpus WHERE journal_id = $1", {id})) {
        const std::string key = row_key({g[0].value_or(""), g[1].value_or("")});
        if (!seen.insert(key).second) continue;
        gpu_names.push_back({key, g[0].value_or(""), g[1].value_or("")});
        if (host) gpu_hosts.push_back({day, key, host});
    }
    std::sort(gpu_names.begin(), gpu_names.end());
    std::sort(gpu_hosts.begin(), gpu_hosts.end());
    insert_rows(db, "INSERT INTO summary_gpus (key, vendor, name)", 3, gpu_names,
                "ON CONFLICT (key) DO NOTHING");
    insert_rows(db, "INSERT INTO summary_gpu_hosts (day, key, host_id)", 3, gpu_hosts,
                "ON CONFLICT (day, key, host_id) DO NOTHING");

    if (!host || finished.empty()) return;
    std::sort(finished.begin(), finished.end());
    const auto& [count, task] = finished[(finished.size() - 1) / 2];
    const std::string hash = std::to_string(host_hash(*host));
    db.execute(
        "INSERT INTO summary_candidates (day, host_hash, journal_id, host_id, task, readings) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (day, host_hash, journal_id) DO UPDATE SET "
        "host_id = excluded.host_id, task = excluded.task, readings = excluded.readings",
        {day, hash, id, host, task, std::to_string(count)});
    // The day keeps the candidates of the hosts that hash lowest; the rest go.
    db.execute(
        "DELETE FROM summary_candidates WHERE day = $1 AND (host_hash, journal_id) > (SELECT "
        "host_hash, journal_id FROM summary_candidates WHERE day = $1 ORDER BY host_hash, "
        "journal_id LIMIT 1 OFFSET " +
            std::to_string(summary_candidates_per_day - 1) + ")",
        {day});
}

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
