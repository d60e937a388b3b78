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

// Adds the journal's tasks, hosts and GPU names to its day's summaries, once: a journal added
// before is left alone. Runs inside the caller's transaction.
void add_to_summaries(Database& db, long long journal_id);

// Moves the summaries of layout 3 to this one: every journal is summed again by this layout's
// rules; what layout 3 counted of the journals whose tasks were pruned (their tasks, readings,
// applications' tasks and figures, and the hosts its exact sets name) stays on their days.
// Runs inside the caller's transaction.
void move_summaries_from_layout_3(Database& db);

// Adds every imported journal that has no summary yet, a bounded number per call; returns how
// many were added. Runs inside the caller's transaction.
long long add_pending_summaries(Database& db, long long at_most);

// At most this many candidate tasks are kept per day for drawing one task's readings, one per
// host: those of the hosts whose key hashes lowest.
constexpr long long summary_candidates_per_day = 1001;

// What one journal may add to the shared summaries; beyond these, its applications, its tasks
// of an application and its GPU names go to "other", as one entry of that journal, so that no
// upload outweighs the hosts it stands for.
constexpr size_t journal_applications_bound = 32;
constexpr long long journal_tasks_per_application_bound = 1000;
constexpr size_t journal_gpu_names_bound = 16;
// The keys of the "other" application and GPU name; no key of a name is written like them.
extern const char* const other_application_key;
extern const char* const other_gpu_key;

// A host's key in the host sets: BOINC's host id when BOINC vouches for it, else the id the
// journal claims, marked as claimed (its top bit set), so that a claim never counts as the
// host BOINC knows by that id.
uint64_t host_key(std::optional<long long> vouched, std::optional<long long> claimed);

// A host key's hash, the same on every run and database, as a signed 64-bit number.
long long host_hash(const std::string& host_key);

// The hosts met, by their keys, exactly: merging the sets of days and applications counts each
// host once, so a forged id adds one host and no more. Stored as text: "" (none), or "e" and
// the sorted keys' differences, each in base 32, low digits first, a digit '0'..'O' followed
// by more and 'P'..'o' the last; consecutive ids take one character each.
class HostSet {
  public:
    // Throws DatabaseError on a text that is not a host set.
    static HostSet parse(std::string_view text);
    void add(uint64_t key);
    void merge(const HostSet& other);
    long long count() const { return static_cast<long long>(keys_.size()); }
    const std::vector<uint64_t>& keys() const { return keys_; }
    std::string text() const;
    bool operator==(const HostSet& o) const { return keys_ == o.keys_; }

  private:
    std::vector<uint64_t> keys_;  // sorted
};

}  // namespace journals
