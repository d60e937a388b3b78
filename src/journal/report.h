// The report: one self-contained HTML page with charts of what the imported journals hold.
// Its size and drawing time are bounded whatever the data: the most widespread applications and
// GPU names are drawn and the rest grouped, histogram ranges follow the bulk of the values with
// the outliers counted apart, and the readings of at most one task are drawn, in a bounded
// number of points. It reads the daily summaries of its window, and the readings of the one task
// drawn: never the stored tasks, however many they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/database.h"

namespace journals {

// What a page may hold at most.
constexpr size_t report_top_applications = 9;  // then one dataset for the others
constexpr size_t report_top_gpu_names = 30;     // then one bar for the others
constexpr int report_bins = 20;                 // plus one below and one above the range
constexpr long long report_reading_points = 500;
constexpr size_t report_label_bytes = 80;
constexpr size_t report_refusal_reasons = 10;  // the most frequent reasons of refusal

struct ReportOptions {
    // The task whose readings are drawn; when empty, the task whose number of readings is the
    // median of the finished tasks in the window.
    std::string task;
    // Journals the project received in [since, until), in seconds since 1970, taken in whole
    // UTC days: a bound within a day takes in that whole day.
    std::optional<long long> since, until;
};

// One chart of the page: its type, labels, datasets and axis titles, as Chart.js takes them.
struct Chart {
    std::string id, title, note, type = "bar", x_title, y_title;
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, std::vector<double>>> datasets;
    bool horizontal = false;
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
};

struct ReportContent {
    ReportSummary summary;
    std::vector<Chart> charts;
    // The most frequent reasons of refusal, with their number of journals.
    std::vector<std::pair<std::string, long long>> refusals;
};

// Reads what the page shows. Throws DatabaseError.
ReportContent report_content(Database& db, const ReportOptions& options);

// The page for the database's content.
std::string render_report(Database& db, const ReportOptions& options);

// A time of the command line: seconds since 1970, or a UTC date "YYYY-MM-DD" with an optional
// "THH:MM" or "THH:MM:SS". False when the text is none of these.
bool parse_report_time(std::string_view text, long long& seconds);

// The `report` command: exit status 0, 2 when the database or the output file fails.
int report_command(const std::string& url, const std::string& out, const ReportOptions& options);

}  // namespace journals
