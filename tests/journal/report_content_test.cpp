// What the report shows, from databases filled the way the import fills them: bounded whatever
// the data, robust to outliers, fair in what it picks, each task once, within a time window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "journal/import.h"
#include "journal/prune.h"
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

// A chart's datasets as text, where a day without a value (NaN) equals another.
std::string as_text(const std::vector<std::pair<std::string, std::vector<double>>>& datasets) {
    std::string text;
    for (const auto& [label, values] : datasets) {
        text += label + ":";
        for (double v : values) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, " %.9g", v);
            text += buffer;
        }
        text += "\n";
    }
    return text;
}

// Every view of a chart drawn one application at a time, all applications first.
std::vector<const Chart*> views(const journals::ReportContent& content, const std::string& id) {
    std::vector<const Chart*> found;
    for (const Chart& c : content.charts)
        if (c.id == id) found.push_back(&c);
    return found;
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
        // What the page may hold beyond a small one's: hostile data adds little; the most
        // applications shown, each with its own bins and trends, add the most.
        size_t growth = 64 * 1024;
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
                 for (int g = 0; g < 10; ++g) db.gpu(j, "NVIDIA", g, named("GeForce ", i * 10 + g));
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
        {"25 applications on ever more hosts, each with its own spread of values, over 92 days",
         [](ReportDatabase& db) {
             for (int i = 0; i < 3'000; ++i) {
                 const int app = i % 25;
                 const long long j = db.journal(i % (app + 10) + 100 * app,
                                                1'700'000'000 + (i % 92) * 86'400LL);
                 db.task(j, named("t", i), named("app", app), 60.0 * (1 + i % 97) * (app + 1),
                         1 + i % 13, 3, 3600.0 * (i % 50) - 20'000);
             }
         },
         {},
         200 * 1024},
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
    const std::string small = page_of("small",
                                      [](ReportDatabase& db) {
                                          const long long j = db.journal(1, 1'700'000'000);
                                          db.task(j, "t", "app", 3600, 2, 10);
                                          db.gpu(j, "NVIDIA", 0, "GeForce");
                                      },
                                      {});
    const size_t small_size = read_file(small).size();
    int index = 0;
    for (const auto& c : cases) {
        const std::string page = page_of(named("case", index++), c.fill, c.options);
        const size_t size = read_file(page).size();
        EXPECT_LT(size, small_size + c.growth) << c.name;
        EXPECT_LT(size, 500 * 1024) << c.name;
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
    // The 41 applications of one host each go together, whatever their names.
    const std::vector<const Chart*> elapsed = views(content, "elapsed");
    const struct {
        const char* view;
        double tasks;
        long long hosts;
    } expected[] = {{"all applications", 30 + 20 + 40 + 500, 70},
                    {"Alpha: common app (common)", 30, 30},
                    {"Alpha: usual app (usual)", 20, 20},
                    {"other applications (41)", 40 + 500, 40}};
    ASSERT_EQ(elapsed.size(), std::size(expected));
    ASSERT_EQ(content.applications.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(elapsed[i]->view, expected[i].view);
        EXPECT_EQ(elapsed[i]->datasets.size(), 1u) << expected[i].view;
        EXPECT_EQ(total(*elapsed[i]), expected[i].tasks) << expected[i].view;
        EXPECT_EQ(content.applications[i].name, expected[i].view);
        EXPECT_EQ(content.applications[i].hosts, expected[i].hosts) << expected[i].view;
        EXPECT_EQ(content.applications[i].finished, expected[i].tasks) << expected[i].view;
    }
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

// The exact values of one figure, by view (application, and all applications).
using ExactValues = std::map<std::string, std::vector<double>>;

// The tasks counted in each bar of a histogram view, from their exact values and the view's
// edges: the overflow bars first and last when the view has them.
std::vector<double> exact_bars(const Chart& view, const std::vector<double>& values, bool integer) {
    const std::vector<double>& e = view.edges;
    const size_t bins = e.size() - 1;
    std::vector<double> bars(bins + 2, 0);
    for (double v : values) {
        size_t at;
        if (v < e.front()) {
            at = 0;
        } else if (integer ? v >= e.back() : v > e.back()) {
            at = bins + 1;
        } else if (integer) {
            at = 1 + static_cast<size_t>(std::upper_bound(e.begin(), e.end(), v) - e.begin() - 1);
        } else {
            at = 1 + static_cast<size_t>(std::lower_bound(e.begin() + 1, e.end() - 1, v) -
                                         (e.begin() + 1));
        }
        bars[at] += 1;
    }
    if (!view.above) bars.pop_back();
    if (!view.below) bars.erase(bars.begin());
    return bars;
}

// The nearest-rank quantile of exact values.
double exact_quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

// A generated month of many hosts and three applications, with heavy tails, negative deadline
// margins and whole-number run counts: every bar of every application's histogram counts the
// tasks whose exact value lies in it, within one task or 1 %; the overflow bars hold at most a
// few percent of these honest values; the labels are in the units people read; and the
// application table's figures are within 1 % of the exact ones.
TEST(ReportContent, BarsAndTableMatchTheExactFiguresOfAGeneratedMonth) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    std::mt19937_64 random(37);
    std::lognormal_distribution<double> heavy(0, 1.1);
    std::normal_distribution<double> normal(0, 1);
    std::poisson_distribution<int> reruns(1.5);
    const char* apps[] = {"short", "long", "mixed"};
    std::map<std::string, ExactValues> exact;  // by chart id
    std::map<std::string, long long> missed;
    auto keep = [&](const std::string& id, const std::string& app, double v) {
        exact[id][app].push_back(v);
        exact[id]["all applications"].push_back(v);
    };
    db.db->begin();
    for (int i = 0; i < 3000; ++i) {
        const std::string app = apps[i % 3];
        const std::string view = "Alpha: " + app + " app (" + app + ")";
        const long long j = db.journal(i % 400, 1'700'000'000 + (i % 30) * 86'400LL + i);
        const double elapsed = app == "short"  ? 5 + 60 * heavy(random)
                               : app == "long" ? 3600 * (1 + 4 * heavy(random))
                                               : (i % 2 ? 30 : 7200) * heavy(random);
        const double cpu = elapsed * std::clamp(0.6 + 0.2 * normal(random), 0.02, 1.0);
        const double input = std::floor(1e6 * std::pow(heavy(random), 2)),
                     output = std::floor(4e4 * heavy(random)),
                     working_set = std::floor(2e8 * heavy(random)),
                     slot_kib = std::floor(3e4 * heavy(random));
        const double margin = std::round(86'400 * (0.7 + normal(random)));
        const long long runs = 1 + reruns(random);
        db.task(j, named("t", i), app, elapsed, runs, 0, margin);
        db.db->execute(
            "UPDATE tasks SET final_cpu = $1, input_bytes = $2, output_bytes = $3, "
            "max_working_set = $4, max_slot_kib = $5 WHERE journal_id = $6",
            {std::to_string(cpu), std::to_string(input), std::to_string(output),
             std::to_string(working_set), std::to_string(slot_kib), std::to_string(j)});
        const double stored_cpu = std::stod(std::to_string(cpu));
        keep("elapsed", view, elapsed / 3600);
        keep("efficiency", view, stored_cpu / elapsed);
        keep("download", view, input / 1048576);
        keep("upload", view, output / 1048576);
        keep("working_set", view, working_set / 1048576);
        keep("slot", view, slot_kib / 1024);
        keep("margin", view, margin / 3600);
        keep("runs", view, static_cast<double>(runs));
        if (margin < 0) ++missed[view], ++missed["all applications"];
    }
    db.summarized();
    db.db->commit();
    const journals::ReportContent content = journals::report_content(*db.db, {});
    const struct {
        const char* id;
        bool integer;
        std::vector<const char*> units;  // every edge label ends in one of these
    } figures[] = {
        {"elapsed", false, {" s", " min", " h", " d"}},
        {"efficiency", false, {" %"}},
        {"download", false, {" KiB", " MiB", " GiB", " B"}},
        {"upload", false, {" KiB", " MiB", " B"}},
        {"working_set", false, {" MiB", " GiB"}},
        {"slot", false, {" MiB", " GiB", " KiB"}},
        {"margin", false, {" min", " h", " d", " s"}},
        {"runs", true, {""}},
    };
    for (const auto& f : figures) {
        const std::vector<const Chart*> shown = views(content, f.id);
        ASSERT_EQ(shown.size(), 4u) << f.id;
        for (const Chart* view : shown) {
            SCOPED_TRACE(std::string(f.id) + ", " + view->view);
            const std::vector<double>& values = exact[f.id].at(view->view);
            const std::vector<double> expected = exact_bars(*view, values, f.integer);
            const std::vector<double>& counted = view->datasets.at(0).second;
            ASSERT_EQ(counted.size(), expected.size());
            ASSERT_EQ(view->labels.size(), counted.size());
            for (size_t b = 0; b < counted.size(); ++b)
                EXPECT_LE(std::fabs(counted[b] - expected[b]), std::max(1.0, 0.01 * expected[b]))
                    << "bar " << view->labels[b] << ": " << counted[b] << " counted, "
                    << expected[b] << " exact";
            EXPECT_EQ(total(*view), static_cast<double>(values.size()));
            EXPECT_LE(
                static_cast<double>(view->below + view->above),
                (journals::report_overflow_share + 0.01) * static_cast<double>(values.size()));
            if (!f.integer) {
                EXPECT_GE(view->labels.size(), 8u);
            }
            for (const std::string& label : view->labels) {
                EXPECT_EQ(label.find("e+"), std::string::npos) << label;
                bool in_unit = false;
                for (const char* unit : f.units)
                    in_unit = in_unit || (label.size() >= std::strlen(unit) &&
                                          label.compare(label.size() - std::strlen(unit),
                                                        std::string::npos, unit) == 0);
                EXPECT_TRUE(in_unit) << label;
                if (f.integer) {
                    EXPECT_EQ(label.find('.'), std::string::npos) << label;
                }
            }
        }
    }
    ASSERT_EQ(content.applications.size(), 4u);
    for (const journals::ApplicationRow& row : content.applications) {
        SCOPED_TRACE(row.name);
        auto values = [&](const char* id) -> const std::vector<double>& {
            return exact[id].at(row.name);
        };
        const struct {
            const char* what;
            double shown, exact;
        } figures_of_row[] = {
            {"elapsed median", row.elapsed_median, 3600 * exact_quantile(values("elapsed"), 0.5)},
            {"elapsed p90", row.elapsed_p90, 3600 * exact_quantile(values("elapsed"), 0.9)},
            {"efficiency median", row.efficiency_median, exact_quantile(values("efficiency"), 0.5)},
            {"working set p95", row.working_set_p95,
             1048576 * exact_quantile(values("working_set"), 0.95)},
            {"slot p95", row.slot_p95, 1048576 * exact_quantile(values("slot"), 0.95)},
            {"input median", row.input_median, 1048576 * exact_quantile(values("download"), 0.5)},
            {"output median", row.output_median, 1048576 * exact_quantile(values("upload"), 0.5)},
            {"margin p10", row.margin_p10, 3600 * exact_quantile(values("margin"), 0.1)},
            {"run count mean", row.runs_mean,
             std::accumulate(values("runs").begin(), values("runs").end(), 0.0) /
                 static_cast<double>(values("runs").size())},
        };
        for (const auto& figure : figures_of_row)
            EXPECT_NEAR(figure.shown, figure.exact, 0.01 * std::fabs(figure.exact)) << figure.what;
        EXPECT_EQ(row.finished, static_cast<long long>(values("elapsed").size()));
        EXPECT_EQ(row.missed, missed[row.name]);
        EXPECT_GT(row.missed, 0);
    }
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
        EXPECT_EQ(empty.empty_reason.rfind(c.reason, 0), 0u)
            << c.chart << ": " << empty.empty_reason;
    }
    EXPECT_TRUE(chart(journals::report_content(db.summarized(), {}), "runs").has_data());
    const std::string page = journals::render_report(db.summarized(), {});
    EXPECT_NE(page.find("<p class=\"empty\">No GPU on these hosts.</p>"), std::string::npos);
    EXPECT_EQ(page.find("No data in the imported journals"), std::string::npos);
}

// After a prune the tasks' readings are gone but the summaries still count them: the readings
// chart says they were pruned, and the histograms still draw.
TEST(ReportContent, PrunedReadingsSayTheyWerePruned) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    for (int host = 1; host <= 3; ++host)
        db.task(db.journal(host, 1'700'000'000), named("t", host), "app", 3600, 2, 20);
    db.summarized();
    EXPECT_TRUE(chart(journals::report_content(*db.db, {}), "readings").has_data());
    journals::prune_journals(*db.db, 1'800'000'000);
    const journals::ReportContent content = journals::report_content(*db.db, {});
    EXPECT_EQ(content.summary.readings, 60);
    const Chart& readings = chart(content, "readings");
    EXPECT_FALSE(readings.has_data());
    EXPECT_EQ(readings.empty_reason.rfind(
                  "The readings of this window's tasks were removed by prune on ", 0),
              0u)
        << readings.empty_reason;
    EXPECT_NE(readings.empty_reason.find("(3 journals pruned)"), std::string::npos)
        << readings.empty_reason;
    EXPECT_EQ(total(chart(content, "elapsed")), 3);
}

// The page says when it was drawn (by the clock it is given) and which days it covers; a date
// alone as the window's end takes in that day, so a window from D until D is day D.
TEST(ReportContent, ThePageSaysWhenItWasDrawnAndWhatItCovers) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    const long long midnight = 1'701'129'600;  // 2023-11-28T00:00:00Z
    for (int day = 0; day < 3; ++day)
        db.task(db.journal(day, midnight + day * 86'400LL + 43'200), named("t", day), "app", 3600,
                2);
    db.summarized();
    const struct {
        const char *since, *until;
        long long journals;
        const char* says;
    } cases[] = {
        {"", "", 3, "Drawn 2023-12-01 03:06 UTC. The journals span 2023-11-28 to 2023-11-30."},
        {"2023-11-29", "2023-11-29", 1,
         "Window: journals received from 2023-11-29 to 2023-11-29 (whole UTC days). "
         "The journals span 2023-11-29."},
        {"2023-11-29", "2023-11-30", 2, "from 2023-11-29 to 2023-11-30 (whole UTC days)."},
        {"", "2023-11-29T00:00", 1,
         "to 2023-11-28 (whole UTC days). The journals span 2023-11-28."},
        {"2023-12-05", "", 0, "No journal in the window."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.since) + " " + c.until);
        ReportOptions options;
        long long seconds = 0;
        if (*c.since) {
            ASSERT_TRUE(journals::parse_report_time(c.since, seconds));
            options.since = seconds;
        }
        if (*c.until) {
            ASSERT_TRUE(journals::parse_report_until(c.until, seconds));
            options.until = seconds;
        }
        options.now = 1'701'400'000;  // 2023-12-01T03:06:40Z
        const journals::ReportContent content = journals::report_content(*db.db, options);
        EXPECT_EQ(content.summary.journals, c.journals);
        EXPECT_EQ(total(chart(content, "elapsed")), c.journals);
        const std::string page = journals::render_report(content, options);
        EXPECT_NE(page.find(c.says), std::string::npos)
            << page.substr(page.find("<p class=\"drawn\">"), 300);
    }
}

// The application table goes as CSV beside the page, or where --csv says, for a spreadsheet:
// every text quoted, and a name that a spreadsheet would run as a formula kept as text.
TEST(ReportContent, TheTableIsWrittenAsCsvBesideThePage) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    db.task(db.journal(1, 1'700'000'000), "t1", "app", 7200, 2, 0, -3600);
    db.task(db.journal(2, 1'700'000'000), "t2", "app", 3600, 4);
    db.task(db.journal(3, 1'700'000'000), "t3", "calc", 60, 1);
    db.db->execute("UPDATE tasks SET project = '=HYPERLINK(\"x\",\"y\")' WHERE name = 't3'");
    db.summarized();
    const std::string page = dir.file("report.html");
    ASSERT_EQ(journals::report_command(dir.file("j.db"), page, {}), 0);
    const std::string csv = read_file(dir.file("report.csv"));
    const std::vector<std::string> expected = {
        "application,hosts,tasks_finished,elapsed_median_s,elapsed_p90_s,cpu_efficiency_median,"
        "working_set_p95_bytes,slot_disk_p95_bytes,input_median_bytes,output_median_bytes,"
        "deadline_margin_p10_s,missed_deadline,run_count_mean",
        "\"all applications\",3,3,3600,7200,0.9,,,1.04858e+06,2.09715e+06,-3600,1,2.33333",
        "\"Alpha: app app (app)\",2,2,3600,7200,0.9,,,1.04858e+06,2.09715e+06,-3600,1,3",
        "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\"): calc app (calc)\",1,1,60,60,0.9,,,1.04858e+06,"
        "2.09715e+06,86400,0,1",
    };
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(csv.substr(at, end - at));
    EXPECT_EQ(lines, expected) << csv;
    ASSERT_EQ(journals::report_command(dir.file("j.db"), page, {}, dir.file("table.csv")), 0);
    EXPECT_EQ(read_file(dir.file("table.csv")), csv);
    const struct {
        const char *out, *csv;
    } beside[] = {{"/srv/www/report.html", "/srv/www/report.csv"},
                  {"page", "page.csv"},
                  {"report.htm", "report.htm.csv"},
                  {"/dev/stdout", ""}};
    for (const auto& b : beside) EXPECT_EQ(journals::csv_beside(b.out), b.csv) << b.out;
}

// The selector draws the trends and histograms of one application at a time, each with its
// own bins: a link names the application the page opens on.
TEST(ReportContent, TheSelectorDrawsOneApplicationAtATime) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    for (int i = 0; i < 40; ++i) {
        const long long j = db.journal(i, 1'700'000'000 + (i % 4) * 86'400LL);
        db.task(j, named("s", i), "short", 30 + i, 1);
        if (i % 2) db.task(j, named("l", i), "long", 36'000 + 600 * i, 1 + i % 5, 0, -7200);
    }
    db.summarized();
    const journals::ReportContent content = journals::report_content(*db.db, {});
    const std::vector<const Chart*> elapsed = views(content, "elapsed");
    ASSERT_EQ(elapsed.size(), 3u);
    // Each view's bins are its own, in its own units.
    EXPECT_NE(elapsed[1]->labels.front().find(" s"), std::string::npos)
        << elapsed[1]->labels.front();
    EXPECT_NE(elapsed[2]->labels.front().find(" h"), std::string::npos)
        << elapsed[2]->labels.front();
    const std::string page = dir.file("report.html");
    ASSERT_EQ(journals::report_command(dir.file("j.db"), page, {}), 0);
    const PageRun run = render_page(page + "#Alpha:%20short%20app%20(short)");
    if (!run.browser_found) GTEST_SKIP() << "no chromium installed (Debian package chromium)";
    ASSERT_TRUE(run.rendered) << run.log;
    EXPECT_NE(run.dom.find("data-errors=\"0\""), std::string::npos);
    std::vector<std::string> switched;
    for (const ChartState& state : charts_of(run.dom)) {
        if (state.id == "gpus" || state.id == "readings") continue;
        EXPECT_EQ(state.view, "Alpha: short app (short)") << state.id;
        EXPECT_GT(state.points, 0) << state.id;
        switched.push_back(state.id);
    }
    // No task was read while executing: no working set or slot disk to draw.
    EXPECT_EQ(switched, (std::vector<std::string>{"trend_counts", "trend_efficiency",
                                                  "trend_elapsed", "elapsed", "efficiency",
                                                  "download", "upload", "margin", "runs"}));
}

TEST(ReportContent, ReadingsChartIsNotChosenByTheTaskWithTheMostReadings) {
    TempDir dir;
    ReportDatabase db(dir.file("j.db"));
    for (int i = 0; i < 9; ++i)
        db.task(db.journal(i, 1'700'000'000), named("honest", i), "app", 3600, 2, 100 + i);
    db.task(db.journal(100, 1'700'000'000), "attacker", "app", 3600, 2, 1'000'000);
    db.task(db.journal(101, 1'700'000'000), "long", "app", 3600, 2, 20'000);

    const journals::ReportContent by_median = journals::report_content(db.summarized(), {});
    const Chart& fair = chart(by_median, "readings");
    EXPECT_EQ(fair.title, "Readings of task honest5");
    EXPECT_EQ(fair.labels.size(), 105u);

    // Asked for by name, a long task is drawn in a bounded number of points, its peaks kept.
    const journals::ReportContent by_name =
        journals::report_content(db.summarized(), {"long", {}, {}});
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
    EXPECT_EQ(content.refusals, (Reasons{{"line 1: the journal does not begin with its header", 3},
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
        EXPECT_EQ(as_text(b.datasets), as_text(a.datasets)) << a.id << ", " << a.view;
        EXPECT_TRUE(a.has_data()) << a.id << ", " << a.view;
        for (const std::string& label : a.labels)
            EXPECT_EQ(label.find("nan"), std::string::npos) << a.id;
    }
    // CPU time is 0.9 of the elapsed time for every task: one bar, whatever digits the
    // database gives the quotient.
    EXPECT_EQ(chart(sqlite, "efficiency").labels, std::vector<std::string>{"90 %"});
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
