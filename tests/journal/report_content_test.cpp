// What the report shows, from databases filled the way the import fills them: bounded whatever
// the data, robust to outliers, fair in what it picks, each task once, within a time window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>

#include "journal/import.h"
#include "journal/report.h"
#include "report_database.h"
#include "support/browser.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using journals::Chart;

// "prefix" and a number.
std::string named(const char* prefix, long long n) {
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}
using journals::ReportOptions;

const Chart& chart(const journals::ReportContent& content, const std::string& id) {
    for (const Chart& c : content.charts)
        if (c.id == id) return c;
    throw std::runtime_error("no chart " + id);
}

double total(const Chart& c) {
    double sum = 0;
    for (const auto& [label, values] : c.datasets)
        sum += std::accumulate(values.begin(), values.end(), 0.0);
    return sum;
}

// Bins that hold at least one task, over every dataset.
int filled_bins(const Chart& c) {
    int filled = 0;
    for (size_t b = 0; b < c.labels.size(); ++b) {
        double sum = 0;
        for (const auto& [label, values] : c.datasets) sum += values[b];
        if (sum > 0) ++filled;
    }
    return filled;
}

// Hostile data sets: the page stays within a bound of the size of a small one, and draws every
// chart in a real browser.
TEST(ReportContent, PageStaysBoundedAndDrawsWhateverTheData) {
    const struct {
        const char* name;
        void (*fill)(ReportDatabase&);
        ReportOptions options;
    } cases[] = {
        {"20,000 applications, each on its own host",
         [](ReportDatabase& db) {
             for (int i = 0; i < 20'000; ++i) {
                 const long long j = db.journal(i, 1'700'000'000);
                 db.task(j, named("t", i), named("app", i), 3600 + i, 2);
             }
         },
         {}},
        {"20,000 GPU names",
         [](ReportDatabase& db) {
             for (int i = 0; i < 2'000; ++i) {
                 const long long j = db.journal(i, 1'700'000'000);
                 db.task(j, named("t", i), "app", 3600, 2);
                 for (int g = 0; g < 10; ++g)
                     db.gpu(j, "NVIDIA", g, named("GeForce ", i * 10 + g));
             }
         },
         {}},
        {"names of 2,000 bytes",
         [](ReportDatabase& db) {
             for (int i = 0; i < 50; ++i) {
                 const long long j = db.journal(i, 1'700'000'000);
                 db.task(j, std::string(2000, 'x') + std::to_string(i),
                         std::string(2000, 'a') + std::to_string(i), 3600, 2);
                 db.gpu(j, std::string(2000, 'V'), 0, std::string(2000, '<') + std::to_string(i));
             }
         },
         {}},
        {"the task asked for has 200,000 readings",
         [](ReportDatabase& db) {
             const long long j = db.journal(1, 1'700'000'000);
             db.task(j, "long", "app", 3600, 2, 200'000);
         },
         {"long", {}, {}}},
    };
    TempDir dir;
    auto page_of = [&](const std::string& name, void (*fill)(ReportDatabase&),
                       const ReportOptions& options) {
        ReportDatabase db(dir.file(name + ".db"));
        db.db->begin();
        fill(db);
        db.summarized();
        db.db->commit();
        const std::string page = dir.file(name + ".html");
        EXPECT_EQ(journals::report_command(dir.file(name + ".db"), page, options), 0) << name;
        return page;
    };
    const std::string small = page_of("small", [](ReportDatabase& db) {
        const long long j = db.journal(1, 1'700'000'000);
        db.task(j, "t", "app", 3600, 2, 10);
        db.gpu(j, "NVIDIA", 0, "GeForce");
    }, {});
    const size_t small_size = read_file(small).size();
    int index = 0;
    for (const auto& c : cases) {
        const std::string page = page_of(named("case", index++), c.fill, c.options);
        const size_t size = read_file(page).size();
        EXPECT_LT(size, small_size + 64 * 1024) << c.name;
        const PageRun run = render_page(page);
        if (!run.browser_found) GTEST_SKIP() << "no chromium installed (Debian package chromium)";
        ASSERT_TRUE(run.rendered) << c.name << run.log;
        EXPECT_NE(run.dom.find("data-ready=\"yes\""), std::string::npos) << c.name;
        EXPECT_NE(run.dom.find("data-errors=\"0\""), std::string::npos) << c.name;
        const std::vector<ChartState> charts = charts_of(run.dom);
        EXPECT_FALSE(charts.empty()) << c.name;
        for (const ChartState& state : charts) {
            EXPECT_GT(state.points, 0) << c.name << ": " << state.id;
            EXPECT_GT(state.painted, 1000) << c.name << ": " << state.id;
        }
    }
}

TEST(ReportContent, MostWidespreadApplicationsAndGpuNamesShownTheRestGrouped) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    // "common" on 30 hosts, "usual" on 20, then 40 applications of one host each; one journal
    // writes 500 tasks of its own application. One GPU name on 30 hosts, 40 of one host each.
    for (int host = 0; host < 70; ++host) {
        const long long j = db.journal(host, 1'700'000'000);
        if (host < 30) db.task(j, named("c", host), "common", 3600, 1);
        if (host < 20) db.task(j, named("u", host), "usual", 3600, 1);
        if (host >= 30) db.task(j, named("x", host), named("rare", host), 3600, 1);
        db.gpu(j, "NVIDIA", 0, host < 30 ? "GeForce common" : named("GeForce ", host));
        if (host == 69)
            for (int t = 0; t < 500; ++t) db.task(j, named("flood", t), "flood", 3600, 1);
    }
    const journals::ReportContent content = journals::report_content(db.summarized(), {});
    const Chart& elapsed = chart(content, "elapsed");
    // The 41 applications of one host each go together, whatever their names.
    ASSERT_EQ(elapsed.datasets.size(), 3u);
    EXPECT_EQ(elapsed.datasets[0].first, "Alpha: common app (common)");
    EXPECT_EQ(elapsed.datasets[1].first, "Alpha: usual app (usual)");
    EXPECT_EQ(elapsed.datasets[2].first, "other applications (41)");
    EXPECT_EQ(total(elapsed), 30 + 20 + 40 + 500);
    EXPECT_EQ(content.summary.applications, 43);

    const Chart& gpus = chart(content, "gpus");
    ASSERT_EQ(gpus.labels.size(), 2u);
    EXPECT_EQ(gpus.labels[0], "NVIDIA GeForce common");
    EXPECT_EQ(gpus.datasets[0].second[0], 30);
    EXPECT_EQ(gpus.labels[1], "other GPUs (40 names)");
    EXPECT_EQ(total(gpus), 70);
}

// One value many orders of magnitude from the others, above or below them, is counted in a bin
// of its own; the others still spread over the bins.
TEST(ReportContent, OneOutlierCannotFlattenTheBins) {
    const struct {
        const char* chart;
        double elapsed, deadline_offset;
        const char* outlier_label;
    } cases[] = {
        {"elapsed", 3.6e303, 86400, "> "},
        {"margin", 3600, -1e12, "< "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ReportDatabase db(dir.file("j.db"));
        for (int i = 0; i < 200; ++i) {
            const long long j = db.journal(i, 1'700'000'000);
            db.task(j, named("t", i), "app", 1800 + 180 * i, 2, 5, 86400 + 360 * i);
        }
        const long long j = db.journal(999, 1'700'000'000);
        db.task(j, "outlier", "app", c.elapsed, 2, 5, c.deadline_offset);
        const journals::ReportContent content = journals::report_content(db.summarized(), {});
        const Chart& bins = chart(content, c.chart);
        const bool high = std::string(c.outlier_label) == "> ";
        const std::string& edge = high ? bins.labels.back() : bins.labels.front();
        EXPECT_EQ(edge.rfind(c.outlier_label, 0), 0u) << c.chart << ": " << edge;
        EXPECT_EQ(high ? bins.datasets[0].second.back() : bins.datasets[0].second.front(), 1)
            << c.chart;
        EXPECT_GE(filled_bins(bins), journals::report_bins) << c.chart;
        EXPECT_EQ(total(bins), 201) << c.chart;
    }
}

// The bins come from daily sketches whose buckets hold values within 1 % of each other: each
// task is counted in the bin of its exact value unless that value lies within 1 % of the bin's
// edge, and the range's ends are the exact least and greatest values.
TEST(ReportContent, SketchedBinsCountEachTaskWhereItsValueLies) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    std::vector<double> hours;
    db.db->begin();
    for (int i = 0; i < 1500; ++i) {
        // Spread unevenly, over days and hosts, many values sharing buckets.
        const double elapsed = 1800 + 37.0 * i + (i % 7) * 11.5 + (i % 3 ? 0 : 20'000);
        const long long j = db.journal(i % 300, 1'700'000'000 + (i % 9) * 86'400LL);
        db.task(j, named("t", i), "app", elapsed, 2);
        hours.push_back(elapsed / 3600);
    }
    db.summarized();
    db.db->commit();
    const journals::ReportContent content = journals::report_content(*db.db, {});
    const Chart& bins = chart(content, "elapsed");
    const double low = *std::min_element(hours.begin(), hours.end()),
                 high = *std::max_element(hours.begin(), hours.end());
    ASSERT_EQ(bins.labels.size(), static_cast<size_t>(journals::report_bins));
    ASSERT_EQ(bins.datasets.size(), 1u);
    const double width = (high - low) / journals::report_bins;
    std::vector<double> exact(journals::report_bins, 0), near_edge(journals::report_bins, 0);
    for (double h : hours) {
        const int b = std::clamp(static_cast<int>((h - low) / width), 0, journals::report_bins - 1);
        exact[b] += 1;
        for (int e = std::max(0, b - 1); e <= std::min(b + 1, journals::report_bins - 1); ++e) {
            const double from = low + e * width, to = from + width;
            if (e != b && h >= from * 0.99 && h <= to * 1.01) near_edge[b] += 1, near_edge[e] += 1;
        }
    }
    const std::vector<double>& counted = bins.datasets[0].second;
    for (int b = 0; b < journals::report_bins; ++b)
        EXPECT_LE(std::fabs(counted[b] - exact[b]), near_edge[b]) << "bin " << b;
    EXPECT_EQ(total(bins), 1500);
    EXPECT_EQ(bins.labels.front().substr(0, bins.labels.front().find(' ')),
              [&] { char b[32]; std::snprintf(b, sizeof b, "%.3g", low); return std::string(b); }());
}

// A chart with nothing to draw says why, on the page too.
TEST(ReportContent, AnEmptyChartSaysWhy) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    const long long j = db.journal(1, 1'700'000'000);
    db.running_task(j, "still_running", "app", 2);
    const struct {
        std::optional<long long> since;
        const char* chart;
        const char* reason;
    } cases[] = {
        {{}, "elapsed", "No task finished while it was watched"},
        {{}, "efficiency", "No task finished while it was watched"},
        {{}, "gpus", "No GPU on these hosts."},
        {{}, "readings", "No finished task has readings"},
        {{}, "working_set", "No task was seen executing in a cycle"},
        {1'800'000'000, "elapsed", "No journal in the report's window."},
    };
    for (const auto& c : cases) {
        const journals::ReportContent content =
            journals::report_content(db.summarized(), {"", c.since, {}});
        const Chart& empty = chart(content, c.chart);
        EXPECT_FALSE(empty.has_data()) << c.chart;
        EXPECT_EQ(empty.empty_reason.rfind(c.reason, 0), 0u) << c.chart << ": " << empty.empty_reason;
    }
    EXPECT_TRUE(chart(journals::report_content(db.summarized(), {}), "runs").has_data());
    const std::string page = journals::render_report(db.summarized(), {});
    EXPECT_NE(page.find("<p class=\"empty\">No GPU on these hosts.</p>"), std::string::npos);
    EXPECT_EQ(page.find("No data in the imported journals"), std::string::npos);
}

TEST(ReportContent, ReadingsChartIsNotChosenByTheTaskWithTheMostReadings) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    for (int i = 0; i < 9; ++i)
        db.task(db.journal(i, 1'700'000'000), named("honest", i), "app", 3600, 2,
                100 + i);
    db.task(db.journal(100, 1'700'000'000), "attacker", "app", 3600, 2, 1'000'000);
    db.task(db.journal(101, 1'700'000'000), "long", "app", 3600, 2, 20'000);

    const journals::ReportContent by_median = journals::report_content(db.summarized(), {});
    const Chart& fair = chart(by_median, "readings");
    EXPECT_EQ(fair.title, "Readings of task honest5");
    EXPECT_EQ(fair.labels.size(), 105u);

    // Asked for by name, a long task is drawn in a bounded number of points, its peaks kept.
    const journals::ReportContent by_name = journals::report_content(db.summarized(), {"long", {}, {}});
    const Chart& asked = chart(by_name, "readings");
    EXPECT_EQ(asked.title, "Readings of task long");
    EXPECT_LE(asked.labels.size(), static_cast<size_t>(journals::report_reading_points));
    EXPECT_GE(asked.labels.size(), static_cast<size_t>(journals::report_reading_points) / 2);
    const auto& sets = asked.datasets.at(0).second;
    EXPECT_DOUBLE_EQ(*std::max_element(sets.begin(), sets.end()),
                     ReportDatabase::working_set_of(20'000) / (1024.0 * 1024));
}

// A task is the claim of the journal it is in: a second journal that claims the same host and
// task names neither replaces the first one's figures nor adds its run counts to them.
TEST(ReportContent, AJournalNeverChangesAnothersTasks) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    for (int host = 1; host <= 10; ++host)
        db.task(db.journal(host, 1'700'000'000), named("wu_", host), "app", 3100 + host, 3);
    // Later, and finished later: it would win any merge by time.
    db.task(db.journal(7, 1'700'100'000), "wu_7", "app", 360'000, 503);
    const journals::ReportContent content = journals::report_content(db.summarized(), {});
    EXPECT_EQ(content.summary.tasks, 11);
    EXPECT_EQ(content.summary.hosts, 10);
    const Chart& elapsed = chart(content, "elapsed");
    EXPECT_EQ(total(elapsed), 11);
    // The ten honest tasks stay in the bins, the claim of 100 hours is counted apart.
    EXPECT_EQ(elapsed.labels.back().rfind("> ", 0), 0u) << elapsed.labels.back();
    EXPECT_EQ(elapsed.datasets[0].second.back(), 1);
    const Chart& runs = chart(content, "runs");
    EXPECT_EQ(total(runs), 11);
    EXPECT_EQ(runs.datasets[0].second.back(), 1) << runs.labels.back();
    EXPECT_EQ(runs.datasets[0].second.front(), 10) << runs.labels.front();
}

// When most values are equal their deviation is 0: the bins still follow the bulk, whatever a
// minority of journals claims, however far out.
TEST(ReportContent, MostlyEqualValuesKeepTheirBinsWhateverAMinorityClaims) {
    const struct {
        const char* name;
        int equal, spread, far_out;
        int bulk_bars;  // bars holding the bulk, at least
    } cases[] = {
        {"all equal but one", 80, 0, 1, 1},
        {"all equal but three", 80, 0, 3, 1},
        {"over half equal", 50, 30, 1, 2},
        {"three in four equal", 61, 20, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReportDatabase db(dir.file("j.db"));
        int host = 0;
        auto task_with_download = [&](double bytes) {
            const long long j = db.journal(++host, 1'700'000'000);
            db.task(j, named("t", host), "app", 3600, 2);
            db.db->execute("UPDATE tasks SET input_bytes = $1 WHERE journal_id = $2",
                           {std::to_string(bytes), std::to_string(j)});
        };
        for (int i = 0; i < c.equal; ++i) task_with_download(1048576);
        for (int i = 0; i < c.spread; ++i) task_with_download(1048576 * (1 + (i + 1) / 10.0));
        for (int i = 0; i < c.far_out; ++i) task_with_download(1e300);
        const journals::ReportContent content = journals::report_content(db.summarized(), {});
        const Chart& download = chart(content, "download");
        EXPECT_EQ(total(download), c.equal + c.spread + c.far_out);
        EXPECT_EQ(download.labels.back().rfind("> ", 0), 0u) << download.labels.back();
        EXPECT_EQ(download.datasets[0].second.back(), c.far_out);
        EXPECT_GE(filled_bins(download), c.bulk_bars + 1);
        // The bulk's bars end where the bulk ends.
        const std::string& last_bulk = download.labels[download.labels.size() - 2];
        EXPECT_EQ(last_bulk.find("e+"), std::string::npos) << last_bulk;
    }
}

// The task whose readings are drawn is put forward by hosts, one voice each: a journal of many
// tasks with few readings does not outnumber the other hosts.
TEST(ReportContent, TheDrawnTaskIsChosenByHostsNotByRecords) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    for (int host = 1; host <= 3; ++host)
        db.task(db.journal(host, 1'700'000'000), named("honest", host), "app", 3600, 2, 5);
    const long long evil = db.journal(99, 1'700'000'000);
    for (int i = 0; i < 7; ++i)
        db.task(evil, named("SEE evil.example FOR YOUR BONUS ", i), "app", 3600, 2, 1);
    const journals::ReportContent content = journals::report_content(db.summarized(), {});
    const Chart& readings = chart(content, "readings");
    EXPECT_EQ(readings.title.rfind("Readings of task honest", 0), 0u) << readings.title;
    EXPECT_EQ(readings.labels.size(), 5u);
}

// Refused journals are counted on the page with their reasons, the most frequent first.
TEST(ReportContent, RefusalsAreCountedWithTheirReasons) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    db.task(db.journal(1, 1'700'000'000), "t1", "app", 3600, 2);
    long long when = 1'700'000'000;
    auto refused = [&](const std::string& reason) {
        ++when;
        db.db->execute(
            "INSERT INTO journals (identity, file_name, status, reason, bytes, lines, "
            "imported_at) VALUES ($1, 'f', 'refused', $2, 0, 0, $3)",
            {"refused" + std::to_string(when), reason, std::to_string(when)});
    };
    for (int i = 0; i < 3; ++i) refused("line 1: the journal does not begin with its header");
    refused("unreadable: No such file or directory");
    const journals::ReportContent content = journals::report_content(db.summarized(), {});
    EXPECT_EQ(content.summary.refused, 4);
    EXPECT_EQ(content.summary.journals, 1);
    using Reasons = std::vector<std::pair<std::string, long long>>;
    EXPECT_EQ(content.refusals,
              (Reasons{{"line 1: the journal does not begin with its header", 3},
                       {"unreadable: No such file or directory", 1}}));
    const std::string page = journals::render_report(db.summarized(), {});
    EXPECT_NE(page.find("<h2>Refused journals</h2>"), std::string::npos);
    EXPECT_NE(page.find("unreadable: No such file or directory"), std::string::npos);
    // Within a window, by the time of the refusal.
    const journals::ReportContent late = journals::report_content(db.summarized(), {"", when, {}});
    EXPECT_EQ(late.summary.refused, 1);
    EXPECT_EQ(late.refusals, (Reasons{{"unreadable: No such file or directory", 1}}));
}

// More tasks than the report reads at once, on both databases: every one is counted, once,
// and the same bars come out of both (each journal within what one journal adds).
TEST(ReportContent, EveryTaskIsCountedWhateverTheirNumber) {
    TempDir dir;
    PostgresServer server;
    auto content_of = [](const std::string& url) {
        ReportDatabase db(url);
        db.db->begin();
        for (int host = 0; host < 7; ++host) {
            const long long j = db.journal(host, 1'700'000'000);
            // Names that sort differently byte by byte and by a language's collation.
            for (int i = 0; i < 900; ++i)
                db.task(j, named(i % 2 ? "t" : "T_", i), "app", 1800 + i, 2 + i % 3);
        }
        db.db->commit();
        return journals::report_content(db.summarized(), {});
    };
    const journals::ReportContent sqlite = content_of(dir.file("j.db"));
    EXPECT_EQ(sqlite.summary.tasks, 6300);
    for (const char* id : {"elapsed", "efficiency", "runs", "download"})
        EXPECT_EQ(total(chart(sqlite, id)), 6300) << id;
    if (!server.running()) GTEST_SKIP() << server.why_not();
    const journals::ReportContent postgres = content_of(server.new_database("many"));
    EXPECT_EQ(postgres.summary.tasks, 6300);
    for (const char* id : {"elapsed", "efficiency", "runs", "download"}) {
        EXPECT_EQ(total(chart(postgres, id)), 6300) << id;
        EXPECT_EQ(chart(postgres, id).datasets, chart(sqlite, id).datasets) << id;
    }
}

// The window is taken in whole UTC days, those of the daily summaries: a bound within a day
// takes in that whole day. The days run over the end of a month, whose summary stands for its
// days where the window holds it whole.
TEST(ReportContent, TheWindowSelectsJournalsByTheDayTheyWereReceived) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    const long long midnight = 1'701'129'600;  // 2023-11-28T00:00:00Z: days to December 2nd
    for (int day = 0; day < 5; ++day) {
        const long long j = db.journal(day, midnight + day * 86400LL + 43'200);
        db.task(j, named("t", day), "app", 3600, 2);
        db.gpu(j, "NVIDIA", 0, named("GeForce ", day));
    }
    const struct {
        std::optional<long long> since, until;
        long long journals;
    } cases[] = {
        {{}, {}, 5},
        {midnight + 86400, {}, 4},
        {{}, midnight + 2 * 86400, 2},
        {midnight + 86400, midnight + 3 * 86400, 2},
        // Bounds within a day: the days they fall in are whole in the window.
        {midnight + 86400 + 50'000, {}, 4},
        {{}, midnight + 2 * 86400 + 1, 3},
        {midnight + 86400 + 43'201, midnight + 86400 + 43'202, 1},
        {1'800'000'000, {}, 0},
        // December whole, November whole, the days either side of the month's end.
        {midnight + 3 * 86400, {}, 2},
        {{}, midnight + 3 * 86400, 3},
        {midnight + 2 * 86400, midnight + 4 * 86400, 2},
        {midnight + 3 * 86400 + 1, midnight + 4 * 86400, 1},
    };
    for (const auto& c : cases) {
        const journals::ReportContent content =
            journals::report_content(db.summarized(), {"", c.since, c.until});
        EXPECT_EQ(content.summary.journals, c.journals);
        EXPECT_EQ(content.summary.tasks, c.journals);
        EXPECT_EQ(content.summary.gpu_names, c.journals);
        EXPECT_EQ(total(chart(content, "elapsed")), c.journals);
    }
}

// The same journals give the same page content on both databases, window and readings included.
TEST(ReportContent, SameOnPostgresqlAsOnSqlite) {
    PostgresServer server;
    if (!server.running()) GTEST_SKIP() << server.why_not();
    TempDir dir;
    auto content_of = [](const std::string& url) {
        ReportDatabase db(url);
        for (int host = 0; host < 40; ++host) {
            const long long j = db.journal(host, 1'700'000'000 + host * 3600LL);
            db.task(j, named("t", host), named("app", host % 12), 1800 + 97 * host, 2, 50 + host,
                    host == 7 ? -1e12 : 86400);
            if (host % 5 == 0) db.running_task(j, named("t", host + 1), "app1", 3);
            db.gpu(j, "NVIDIA", 0, named("GeForce ", host % 35));
        }
        return journals::report_content(db.summarized(), {"", 1'700'006'400, {}});
    };
    const journals::ReportContent sqlite = content_of(dir.file("j.db"));
    const journals::ReportContent postgres = content_of(server.new_database("report"));
    EXPECT_EQ(sqlite.summary.journals, 38);
    EXPECT_EQ(postgres.summary.journals, sqlite.summary.journals);
    EXPECT_EQ(postgres.summary.tasks, sqlite.summary.tasks);
    EXPECT_EQ(postgres.summary.readings, sqlite.summary.readings);
    EXPECT_EQ(postgres.summary.gpu_names, sqlite.summary.gpu_names);
    ASSERT_EQ(postgres.charts.size(), sqlite.charts.size());
    for (size_t i = 0; i < sqlite.charts.size(); ++i) {
        const Chart &a = sqlite.charts[i], &b = postgres.charts[i];
        EXPECT_EQ(b.title, a.title);
        EXPECT_EQ(b.labels, a.labels) << a.id;
        EXPECT_EQ(b.datasets, a.datasets) << a.id;
        EXPECT_TRUE(a.has_data()) << a.id;
        for (const std::string& label : a.labels)
            EXPECT_EQ(label.find("nan"), std::string::npos) << a.id;
    }
    // CPU time is 0.9 of the elapsed time for every task: one bar, whatever digits the
    // database gives the quotient.
    EXPECT_EQ(chart(sqlite, "efficiency").labels, std::vector<std::string>{"0.9"});
}

TEST(ReportContent, TimesOfTheCommandLine) {
    const struct {
        const char* text;
        bool ok;
        long long seconds;
    } cases[] = {
        {"1700000000", true, 1'700'000'000},
        {"2023-11-14", true, 1'699'920'000},
        {"2023-11-14T22:13", true, 1'700'000'000 - 20},
        {"2023-11-14T22:13:20", true, 1'700'000'000},
        {"2024-02-29", true, 1'709'164'800},
        {"2023-02-29", false, 0},
        {"2023-11-14T24:00", false, 0},
        {"2023-11-14T22", false, 0},
        {"14/11/2023", false, 0},
        {"", false, 0},
        {"-5", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        long long seconds = 0;
        EXPECT_EQ(journals::parse_report_time(c.text, seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

}  // namespace
