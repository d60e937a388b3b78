// The readings chart: the readings of the task asked for, or of the one the hosts put forward.

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "journal/report_sections.h"

namespace journals {

namespace {

struct Candidate {
    long long readings = 0, journal_id = 0;
    std::string name;
    bool operator<(const Candidate& o) const {
        return std::tie(readings, journal_id, name) < std::tie(o.readings, o.journal_id, o.name);
    }
};

// The days whose candidates are read: the latest of the window that has any.
constexpr int report_candidate_days = 1;

// The task whose readings are drawn when none is asked for: each host (of those whose id
// hashes lowest) puts forward the median of its journals' own median tasks by number of
// readings, and the median of those is drawn. A host has one voice however many tasks its
// journals claim. The candidates are kept with the daily summaries, a bounded number a day,
// and those of the window's latest days that have any are read.
std::optional<Candidate> median_task(Database& db, Days days) {
    std::vector<Value> params;
    const std::vector<Row> latest =
        db.query("SELECT min(day) FROM (SELECT DISTINCT day FROM summary_candidates WHERE " +
                     day_condition(days, params) + " ORDER BY day DESC LIMIT " +
                     std::to_string(report_candidate_days) + ") d",
                 params);
    if (latest.empty() || !latest[0][0]) return std::nullopt;
    days.first = whole(latest[0][0]);
    params.clear();
    const std::vector<Row> rows = db.query(
        "SELECT host_hash, readings, journal_id, task FROM summary_candidates WHERE " +
            day_condition(days, params) + " ORDER BY host_hash, readings, journal_id, task",
        params);
    std::vector<Candidate> put_forward, of_host;
    auto host_done = [&] {
        if (!of_host.empty()) put_forward.push_back(of_host[(of_host.size() - 1) / 2]);
        of_host.clear();
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && rows[i][0] != rows[i - 1][0]) {
            host_done();
            if (put_forward.size() == static_cast<size_t>(summary_candidates_per_day)) break;
        }
        of_host.push_back({whole(rows[i][1]), whole(rows[i][2]), rows[i][3].value_or("")});
    }
    if (put_forward.size() < static_cast<size_t>(summary_candidates_per_day)) host_done();
    if (put_forward.empty()) return std::nullopt;
    std::sort(put_forward.begin(), put_forward.end());
    return put_forward[(put_forward.size() - 1) / 2];
}

}  // namespace

// The chart of one task's readings, with why it is empty when it is.
Chart readings_of_one_task(Database& db, const Days& days, const ReportOptions& options,
                           const ReportSummary& summary) {
    // One task's readings: the one asked for (in the first journal that has it), or the one
    // that hosts put forward by their medians, so that no journal gets its task drawn by
    // writing the most readings or the most tasks.
    std::optional<Candidate> chosen;
    if (!options.task.empty()) {
        std::vector<Value> p;
        const std::string journals_of_window = journal_condition(days, p);
        p.push_back(options.task);
        const std::vector<Row> rows = db.query(
            "SELECT t.reading_count, t.journal_id, t.name FROM journals j JOIN tasks t ON "
            "t.journal_id = j.id WHERE " +
                journals_of_window + " AND t.name = $" + std::to_string(p.size()) +
                " ORDER BY t.journal_id LIMIT 1",
            p);
        if (!rows.empty())
            chosen = Candidate{whole(rows[0][0]), whole(rows[0][1]), rows[0][2].value_or("")};
    } else {
        chosen = median_task(db, days);
    }
    Chart readings;
    readings.id = "readings", readings.title = "Readings of one task", readings.type = "line";
    readings.x_title = "the task's CPU time", readings.y_title = "MiB";
    if (chosen) {
        readings.title = "Readings of task " + bounded_label(chosen->name);
        // Whose task it is, and when it finished.
        const std::vector<Row> about = db.query(
            "SELECT t.project, t.user_friendly_name, t.app, t.finished_at, j.host_id, "
            "j.last_time FROM tasks t JOIN journals j ON j.id = t.journal_id WHERE "
            "t.journal_id = $1 AND t.name = $2",
            {std::to_string(chosen->journal_id), chosen->name});
        std::string whose;
        if (!about.empty()) {
            const Row& a = about[0];
            whose = "Host " + a[4].value_or("?") + ", " + category_of(a[0], a[1], a[2]) + ", " +
                    (a[3] ? "finished " + date_text(day_of(whole(a[3])))
                          : "journal of " + date_text(day_of(whole(a[5])))) +
                    ". ";
        }
        // At most a bounded number of points: each stands for consecutive readings, with their
        // peaks, at the CPU time the last of them was taken.
        const long long count = std::max<long long>(chosen->readings, 1);
        const long long stride = (count + report_reading_points - 1) / report_reading_points;
        std::vector<double> sets, slots;
        for (const Row& r : db.query(
                 "SELECT min(seq), max(working_set), max(slot_kib), max(cpu) FROM readings WHERE "
                 "journal_id = $1 AND task = $2 GROUP BY (seq - 1) / " +
                     std::to_string(stride) + " ORDER BY min(seq) LIMIT " +
                     std::to_string(report_reading_points),
                 {std::to_string(chosen->journal_id), chosen->name})) {
            readings.labels.push_back(r[0].value_or(""));
            readings.xs.push_back(number(r[3]));
            sets.push_back(number(r[1]) / (1024 * 1024));
            slots.push_back(number(r[2]) / 1024);
        }
        readings.datasets = {{"working set (MiB)", sets}, {"slot disk (MiB)", slots}};
        readings.note = whose;
        if (stride > 1)
            readings.note += "Each point stands for " + std::to_string(stride) +
                             " consecutive readings, with their peaks. ";
        if (options.task.empty())
            readings.note +=
                "Each host puts forward its finished task with the median number "
                "of readings; this is the median of those (" +
                std::to_string(chosen->readings) + " readings).";
    } else if (!options.task.empty()) {
        readings.note = "No readings of task " + bounded_label(options.task) + " in the report.";
    }
    if (!chosen) {
        // After a prune the summaries still count the readings the journals had.
        std::vector<Value> p;
        const Row pruned = db.query("SELECT count(*), max(j.pruned_at) FROM journals j WHERE " +
                                        journal_condition(days, p) + " AND j.pruned_at IS NOT NULL",
                                    p)
                               .at(0);
        if (whole(pruned[0]) > 0 && summary.readings > 0)
            readings.empty_reason =
                "The readings of this window's tasks were removed by prune on " +
                date_text(day_of(whole(pruned[1]))) + " (" + std::to_string(whole(pruned[0])) +
                " journals pruned); their summaries stay.";
    }
    return readings;
}

}  // namespace journals
