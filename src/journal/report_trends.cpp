// The trends: the figures per day over the window's latest days.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "journal/report_sections.h"

namespace journals {

// The figures per day over the window's latest days, by view: journals (of all applications:
// the summaries count journals by day only), hosts, tasks finished, median efficiency and
// median elapsed time.
void add_trends(Database& db, const ReportSummary& summary, const std::vector<std::string>& views,
                const std::map<std::string, size_t>& view_of_app, size_t other_view,
                std::vector<Chart>& charts) {
    // These three charts are reused for each view: what is set here stays, while view, labels,
    // note and datasets are replaced in the loop below and copies are put into `charts`.
    Chart counts, efficiency, elapsed;
    counts.id = "trend_counts", counts.title = "Journals, hosts and finished tasks per day";
    counts.y_title = "per day", counts.integer_axis = true;
    efficiency.id = "trend_efficiency", efficiency.title = "Median CPU efficiency per day";
    efficiency.y_title = "median CPU time / elapsed time (%)";
    elapsed.id = "trend_elapsed", elapsed.title = "Median elapsed time of finished tasks per day";
    for (Chart* c : {&counts, &efficiency, &elapsed}) c->type = "line", c->x_title = "day (UTC)";
    // A window without a last day still yields the three charts, with no datasets. The return must
    // precede the dereferences below, which also rely on first_day being set whenever last_day is.
    if (!summary.last_day) {
        charts.insert(charts.end(), {counts, efficiency, elapsed});
        return;
    }
    const long long last = *summary.last_day;
    // Both ends are included, hence the + 1. If report_trend_days were 30 and the last day 100,
    // first would be 71 and n 30; a window starting on day 90 would give 90 and 11.
    const long long first = std::max(last - report_trend_days + 1, *summary.first_day);
    const size_t n = static_cast<size_t>(last - first + 1);
    const std::string note =
        first > *summary.first_day
            ? "The window's latest " + std::to_string(report_trend_days) + " days."
            : "";
    std::vector<std::string> labels;
    for (long long d = first; d <= last; ++d) labels.push_back(date_text(d));
    // The three queries below share these bounds as $1 and $2.
    const std::vector<Value> span = {std::to_string(first), std::to_string(last)};
    // Turns a day into an index from 0 to n - 1. It checks nothing: the queries' bounds on `day`
    // keep the index in range, so a query without them would write outside the vectors.
    auto slot = [&](const Value& day) {
        return static_cast<size_t>(std::atoll(day->c_str()) - first);
    };
    auto view_of = [&](const Value& app) {
        const auto it = view_of_app.find(app.value_or(""));
        return it == view_of_app.end() ? other_view : it->second;
    };
    // NAN marks a day without a summary row, which differs from a day with a count of zero.
    std::vector<double> journals(n, NAN);
    std::vector<std::vector<HostSet>> hosts(views.size(), std::vector<HostSet>(n));
    for (const Row& r : db.query("SELECT day, journals, hosts FROM summary_days WHERE period = 0 "
                                 "AND day >= $1 AND day <= $2",
                                 span)) {
        journals[slot(r[0])] = number(r[1]);
        // Assigned, not merged: (period, day) is the table's primary key, so a day has at most one
        // row here.
        hosts[0][slot(r[0])] = HostSet::parse(r[2].value_or(""));
    }
    // Several applications may share a view, so their host sets are merged: a host that ran two of
    // them on one day is one member of the set, where adding up counts would take it twice.
    for (const Row& r : db.query("SELECT app, day, hosts FROM summary_application_days WHERE "
                                 "period = 0 AND day >= $1 AND day <= $2",
                                 span))
        hosts[view_of(r[0])][slot(r[1])].merge(HostSet::parse(r[2].value_or("")));
    // The day sketches of two figures, by view and day.
    std::vector<std::vector<Sketch>> times(views.size(), std::vector<Sketch>(n)), ratios = times;
    for (auto [figure, into] :
         {std::pair{Figure::elapsed, &times}, {Figure::efficiency, &ratios}}) {
        // A fresh copy of the bounds for each figure, so that $3 is this pass's figure and not one
        // left from the last.
        std::vector<Value> p = span;
        p.push_back(std::to_string(static_cast<int>(figure)));
        for (const Row& r : db.query("SELECT app, day, bucket, count, low, high FROM summary_bins "
                                     "WHERE period = 0 AND day >= $1 AND day <= $2 AND figure = $3",
                                     p)) {
            // Each bin goes into its application's view and into view 0, which covers all
            // applications. An application mapped to view 0 would therefore be counted twice. Bins
            // of the same bucket number add their counts and widen the bucket's low and high.
            const size_t v = view_of(r[0]), d = slot(r[1]);
            const long long bucket = whole(r[2]), count = whole(r[3]);
            (*into)[v][d][bucket].add(count, number(r[4]), number(r[5]));
            (*into)[0][d][bucket].add(count, number(r[4]), number(r[5]));
        }
    }
    for (size_t v = 0; v < views.size(); ++v) {
        std::vector<double> host_counts(n, NAN), finished(n, NAN), ratio(n, NAN), hours(n, NAN);
        double longest = 0;
        for (size_t d = 0; d < n; ++d) {
            const long long h = hosts[v][d].count();
            long long done = 0;
            for (const auto& [bucket, b] : times[v][d]) done += b.count;
            // A day with neither hosts nor finished tasks keeps NAN, except in view 0 when the day
            // has a summary row: a day with 4 journals and no finished task shows 0 there.
            if (h || done || (v == 0 && std::isfinite(journals[d]))) {
                host_counts[d] = static_cast<double>(h);
                finished[d] = static_cast<double>(done);
            }
            ratio[d] = sketch_quantile(ratios[v][d], 0.5) * 100;
            hours[d] = sketch_quantile(times[v][d], 0.5);
            // The longest median settles the unit, so it must be known before the hours are
            // converted. With no finite median it stays 0 and the unit is seconds.
            if (std::isfinite(hours[d])) longest = std::max(longest, hours[d]);
        }
        // One unit for the view's medians, that of its longest.
        const auto [unit, per_hour] = longest < 1.0 / 60 ? std::pair{"s", 3600.0}
                                      : longest < 2      ? std::pair{"min", 60.0}
                                      : longest < 48     ? std::pair{"h", 1.0}
                                                         : std::pair{"d", 1.0 / 24};
        // Medians of 0.5 and 1.5 hours have a longest below 2, so they become 30 and 90 minutes;
        // with a longest of 72 hours that day reads 3 days.
        for (double& h : hours) h *= per_hour;
        for (Chart* c : {&counts, &efficiency, &elapsed})
            c->view = views[v], c->labels = labels, c->note = note;
        // This chart's datasets are appended one by one, so those of the previous view must go
        // first; the other two charts have theirs assigned whole.
        counts.datasets.clear();
        if (v == 0) counts.datasets.emplace_back("journals", journals);
        counts.datasets.emplace_back("hosts", host_counts);
        counts.datasets.emplace_back("tasks finished", finished);
        efficiency.datasets = {{"median CPU efficiency (%)", ratio}};
        elapsed.datasets = {{std::string("median elapsed time (") + unit + ")", hours}};
        // The axis title is set per view because the unit may change from one view to the next.
        elapsed.y_title = std::string("median elapsed time (") + unit + ")";
        charts.insert(charts.end(), {counts, efficiency, elapsed});
    }
    // Grouped by chart: the views of one chart follow each other.
    std::stable_partition(charts.end() - static_cast<long>(3 * views.size()), charts.end(),
                          [](const Chart& c) { return c.id == "trend_counts"; });
    // The counts charts now lead the 3 * views.size() charts added here, so this pass sorts the 2
    // * views.size() behind them and leaves earlier charts alone. For views A and B, efficiency A,
    // elapsed A, efficiency B, elapsed B becomes efficiency A, efficiency B, elapsed A, elapsed B;
    // a partition that is not stable could swap the views.
    std::stable_partition(charts.end() - static_cast<long>(2 * views.size()), charts.end(),
                          [](const Chart& c) { return c.id == "trend_efficiency"; });
}

}  // namespace journals
