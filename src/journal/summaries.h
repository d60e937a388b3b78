// The daily summaries the report reads: for each UTC day (on which the project received a journal), what the
// journals of that day hold by application and by GPU name — counts, the hosts, and a mergeable
// sketch of each figure the report draws. They are added in the journal's own import
// transaction, so the report's cost follows the days, applications, GPU names and hosts of its
// window, never the number of tasks stored, and they stay when old detail is pruned.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/database.h"

namespace journals {

constexpr long long seconds_per_day = 86'400;

// Each summary is kept twice: for its day (period 0) and for its calendar month (period 1, named
// by the day the month begins on), so that a report over whole months reads one row where
// there would be thirty. Days are counted from 1970-01-01, UTC.
// Every function here holds for any day a 64-bit time falls in.
long long day_of(long long seconds);  // the day a time (seconds since 1970) falls in
long long month_of(long long day);    // the first day of the day's month
long long next_month(long long month);
struct CivilDate {
    long long year = 1970;
    int month = 1, day = 1;
};
CivilDate civil_date(long long day);  // the UTC date of a day
long long day_of_date(long long year, int month, int day);

// The figures drawn for each task, in the order of the report's charts.
enum class Figure { elapsed, efficiency, working_set, slot, download, upload, margin, runs };
constexpr size_t figure_count = 8;

// A task's figures from its row (project, user_friendly_name, app, final_elapsed, final_cpu,
// input_bytes, output_bytes, run_count, deadline, finished_at, max_working_set, max_slot_kib):
// NAN where the task does not give one (the final times of an unfinished task).
std::array<double, figure_count> task_figures(const Row& task);

// The sketch keeps each figure's values in buckets whose bounds grow by this factor, so a
// bucket's values lie within 1 % of each other; each bucket also keeps its least and greatest
// value, so a bucket of one value, and the ends of every range, are exact.
constexpr double sketch_growth = 1.02;
long long sketch_bucket(double value);
// The value that stands for a bucket's values, within [low, high].
double sketch_value(long long bucket, double low, double high);

// The key of an application as the report groups it: project, user-friendly name and name.
std::string application_key(const Value& project, const Value& user_friendly_name,
                            const Value& app);

// The tables of the summaries, for a new database and for one that moves to them.
std::vector<std::string> summary_schema_statements(const Database& db);

// Adds the journal's tasks, hosts and GPU names to its day's summaries, once: a journal added
// before is left alone. Runs inside the caller's transaction.
void add_to_summaries(Database& db, long long journal_id);

// Adds every imported journal that has no summary yet, a bounded number per call; returns how
// many were added. Runs inside the caller's transaction.
long long add_pending_summaries(Database& db, long long at_most);

// At most this many candidate tasks are kept per day for drawing one task's readings: those of
// the hosts whose id hashes lowest.
constexpr long long summary_candidates_per_day = 1001;

// A host id's hash, the same on every run and database, as a signed 64-bit number.
long long host_hash(const std::string& host_id);

// The hosts met, by their hashes: exact up to `exact_hosts` of them, then a HyperLogLog sketch
// of 4,096 registers whose count is within about 1.6 % (one standard error). Sets of days and
// applications merge without growing, so counting the hosts of a window costs the same whatever
// their number. Stored as text: "" (none), "s" and 16 hex digits per hash, or "d" and one
// character per register.
class HostSet {
  public:
    static constexpr size_t exact_hosts = 256;
    static HostSet parse(std::string_view text);
    void add(uint64_t hash);
    void merge(const HostSet& other);
    long long count() const;
    std::string text() const;
    bool operator==(const HostSet& o) const {
        return hashes_ == o.hashes_ && registers_ == o.registers_;
    }

  private:
    void to_registers();
    std::vector<uint64_t> hashes_;  // sorted, while exact
    std::string registers_;         // the registers' ranks, once no longer exact
};

}  // namespace journals
