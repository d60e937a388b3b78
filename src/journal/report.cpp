#include "journal/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

namespace journals {

extern const std::string_view chart_js;

namespace {

std::string html_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A JSON string that is also safe inside a <script> element.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

std::string short_number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3g", value);
    return buffer;
}

double number(const Value& v) { return v ? std::atof(v->c_str()) : NAN; }

// One chart of the page: its type, labels, datasets and axis titles, as Chart.js takes them.
struct Chart {
    Chart(std::string id_, std::string title_, std::string type_, std::string x, std::string y)
        : id(std::move(id_)),
          title(std::move(title_)),
          type(std::move(type_)),
          x_title(std::move(x)),
          y_title(std::move(y)) {}
    std::string id, title, note, type, x_title, y_title;
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, std::vector<double>>> datasets;
    bool horizontal = false;
    bool has_data() const {
        for (const auto& [name, values] : datasets)
            for (double v : values)
                if (std::isfinite(v) && v != 0) return true;
        return false;
    }
};

// A histogram per application over bins shared by all of them.
Chart histogram(const std::string& id, const std::string& title, const std::string& unit,
                const std::map<std::string, std::vector<double>>& per_app,
                const std::string& note = "") {
    Chart chart(id, title, "bar", unit, "tasks");
    chart.note = note;
    double low = INFINITY, high = -INFINITY;
    for (const auto& [app, values] : per_app)
        for (double v : values)
            if (std::isfinite(v)) low = std::min(low, v), high = std::max(high, v);
    if (!std::isfinite(low)) return chart;
    const int bins = high > low ? 12 : 1;
    const double width = high > low ? (high - low) / bins : 1;
    for (int b = 0; b < bins; ++b) {
        const double from = low + b * width;
        std::string label = short_number(from);
        if (bins > 1) {
            label += " – ";
            label += short_number(from + width);
        }
        chart.labels.push_back(label);
    }
    for (const auto& [app, values] : per_app) {
        std::vector<double> counts(bins, 0);
        for (double v : values) {
            if (!std::isfinite(v)) continue;
            int b = static_cast<int>((v - low) / width);
            counts[std::clamp(b, 0, bins - 1)] += 1;
        }
        chart.datasets.emplace_back(app, counts);
    }
    return chart;
}

std::string chart_json(const Chart& chart) {
    std::string out = "{\"id\":";
    out += json_string(chart.id);
    out += ",\"type\":";
    out += json_string(chart.type);
    out += ",\"horizontal\":";
    out += chart.horizontal ? "true" : "false";
    out += ",\"x\":";
    out += json_string(chart.x_title);
    out += ",\"y\":";
    out += json_string(chart.y_title);
    out += ",\"labels\":[";
    for (size_t i = 0; i < chart.labels.size(); ++i) {
        if (i) out += ',';
        out += json_string(chart.labels[i]);
    }
    out += "],\"datasets\":[";
    for (size_t i = 0; i < chart.datasets.size(); ++i) {
        if (i) out += ',';
        out += "{\"label\":";
        out += json_string(chart.datasets[i].first);
        out += ",\"data\":[";
        const auto& values = chart.datasets[i].second;
        for (size_t j = 0; j < values.size(); ++j) {
            if (j) out += ',';
            out += json_number(values[j]);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

std::string count_of(Database& db, const std::string& table) {
    std::vector<Row> rows = db.query("SELECT count(*) FROM " + table);
    return rows.empty() || !rows[0][0] ? "0" : *rows[0][0];
}

// Counts the page's errors and console errors into the page itself, for a test to read.
constexpr char error_script[] = R"js(
window.pageErrors = [];
document.body.dataset.errors = 0;
window.addEventListener('error', e => { pageErrors.push(String(e.message)); document.body.dataset.errors = pageErrors.length; });
const consoleError = console.error;
console.error = function (...args) { pageErrors.push(args.join(' ')); document.body.dataset.errors = pageErrors.length; consoleError.apply(console, args); };
)js";

constexpr char page_script[] = R"js(
(function () {
  const palette = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
  for (const c of JSON.parse(document.getElementById('charts').textContent)) {
    const canvas = document.getElementById(c.id);
    const datasets = c.datasets.map((d, i) => Object.assign({}, d, {
      backgroundColor: palette[i % palette.length] + (c.type === 'line' ? '' : 'cc'),
      borderColor: palette[i % palette.length], borderWidth: 1, pointRadius: 2,
      yAxisID: c.type === 'line' && i > 0 ? 'y' + i : 'y'}));
    const scales = {x: {title: {display: true, text: c.x}}, y: {title: {display: true, text: c.y}, beginAtZero: true}};
    if (c.type === 'line') datasets.forEach((d, i) => { if (i > 0) scales['y' + i] = {position: 'right', title: {display: true, text: d.label}, grid: {drawOnChartArea: false}}; });
    const chart = new Chart(canvas, {type: c.type, data: {labels: c.labels, datasets},
      options: {animation: false, responsive: false, indexAxis: c.horizontal ? 'y' : 'x', scales,
                plugins: {legend: {display: datasets.length > 1 || c.type === 'line'}}}});
    let points = 0;
    for (const d of chart.data.datasets) points += d.data.filter(v => v !== null && v !== 0).length;
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let painted = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) painted++;
    canvas.dataset.points = points;
    canvas.dataset.painted = painted;
  }
  document.body.dataset.ready = 'yes';
})();
)js";

// Writes `content` to a new file beside `path` and renames it over `path`, so a reader never
// sees half a page. The new file is created exclusively under a name nobody can guess: a file
// or symbolic link planted beside the output is never opened, let alone written through.
// Returns "" or what failed.
std::string write_replacing(const std::string& path, const std::string& content) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
        const std::string temporary = path + suffix;
        // "x": created here or not at all; an existing name, a symbolic link included, fails.
        std::FILE* file = std::fopen(temporary.c_str(), "wbx");
        if (!file) {
            if (errno == EEXIST) continue;
            return std::strerror(errno);
        }
        const bool written = std::fwrite(content.data(), 1, content.size(), file) ==
                             content.size();
        const int write_errno = errno;
        if (std::fclose(file) != 0 || !written) {
            const std::string why = std::strerror(written ? errno : write_errno);
            std::remove(temporary.c_str());
            return why;
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            std::remove(temporary.c_str());
            return why;
        }
        return "";
    }
    return "no free name for a temporary file";
}

}  // namespace

std::string render_report(Database& db, const std::string& task) {
    std::vector<Chart> charts;

    // Tasks per application, with their peak readings.
    std::map<std::string, std::string> peak_key_app;
    std::map<std::string, std::vector<double>> elapsed, efficiency, working_set, slot, download,
        upload, margin, runs;
    std::vector<Row> tasks = db.query(
        "SELECT t.project, t.app, t.user_friendly_name, t.final_elapsed, t.final_cpu, "
        "t.input_bytes, t.output_bytes, t.run_count, t.deadline, t.finished_at, p.working_set, "
        "p.slot_kib FROM tasks t LEFT JOIN (SELECT journal_id, task, max(working_set) AS "
        "working_set, max(slot_kib) AS slot_kib FROM readings GROUP BY journal_id, task) p ON "
        "p.journal_id = t.journal_id AND p.task = t.name ORDER BY t.project, t.app");
    for (const Row& r : tasks) {
        const std::string app =
            r[0].value_or("?") + ": " + r[2].value_or("?") + " (" + r[1].value_or("?") + ")";
        const double e = number(r[3]), cpu = number(r[4]);
        elapsed[app].push_back(e / 3600);
        efficiency[app].push_back(e > 0 ? cpu / e : NAN);
        working_set[app].push_back(number(r[10]) / (1024 * 1024));
        slot[app].push_back(number(r[11]) / 1024);
        download[app].push_back(number(r[5]) / (1024 * 1024));
        upload[app].push_back(number(r[6]) / (1024 * 1024));
        margin[app].push_back(r[9] ? (number(r[8]) - number(r[9])) / 3600 : NAN);
        runs[app].push_back(number(r[7]));
    }
    charts.push_back(histogram("elapsed", "Elapsed time of finished tasks", "hours", elapsed));
    charts.push_back(histogram("efficiency", "CPU efficiency (CPU time / elapsed time)",
                               "CPU / elapsed", efficiency));
    charts.push_back(histogram("working_set", "Peak working set", "MiB", working_set));
    charts.push_back(histogram("slot", "Peak slot disk space", "MiB", slot));
    charts.push_back(histogram("download", "Download volume (input files)", "MiB", download));
    charts.push_back(histogram("upload", "Upload volume (output files)", "MiB", upload));
    charts.push_back(histogram("margin", "Deadline margin (deadline − finish)", "hours", margin,
                               "Finish is the start of the cycle in which the task was first "
                               "missing from the client's active list."));
    charts.push_back(histogram("runs", "Run counts weighted by processor oversubscription",
                               "weighted cycles", runs));

    Chart gpus("gpus", "GPU inventory across hosts", "bar", "hosts", "");
    gpus.horizontal = true;
    std::vector<double> gpu_counts;
    for (const Row& r :
         db.query("SELECT vendor, name, count(DISTINCT host_id) FROM gpus GROUP BY vendor, name "
                  "ORDER BY count(DISTINCT host_id) DESC, vendor, name")) {
        gpus.labels.push_back(r[0].value_or("") + " " + r[1].value_or(""));
        gpu_counts.push_back(number(r[2]));
    }
    gpus.datasets.emplace_back("hosts", gpu_counts);
    charts.push_back(gpus);

    // One task's readings: the chosen one, or the one with the most readings.
    std::vector<Row> chosen =
        task.empty()
            ? db.query(
                  "SELECT journal_id, task FROM readings GROUP BY journal_id, task ORDER BY "
                  "count(*) DESC, task LIMIT 1")
            : db.query(
                  "SELECT journal_id, task FROM readings WHERE task = $1 ORDER BY "
                  "journal_id LIMIT 1",
                  {task});
    Chart readings("readings", "Readings of one task", "line", "reading", "working set (MiB)");
    if (!chosen.empty()) {
        readings.title = "Readings of task " + chosen[0][1].value_or("");
        std::vector<double> sets, slots, cpus;
        for (const Row& r : db.query(
                 "SELECT seq, working_set, slot_kib, cpu FROM readings WHERE journal_id = $1 AND "
                 "task = $2 ORDER BY seq",
                 {chosen[0][0], chosen[0][1]})) {
            readings.labels.push_back(r[0].value_or(""));
            sets.push_back(number(r[1]) / (1024 * 1024));
            slots.push_back(number(r[2]) / 1024);
            cpus.push_back(number(r[3]));
        }
        readings.datasets = {
            {"working set (MiB)", sets}, {"slot disk (MiB)", slots}, {"CPU time (s)", cpus}};
    } else if (!task.empty()) {
        readings.note = "No readings of task " + task + " in the database.";
    }
    charts.push_back(readings);

    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Sondrel journals</title>\n<style>\n"
        "body{font-family:sans-serif;margin:2em;color:#222;max-width:1100px}"
        "h2{margin-top:2em;font-size:1.1em}.note{color:#666;font-size:.9em}"
        "table{border-collapse:collapse}td,th{padding:.2em .8em;text-align:right;"
        "border-bottom:1px solid #ddd}.empty{color:#999;font-style:italic}\n"
        "</style>\n</head>\n<body>\n<h1>Sondrel journals</h1>\n<table>\n";
    for (const char* table :
         {"journals", "hosts", "gpus", "projects", "applications", "tasks", "readings"}) {
        html +=
            "<tr><th>" + std::string(table) + "</th><td>" + count_of(db, table) + "</td></tr>\n";
    }
    html += "</table>\n";
    std::string data = "[";
    bool first = true;
    for (const Chart& chart : charts) {
        html += "<h2>" + html_escaped(chart.title) + "</h2>\n";
        if (!chart.note.empty()) html += "<p class=\"note\">" + html_escaped(chart.note) + "</p>\n";
        if (!chart.has_data()) {
            html += "<p class=\"empty\">No data in the imported journals.</p>\n";
            continue;
        }
        html += "<canvas id=\"" + chart.id + "\" width=\"1000\" height=\"" +
                (chart.horizontal ? std::to_string(std::max<size_t>(200, 40 * chart.labels.size()))
                                  : std::string("360")) +
                "\"></canvas>\n";
        if (!first) data += ',';
        data += chart_json(chart);
        first = false;
    }
    data += "]";
    html += "<script>";
    html += error_script;
    html += "</script>\n<script id=\"charts\" type=\"application/json\">" + data +
            "</script>\n<script>\n";
    html += chart_js;
    html += "\n</script>\n<script>";
    html += page_script;
    html += "</script>\n</body>\n</html>\n";
    return html;
}

int report_command(const std::string& url, const std::string& out, const std::string& task) {
    std::string html;
    const bool server = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    if (!server && !std::filesystem::exists(url)) {
        std::fprintf(stderr, "sondrel-journal: no database %s: import journals first\n",
                     url.c_str());
        return 2;
    }
    try {
        std::unique_ptr<Database> db = open_database(url);
        html = render_report(*db, task);
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "sondrel-journal: %s\n", e.what());
        return 2;
    }
    const std::string failure = write_replacing(out, html);
    if (!failure.empty()) {
        std::fprintf(stderr, "sondrel-journal: %s: %s\n", out.c_str(), failure.c_str());
        return 2;
    }
    return 0;
}

}  // namespace journals
