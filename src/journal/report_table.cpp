// The application table: its rows from the figures' sketches, on the page and as CSV.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "journal/report_sections.h"

namespace journals {

namespace {

// The application table's columns: heading, CSV name, value, and how the page shows it.
struct Column {
    // Both strings are written as they stand, the heading into the page's markup and the CSV name
    // into the header line, so neither may hold characters that need escaping there.
    const char *heading, *csv;
    // Counts pass through as doubles too, so one signature serves all columns. A figure without a
    // value is non-finite, and both writers test for that before they print a number.
    double (*value)(const ApplicationRow&);
    std::string (*text)(double);
};

std::string duration_cell(double s) { return std::isfinite(s) ? readable_duration(s, 3) : ""; }
std::string bytes_cell(double b) { return std::isfinite(b) ? readable_bytes(b, 3) : ""; }
std::string percent_cell(double r) { return readable(Unit::ratio, r, 3); }
// std::llround has no defined result for NaN or infinity, so the test must come before the
// conversion.
std::string count_cell(double n) { return std::isfinite(n) ? std::to_string(std::llround(n)) : ""; }
std::string mean_cell(double n) { return std::isfinite(n) ? significant(n, 3) : ""; }

// The CSV and the page both walk this array for their headings and again for each row, so an entry
// added here appears in both, at the same place. Values are in seconds, bytes or plain ratios, as
// the CSV names say; `text` alone turns them into readable units.
const Column columns[] = {
    {"hosts", "hosts", [](const ApplicationRow& r) { return double(r.hosts); }, count_cell},
    {"tasks finished", "tasks_finished", [](const ApplicationRow& r) { return double(r.finished); },
     count_cell},
    {"elapsed, median", "elapsed_median_s",
     [](const ApplicationRow& r) { return r.elapsed_median; }, duration_cell},
    {"elapsed, 90th pct.", "elapsed_p90_s", [](const ApplicationRow& r) { return r.elapsed_p90; },
     duration_cell},
    {"CPU efficiency, median", "cpu_efficiency_median",
     [](const ApplicationRow& r) { return r.efficiency_median; }, percent_cell},
    {"working set, 95th pct.", "working_set_p95_bytes",
     [](const ApplicationRow& r) { return r.working_set_p95; }, bytes_cell},
    {"slot disk, 95th pct.", "slot_disk_p95_bytes",
     [](const ApplicationRow& r) { return r.slot_p95; }, bytes_cell},
    {"input, median", "input_median_bytes", [](const ApplicationRow& r) { return r.input_median; },
     bytes_cell},
    {"output, median", "output_median_bytes",
     [](const ApplicationRow& r) { return r.output_median; }, bytes_cell},
    {"deadline margin, 10th pct.", "deadline_margin_p10_s",
     [](const ApplicationRow& r) { return r.margin_p10; }, duration_cell},
    {"missed deadline", "missed_deadline", [](const ApplicationRow& r) { return double(r.missed); },
     count_cell},
    {"run count, mean", "run_count_mean", [](const ApplicationRow& r) { return r.runs_mean; },
     mean_cell},
};

// A CSV field: quoted, and a text that a spreadsheet would take for a formula starts with "'".
std::string csv_text(const std::string& text) {
    std::string out = "\"";
    // std::strchr also finds the terminating NUL, which is what text[0] gives for an empty string;
    // without the empty test an empty name would gain an apostrophe. A name "=A1" is written as
    // "'=A1" within its quotes.
    if (!text.empty() && std::strchr("=+-@\t\r", text[0])) out += '\'';
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

// A row of the application table from the sketches of its tasks.
ApplicationRow application_row(const std::string& name, long long hosts,
                               const std::array<Sketch, figure_count>& s) {
    ApplicationRow row;
    row.name = name, row.hosts = hosts;
    // The enum's value is the index into the array, so the figures must be numbered from 0 up to
    // figure_count - 1.
    auto of = [&](Figure f) -> const Sketch& { return s[static_cast<size_t>(f)]; };
    // A finished task is one with an elapsed time in the sketch; the counts are summed over the
    // buckets, not estimated.
    for (const auto& [bucket, b] : of(Figure::elapsed)) row.finished += b.count;
    // Bucket numbers follow the order of the values, so the sign of the number tells a missed
    // deadline from a met one.
    for (const auto& [bucket, b] : of(Figure::margin))
        if (bucket < 0) row.missed += b.count;
    // The sketch holds hours and the row seconds: a median of 1.5 becomes 5400. Sizes below go
    // from mebibytes to bytes in the same way, 2 becoming 2097152.
    row.elapsed_median = sketch_quantile(of(Figure::elapsed), 0.5) * 3600;
    row.elapsed_p90 = sketch_quantile(of(Figure::elapsed), 0.9) * 3600;
    row.efficiency_median = sketch_quantile(of(Figure::efficiency), 0.5);
    row.working_set_p95 = sketch_quantile(of(Figure::working_set), 0.95) * 1024 * 1024;
    row.slot_p95 = sketch_quantile(of(Figure::slot), 0.95) * 1024 * 1024;
    row.input_median = sketch_quantile(of(Figure::download), 0.5) * 1024 * 1024;
    row.output_median = sketch_quantile(of(Figure::upload), 0.5) * 1024 * 1024;
    row.margin_p10 = sketch_quantile(of(Figure::margin), 0.1) * 3600;
    double runs = 0;
    long long counted = 0;
    // Each bucket stands for one value, weighted by its tasks: three tasks at 1 and one at 2 give
    // 5 / 4 = 1.25.
    for (const auto& [bucket, b] : of(Figure::runs)) {
        runs += sketch_value(bucket, b.low, b.high) * static_cast<double>(b.count);
        counted += b.count;
    }
    // With no run counts the field keeps its initial value, and nothing is divided by zero.
    if (counted) row.runs_mean = runs / static_cast<double>(counted);
    return row;
}

std::string application_csv(const ReportContent& content) {
    std::string out = "application";
    for (const Column& c : columns) out += std::string(",") + c.csv;
    out += "\r\n";
    for (const ApplicationRow& row : content.applications) {
        out += csv_text(row.name);
        for (const Column& c : columns) {
            const double v = c.value(row);
            // The comma goes out before the value is tested, so a missing value leaves an empty
            // field and the later columns stay in place.
            out += ',';
            if (std::isfinite(v)) {
                // The longest text "%.6g" gives for a finite double, such as -1.23457e+308, has 13
                // characters, so the buffer has room to spare.
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.6g", v);
                out += buffer;
            }
        }
        out += "\r\n";
    }
    return out;
}

std::string application_table(const ReportContent& content) {
    std::string html;
    html +=
        "<h2>Applications</h2>\n<p class=\"note\">Figures of the window's tasks, each "
        "within 1 % of its exact value; a click on a heading sorts the rows. The same "
        "table is written as CSV beside the page.</p>\n<table id=\"applications\">\n"
        "<thead><tr><th>application</th>";
    for (const Column& c : columns) html += "<th>" + std::string(c.heading) + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < content.applications.size(); ++i) {
        const ApplicationRow& row = content.applications[i];
        // The row is marked by its position alone, so the caller must put the row of all
        // applications first.
        html += i == 0 ? "<tr class=\"all\">" : "<tr>";
        html += "<td>" + html_escaped(row.name) + "</td>";
        for (const Column& c : columns) {
            const double v = c.value(row);
            // data-v carries the plain number beside the readable text, whose unit may differ from
            // cell to cell: 90 minutes and 2 hours compare correctly as 5400 and 7200. A missing
            // value leaves it empty.
            html += "<td data-v=\"" + (std::isfinite(v) ? json_number(v) : std::string()) + "\">" +
                    html_escaped(c.text(v)) + "</td>";
        }
        html += "</tr>\n";
    }
    html += "</tbody>\n</table>\n";
    return html;
}

}  // namespace journals
