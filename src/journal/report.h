// The report: one self-contained HTML page with charts of what the imported journals hold.
// Its size and drawing time are bounded whatever the data: the most widespread applications and
// GPU names are drawn and the rest grouped, histogram ranges follow the bulk of the values with
// the outliers counted apart, and the readings of at most one task are drawn, in a bounded
// number of points. It reads the daily summaries of its window, and the readings of the one task
// drawn: never the stored tasks, however many they are.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/database.h"

namespace journals {

// What a page may hold at most.
constexpr size_t report_top_applications = 20;  // then one row and view for the others
constexpr size_t report_top_gpu_names = 30;     // then one bar for the others
constexpr int report_bins = 20;                 // plus one below and one above the range
constexpr long long report_reading_points = 500;
constexpr size_t report_label_bytes = 80;
constexpr size_t report_refusal_reasons = 10;  // the most frequent reasons of refusal
constexpr long long report_trend_days = 92;    // the trends cover the window's latest days
// A histogram's range is the bulk's (within eight robust deviations of the median) unless that
// would leave more than this share of the values in the overflow bars; then it runs from the
// 1st to the 99th percentile.
constexpr double report_overflow_share = 0.05;

struct ReportOptions {
    // The task whose readings are drawn; when empty, the task whose number of readings is the
    // median of the finished tasks in the window.
    std::string task;
    // Journals the project received in [since, until), in seconds since 1970, taken in whole
    // UTC days: a bound within a day takes in that whole day.
    std::optional<long long> since, until;
    // The time of drawing, seconds since 1970: the page says when it was drawn.
    long long now = 0;
};

// One chart of the page: its type, labels, datasets and axis titles, as Chart.js takes them.
// A chart drawn for one application at a time has one Chart per view, in the order of the
// page's selector, under the same id: the first is the one of all applications.
struct Chart {
    std::string id, title, note, type = "bar", x_title, y_title;
    std::string view;  // the application this view shows; empty for a chart of one view
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, std::vector<double>>> datasets;
    // A histogram's bin bounds (the overflow bars' aside): a task of value v is in the bin
    // (edges[i], edges[i + 1]], the first bin closed below; integer figures' bins hold
    // [edges[i], edges[i + 1]) of whole numbers.
    std::vector<double> edges;
    long long below = 0, above = 0;  // tasks in the overflow bars
    // Line charts over a numeric x axis (time): one x per value of each dataset.
    std::vector<double> xs;
    bool horizontal = false;
    bool integer_axis = false;  // counts: whole-number ticks
    // Why the chart has nothing to draw, when it has not.
    std::string empty_reason;
    bool has_data() const;
};

// The figures above the charts: what the window holds.
struct ReportSummary {
    long long journals = 0, hosts = 0, tasks = 0, applications = 0, gpu_names = 0, readings = 0;
    long long refused = 0;  // journals refused in the window
    // Journals that held more than one journal may add (their excess counted as one entry of
    // "other"), and journals with no timed record (counted on the day they were imported).
    long long over_bounds = 0, untimed = 0;
    // Journals whose host is only their own claim (imported without BOINC's database), and
    // those that claimed a host other than the one BOINC received them from.
    long long claimed = 0, mismatched = 0;
    // The days that hold journals in the window, counted from 1970-01-01 (none: no journal).
    std::optional<long long> first_day, last_day;
};

// One row of the application table: an application (or the others together, or all), with
// figures from the window's sketches, within 1 % of the exact ones. Times in seconds, sizes in
// bytes, efficiency as CPU time / elapsed time; NAN where no task gives the figure.
struct ApplicationRow {
    std::string name;
    long long hosts = 0, finished = 0, missed = 0;
    double elapsed_median = NAN, elapsed_p90 = NAN, efficiency_median = NAN, working_set_p95 = NAN,
           slot_p95 = NAN, input_median = NAN, output_median = NAN, margin_p10 = NAN,
           runs_mean = NAN;
};

struct ReportContent {
    ReportSummary summary;
    // All applications first, then each shown on its own, then the others together.
    std::vector<ApplicationRow> applications;
    std::vector<Chart> charts;
    // The most frequent reasons of refusal, with their number of journals.
    std::vector<std::pair<std::string, long long>> refusals;
};

// Reads what the page shows. Throws DatabaseError.
ReportContent report_content(Database& db, const ReportOptions& options);

// The page for the database's content.
std::string render_report(Database& db, const ReportOptions& options);
std::string render_report(const ReportContent& content, const ReportOptions& options);

// The application table as CSV (RFC 4180): times in seconds, sizes in bytes.
std::string application_csv(const ReportContent& content);

// A time of the command line: seconds since 1970, or a UTC date "YYYY-MM-DD" with an optional
// "THH:MM" or "THH:MM:SS". False when the text is none of these.
bool parse_report_time(std::string_view text, long long& seconds);
// The same for the end of a window: a date alone takes in its whole day, so that
// "--since D --until D" is day D.
bool parse_report_until(std::string_view text, long long& seconds);

// The `report` command: exit status 0, 2 when the database or an output file fails. The
// table's CSV goes to `csv`, or when it is empty beside `out` (report.html: report.csv).
int report_command(const std::string& url, const std::string& out, const ReportOptions& options,
                   const std::string& csv = "");

// The CSV's file beside a page: its name with ".csv" for ".html" (or added); none beside a
// device or FIFO.
std::string csv_beside(const std::string& out);

}  // namespace journals
