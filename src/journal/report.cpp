#include "journal/report.h"

#include "record/check.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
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
  const start = performance.now();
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
  document.body.dataset.drawMs = Math.round(performance.now() - start);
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

bool Chart::has_data() const {
    for (const auto& [name, values] : datasets)
        for (double v : values)
            if (std::isfinite(v) && v != 0) return true;
    return false;
}

namespace {

// A label cut to a bounded length at a character boundary.
std::string bounded_label(std::string text) {
    if (text.size() <= report_label_bytes) return text;
    size_t cut = report_label_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "…";
}

// The nearest-rank quantile of sorted values.
double quantile(const std::vector<double>& sorted, double q) {
    const size_t rank = static_cast<size_t>(std::ceil(q * sorted.size()));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// The range the bins cover: the values within eight robust standard deviations (from the
// median absolute deviation) of the median, so that values far from the bulk, however many
// orders of magnitude away, are counted below or above the range instead of flattening it.
// When most values are equal, the 1st and 99th percentiles bound the range.
std::pair<double, double> bin_range(const std::vector<double>& sorted) {
    const double median = quantile(sorted, 0.5);
    std::vector<double> deviations;
    deviations.reserve(sorted.size());
    for (double v : sorted) deviations.push_back(std::fabs(v - median));
    std::sort(deviations.begin(), deviations.end());
    const double spread = 8 * 1.4826 * quantile(deviations, 0.5);
    double fence_low = quantile(sorted, 0.01), fence_high = quantile(sorted, 0.99);
    if (spread > 0) fence_low = median - spread, fence_high = median + spread;
    // The range is that of the values inside the fences.
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), fence_low);
    const auto last = std::upper_bound(sorted.begin(), sorted.end(), fence_high);
    if (first == last) return {median, median};
    return {*first, *(last - 1)};
}

// Values per category (application), each category a dataset.
using Categories = std::map<std::string, std::vector<double>>;

// A histogram per category over bins shared by all of them; values outside the range of the
// bulk are counted in one bin below and one above it.
Chart histogram(const std::string& id, const std::string& title, const std::string& unit,
                const Categories& per_category, const std::vector<std::string>& order,
                const std::string& note = "") {
    Chart chart;
    chart.id = id, chart.title = title, chart.x_title = unit, chart.y_title = "tasks";
    chart.note = note;
    std::vector<double> all;
    for (const auto& [category, values] : per_category)
        for (double v : values)
            if (std::isfinite(v)) all.push_back(v);
    if (all.empty()) return chart;
    std::sort(all.begin(), all.end());
    const auto [low, high] = bin_range(all);
    // A range narrower than the precision the databases give numbers with is one value.
    const bool one_value = !(high - low > 1e-9 * std::max(std::fabs(low), std::fabs(high)));
    const int bins = one_value ? 1 : report_bins;
    const double width = one_value ? INFINITY : (high - low) / bins;
    const bool below = all.front() < low, above = all.back() > high;
    if (below) chart.labels.push_back("< " + short_number(low));
    if (one_value) chart.labels.push_back(short_number(low));
    for (int b = 0; b < bins && !one_value; ++b) {
        const double from = low + b * width;
        chart.labels.push_back(short_number(from) + " – " + short_number(from + width));
    }
    if (above) chart.labels.push_back("> " + short_number(high));
    const int first_bin = below ? 1 : 0;
    for (const std::string& category : order) {
        const auto it = per_category.find(category);
        if (it == per_category.end()) continue;
        std::vector<double> counts(chart.labels.size(), 0);
        for (double v : it->second) {
            if (!std::isfinite(v)) continue;
            if (v < low) {
                counts.front() += 1;
            } else if (v > high) {
                counts.back() += 1;
            } else {
                const int b = one_value ? 0 : static_cast<int>((v - low) / width);
                counts[first_bin + std::clamp(b, 0, bins - 1)] += 1;
            }
        }
        chart.datasets.emplace_back(category, counts);
    }
    if (below || above)
        chart.note += std::string(chart.note.empty() ? "" : " ") +
                      "Values far from the bulk are counted in the first and last bars.";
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

// The journals the report covers, as a condition on the journals table `j` and its parameters.
std::string window_condition(const ReportOptions& options, std::vector<Value>& params) {
    std::string condition = "j.status = 'imported'";
    if (options.since) {
        params.push_back(std::to_string(*options.since));
        condition += " AND j.last_time >= $" + std::to_string(params.size());
    }
    if (options.until) {
        params.push_back(std::to_string(*options.until));
        condition += " AND j.last_time < $" + std::to_string(params.size());
    }
    return condition;
}

// One task as the report counts it: a task met in several journals of one host (running at
// the end of one own task, finished in the next) is one task, its run counts added up and its
// final figures taken from the journal in which it finished.
struct Task {
    std::string category;
    long long journal_id = 0;  // where it finished, or where it was met first
    std::string name;
    double elapsed = NAN, cpu = NAN, input = NAN, output = NAN, deadline = NAN, finished = NAN;
    double working_set = NAN, slot = NAN, runs = 0;
    long long readings = 0;
    bool has_runs = false;
};

// How many of the ranked categories (most hosts first) are drawn on their own: at most `top`
// when there are more than top + 1, and never some of several met by as many hosts.
template <typename Count>
size_t shown_on_their_own(const std::vector<std::pair<std::string, Count>>& ranked, size_t top) {
    if (ranked.size() <= top + 1) return ranked.size();
    size_t cut = top;
    while (cut > 0 && ranked[cut - 1].second == ranked[cut].second) --cut;
    return cut;
}

double larger(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

}  // namespace

ReportContent report_content(Database& db, const ReportOptions& options) {
    ReportContent content;
    std::vector<Value> params;
    const std::string window = window_condition(options, params);

    // The tasks of the window, each once.
    std::unordered_map<std::string, Task> tasks;
    std::set<std::string> hosts;
    std::map<std::string, std::set<std::string>> hosts_of_category;
    for (const Row& r : db.query(
             "SELECT j.host_id, t.journal_id, t.name, t.project, t.app, t.user_friendly_name, "
             "t.final_elapsed, t.final_cpu, t.input_bytes, t.output_bytes, t.run_count, "
             "t.deadline, t.finished_at, t.max_working_set, t.max_slot_kib, t.reading_count "
             "FROM journals j JOIN tasks t ON t.journal_id = j.id WHERE " +
                 window,
             params)) {
        const std::string host = r[0].value_or("?");
        std::string key = host;
        key += '\0';
        key += r[3].value_or("");
        key += '\0';
        key += r[2].value_or("");
        auto [it, added] = tasks.try_emplace(std::move(key));
        Task& task = it->second;
        const bool finished = r[12].has_value();
        if (added || (finished && (std::isnan(task.finished) || number(r[12]) > task.finished))) {
            if (added || task.category.empty())
                task.category = bounded_label(r[3].value_or("?") + ": " + r[5].value_or("?") +
                                              " (" + r[4].value_or("?") + ")");
            task.journal_id = std::atoll(r[1].value_or("0").c_str());
            task.name = r[2].value_or("");
            if (finished) {
                task.elapsed = number(r[6]), task.cpu = number(r[7]);
                task.output = number(r[9]), task.finished = number(r[12]);
                task.deadline = number(r[11]);
                task.readings = std::atoll(r[15].value_or("0").c_str());
            }
            if (std::isnan(task.deadline)) task.deadline = number(r[11]);
        }
        task.input = larger(task.input, number(r[8]));
        task.working_set = larger(task.working_set, number(r[13]));
        task.slot = larger(task.slot, number(r[14]));
        if (r[10]) task.runs += number(r[10]), task.has_runs = true;
        hosts.insert(host);
        hosts_of_category[task.category].insert(host);
        content.summary.readings += std::atoll(r[15].value_or("0").c_str());
    }
    content.summary.tasks = static_cast<long long>(tasks.size());
    content.summary.hosts = static_cast<long long>(hosts.size());
    content.summary.applications = static_cast<long long>(hosts_of_category.size());
    content.summary.journals = std::atoll(
        db.query("SELECT count(*) FROM journals j WHERE " + window, params).at(0)[0]
            .value_or("0")
            .c_str());

    // The applications met by the most hosts are drawn each on its own, the others together.
    // One journal is one host, so no single journal brings its applications forward by
    // writing many tasks; and where applications met by as many hosts fall on both sides of
    // the cut, they all go together, so that no name is preferred for how it sorts.
    std::vector<std::pair<std::string, size_t>> ranked;
    for (const auto& [category, host_set] : hosts_of_category)
        ranked.emplace_back(category, host_set.size());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const size_t shown = shown_on_their_own(ranked, report_top_applications);
    std::map<std::string, std::string> shown_as;
    std::vector<std::string> order;
    const std::string other =
        shown < ranked.size()
            ? "other applications (" + std::to_string(ranked.size() - shown) + ")"
            : "";
    for (size_t i = 0; i < ranked.size(); ++i) {
        shown_as[ranked[i].first] = i < shown ? ranked[i].first : other;
        if (i < shown) order.push_back(ranked[i].first);
    }
    if (!other.empty()) order.push_back(other);
    const std::string grouping =
        other.empty() ? ""
                      : "Applications are drawn on their own when met by the most hosts (at "
                        "most " + std::to_string(report_top_applications) +
                            "); the others together.";

    Categories elapsed, efficiency, working_set, slot, download, upload, margin, runs;
    for (const auto& [key, t] : tasks) {
        const std::string& c = shown_as[t.category];
        elapsed[c].push_back(t.elapsed / 3600);
        efficiency[c].push_back(t.elapsed > 0 ? t.cpu / t.elapsed : NAN);
        working_set[c].push_back(t.working_set / (1024 * 1024));
        slot[c].push_back(t.slot / 1024);
        download[c].push_back(t.input / (1024 * 1024));
        upload[c].push_back(t.output / (1024 * 1024));
        margin[c].push_back((t.deadline - t.finished) / 3600);
        runs[c].push_back(t.has_runs ? t.runs : NAN);
    }
    std::vector<Chart>& charts = content.charts;
    charts.push_back(
        histogram("elapsed", "Elapsed time of finished tasks", "hours", elapsed, order, grouping));
    charts.push_back(histogram("efficiency", "CPU efficiency (CPU time / elapsed time)",
                               "CPU / elapsed", efficiency, order, grouping));
    charts.push_back(histogram("working_set", "Peak working set", "MiB", working_set, order,
                               grouping));
    charts.push_back(histogram("slot", "Peak slot disk space", "MiB", slot, order, grouping));
    charts.push_back(histogram("download", "Download volume (input files)", "MiB", download,
                               order, grouping));
    charts.push_back(
        histogram("upload", "Upload volume (output files)", "MiB", upload, order, grouping));
    charts.push_back(histogram("margin", "Deadline margin (deadline − finish)", "hours", margin,
                               order,
                               "Finish is the start of the cycle in which the task was first "
                               "missing from the client's active list. " +
                                   grouping));
    charts.push_back(histogram("runs", "Run counts weighted by processor oversubscription",
                               "weighted cycles", runs, order,
                               "A task met in several journals of one host counts once, with "
                               "its run counts added up. " +
                                   grouping));

    // GPU names by the number of hosts that have them; the rarest together in one bar.
    Chart gpus;
    gpus.id = "gpus", gpus.title = "GPU inventory across hosts", gpus.x_title = "hosts";
    gpus.horizontal = true;
    std::vector<std::pair<std::string, double>> names;
    for (const Row& r : db.query(
             "SELECT g.vendor, g.name, count(DISTINCT j.host_id) FROM gpus g JOIN journals j ON "
             "j.id = g.journal_id WHERE " +
                 window +
                 " GROUP BY g.vendor, g.name ORDER BY count(DISTINCT j.host_id) DESC, g.vendor, "
                 "g.name",
             params))
        names.emplace_back(r[0].value_or("") + " " + r[1].value_or(""), number(r[2]));
    content.summary.gpu_names = static_cast<long long>(names.size());
    const size_t shown_gpus = shown_on_their_own(names, report_top_gpu_names);
    std::vector<double> gpu_counts;
    double other_hosts = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i < shown_gpus) {
            gpus.labels.push_back(bounded_label(names[i].first));
            gpu_counts.push_back(names[i].second);
        } else {
            other_hosts += names[i].second;
        }
    }
    if (shown_gpus < names.size()) {
        gpus.labels.push_back("other GPUs (" + std::to_string(names.size() - shown_gpus) +
                              " names)");
        gpu_counts.push_back(other_hosts);
        gpus.note = "GPU names are drawn on their own when met on the most hosts (at most " +
                    std::to_string(report_top_gpu_names) +
                    "); the others together, a host counted once per name.";
    }
    gpus.datasets.emplace_back("hosts", gpu_counts);
    charts.push_back(gpus);

    // One task's readings: the one asked for, or the finished task whose number of readings is
    // the median, so that no journal gets its task drawn by writing the most readings.
    const Task* chosen = nullptr;
    std::vector<const Task*> candidates;
    for (const auto& [key, t] : tasks) {
        if (!options.task.empty() ? t.name == options.task
                                  : t.readings > 0 && !std::isnan(t.finished))
            candidates.push_back(&t);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Task* a, const Task* b) {
        return std::tie(a->readings, a->journal_id, a->name) <
               std::tie(b->readings, b->journal_id, b->name);
    });
    if (!candidates.empty())
        chosen = options.task.empty() ? candidates[(candidates.size() - 1) / 2]
                                      : *std::min_element(candidates.begin(), candidates.end(),
                                                          [](const Task* a, const Task* b) {
                                                              return a->journal_id < b->journal_id;
                                                          });
    Chart readings;
    readings.id = "readings", readings.title = "Readings of one task", readings.type = "line";
    readings.x_title = "reading", readings.y_title = "working set (MiB)";
    if (chosen) {
        readings.title = "Readings of task " + bounded_label(chosen->name);
        // At most a bounded number of points: each stands for consecutive readings, with their
        // peaks.
        const long long count = std::max<long long>(chosen->readings, 1);
        const long long stride = (count + report_reading_points - 1) / report_reading_points;
        std::vector<double> sets, slots, cpus;
        for (const Row& r : db.query(
                 "SELECT min(seq), max(working_set), max(slot_kib), max(cpu) FROM readings WHERE "
                 "journal_id = $1 AND task = $2 GROUP BY (seq - 1) / " +
                     std::to_string(stride) + " ORDER BY min(seq) LIMIT " +
                     std::to_string(report_reading_points),
                 {std::to_string(chosen->journal_id), chosen->name})) {
            readings.labels.push_back(r[0].value_or(""));
            sets.push_back(number(r[1]) / (1024 * 1024));
            slots.push_back(number(r[2]) / 1024);
            cpus.push_back(number(r[3]));
        }
        readings.datasets = {
            {"working set (MiB)", sets}, {"slot disk (MiB)", slots}, {"CPU time (s)", cpus}};
        if (stride > 1)
            readings.note = "Each point stands for " + std::to_string(stride) +
                            " consecutive readings, with their peaks.";
        if (options.task.empty())
            readings.note = "The finished task with the median number of readings (" +
                            std::to_string(chosen->readings) + "). " + readings.note;
    } else if (!options.task.empty()) {
        readings.note = "No readings of task " + bounded_label(options.task) + " in the report.";
    }
    charts.push_back(readings);
    return content;
}

std::string render_report(Database& db, const ReportOptions& options) {
    const ReportContent content = report_content(db, options);
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Sondrel journals</title>\n<style>\n"
        "body{font-family:sans-serif;margin:2em;color:#222;max-width:1100px}"
        "h2{margin-top:2em;font-size:1.1em}.note{color:#666;font-size:.9em}"
        "table{border-collapse:collapse}td,th{padding:.2em .8em;text-align:right;"
        "border-bottom:1px solid #ddd}.empty{color:#999;font-style:italic}\n"
        "</style>\n</head>\n<body>\n<h1>Sondrel journals</h1>\n";
    auto date = [](long long t) {
        const std::chrono::sys_seconds s{std::chrono::seconds(t)};
        const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(s)};
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
        return std::string(buffer);
    };
    if (options.since || options.until) {
        html += "<p>Journals whose last record lies ";
        if (options.since) html += "from " + date(*options.since) + " (" + std::to_string(*options.since) + ") ";
        if (options.until) html += "before " + date(*options.until) + " (" + std::to_string(*options.until) + ")";
        html += ".</p>\n";
    }
    const ReportSummary& s = content.summary;
    html += "<table>\n";
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, long long>>{{"journals", s.journals},
                                                        {"hosts", s.hosts},
                                                        {"tasks", s.tasks},
                                                        {"applications", s.applications},
                                                        {"GPU names", s.gpu_names},
                                                        {"readings", s.readings}}) {
        html += "<tr><th>" + std::string(name) + "</th><td>" + std::to_string(value) +
                "</td></tr>\n";
    }
    html += "</table>\n";
    std::string data = "[";
    bool first = true;
    for (const Chart& chart : content.charts) {
        html += "<h2>" + html_escaped(chart.title) + "</h2>\n";
        if (!chart.note.empty()) html += "<p class=\"note\">" + html_escaped(chart.note) + "</p>\n";
        if (!chart.has_data()) {
            html += "<p class=\"empty\">No data in the imported journals.</p>\n";
            continue;
        }
        html += "<canvas id=\"" + chart.id + "\" width=\"1000\" height=\"" +
                (chart.horizontal ? std::to_string(std::max<size_t>(200, 30 * chart.labels.size() + 80))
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

bool parse_report_time(std::string_view text, long long& seconds) {
    auto digits = [&](size_t at, size_t n, int& value) {
        if (at + n > text.size()) return false;
        value = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    if (!text.empty() && text.size() <= 12 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        seconds = std::stoll(std::string(text));
        return true;
    }
    int y, m, d, hh = 0, mm = 0, ss = 0;
    if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, m) ||
        text[7] != '-' || !digits(8, 2, d))
        return false;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || !digits(11, 2, hh) || text.size() < 16 ||
            text[13] != ':' || !digits(14, 2, mm))
            return false;
        if (text.size() > 16 && (text.size() != 19 || text[16] != ':' || !digits(17, 2, ss)))
            return false;
    }
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m),
                                          std::chrono::day(d)};
    if (!day.ok() || hh > 23 || mm > 59 || ss > 59) return false;
    seconds = std::chrono::sys_days(day).time_since_epoch() / std::chrono::seconds(1) +
              hh * 3600LL + mm * 60LL + ss;
    return true;
}

int report_command(const std::string& url, const std::string& out, const ReportOptions& options) {
    std::string html;
    if (!is_postgres_url(url) && !std::filesystem::exists(url)) {
        std::fprintf(stderr, "sondrel-journal: no database %s: import journals first\n",
                     journals::quoted(url).c_str());
        return 2;
    }
    try {
        std::unique_ptr<Database> db = open_database(url);
        html = render_report(*db, options);
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "sondrel-journal: %s\n", e.what());
        return 2;
    }
    const std::string failure = write_replacing(out, html);
    if (!failure.empty()) {
        std::fprintf(stderr, "sondrel-journal: %s: %s\n", journals::quoted(out).c_str(), failure.c_str());
        return 2;
    }
    return 0;
}

}  // namespace journals
