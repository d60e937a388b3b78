#include "journal/report.h"

#include "journal/import.h"
#include "journal/summaries.h"
#include "platform/platform.h"
#include "record/check.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

// The longest file name the systems the project runs on take (NAME_MAX).
constexpr size_t longest_file_name = 255;

// The name of a temporary file beside `name`: as much of `name` as leaves room for the random
// part, cut at a character boundary, so that any name that fits gives one that fits too.
std::string temporary_name(const std::string& name, const std::string& suffix) {
    size_t keep = std::min(name.size(), longest_file_name - 1 - suffix.size());
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + name.substr(0, keep) + suffix;
}

// Writes `content` to a new file beside the page and renames it over the page, so a reader
// never sees half a page; the new file takes the permission bits and group of the page it
// replaces. The new file is created exclusively under a name nobody can guess: a file or
// symbolic link planted beside the output is never opened, let alone written through. A link
// at the output is followed: the file it points to is replaced and the link stays. A character
// device or FIFO at the output (/dev/stdout) is written to, never replaced; any other file that
// is not a regular file is refused. Returns "" or what failed.
std::string write_replacing(const std::string& out, const std::string& content) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = out;
    const fs::file_status status = fs::status(path, ec);
    const bool exists = fs::exists(status);
    if (exists && !fs::is_regular_file(status)) {
        if (!fs::is_character_file(status) && !fs::is_fifo(status))
            return fs::is_directory(status) ? "is a directory"
                                             : "is neither a regular file nor a character "
                                               "device or FIFO, and is not replaced";
        std::FILE* file = std::fopen(out.c_str(), "wb");
        if (!file) return std::strerror(errno);
        const bool written = std::fwrite(content.data(), 1, content.size(), file) ==
                             content.size();
        const int write_errno = errno;
        if (std::fclose(file) != 0 || !written)
            return std::strerror(written ? errno : write_errno);
        return "";
    }
    if (exists) {
        // The file a link points to is the page; the link stays.
        path = fs::canonical(path, ec);
        if (ec) return ec.message();
    }
    if (!path.has_filename()) return "names no file";
    const std::string directory = path.parent_path().string();
    const std::string name = path.filename().string();
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
        const std::string temporary =
            (directory.empty() ? fs::path(temporary_name(name, suffix))
                               : fs::path(directory) / temporary_name(name, suffix))
                .string();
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
        if (exists) {
            if (const int error = platform::copy_file_access(path.string(), temporary)) {
                std::remove(temporary.c_str());
                return std::string("cannot keep the page's permissions and group: ") +
                       std::strerror(error);
            }
        }
        if (std::rename(temporary.c_str(), path.string().c_str()) != 0) {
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

// One value of a figure's sketch and how many tasks it stands for.
struct Weighted {
    double value;
    long long count;
    bool operator<(const Weighted& o) const { return value < o.value; }
};

// The nearest-rank quantile of sorted weighted values.
double quantile(const std::vector<Weighted>& sorted, long long total, double q) {
    const long long rank = std::clamp<long long>(static_cast<long long>(std::ceil(q * total)), 1,
                                                 total);
    long long seen = 0;
    for (const Weighted& w : sorted)
        if ((seen += w.count) >= rank) return w.value;
    return sorted.back().value;
}

// One bucket of a figure's sketch, over all applications.
struct Bucket {
    double value, low, high;
    long long count;
};

// The range the bins cover: the values within eight robust standard deviations of the median,
// so that values far from the bulk, however many orders of magnitude away, are counted below or
// above the range instead of flattening it. The spread is the median absolute deviation; when
// more than half the values are equal it is 0, and the 75th, then the 90th percentile of the
// deviations (scaled alike) stands for it. When nine in ten values are equal, that value is the
// range. No minority of the values ever sets it. Each bucket counts where the value standing
// for it lies; the range's ends are the least and greatest values of the buckets inside it.
std::pair<double, double> bin_range(std::vector<Bucket> buckets) {
    std::sort(buckets.begin(), buckets.end(),
              [](const Bucket& a, const Bucket& b) { return a.value < b.value; });
    std::vector<Weighted> values;
    long long total = 0;
    for (const Bucket& b : buckets) values.push_back({b.value, b.count}), total += b.count;
    const double median = quantile(values, total, 0.5);
    std::vector<Weighted> deviations;
    for (const Weighted& w : values) deviations.push_back({std::fabs(w.value - median), w.count});
    std::sort(deviations.begin(), deviations.end());
    // The quantiles of |x - median| of a normal distribution, in standard deviations.
    double spread = 0;
    for (const auto& [q, sigmas] : {std::pair{0.5, 0.6745}, {0.75, 1.1503}, {0.9, 1.6449}}) {
        spread = quantile(deviations, total, q) / sigmas;
        if (spread > 0) break;
    }
    const double fence_low = median - 8 * spread, fence_high = median + 8 * spread;
    double low = INFINITY, high = -INFINITY;
    for (const Bucket& b : buckets) {
        if (b.value < fence_low || b.value > fence_high) continue;
        low = std::min(low, b.low), high = std::max(high, b.high);
    }
    if (low > high) return {median, median};
    return {low, high};
}

// A histogram per category over bins shared by all of them; values outside the range of the
// bulk are counted in one bin below and one above it. Both come from the figure's daily
// sketches: each bucket's tasks are counted where the value standing for them lies.
class Histogram {
  public:
    Histogram(std::string id, std::string title, std::string unit, std::string note = "") {
        chart_.id = std::move(id), chart_.title = std::move(title);
        chart_.x_title = std::move(unit), chart_.y_title = "tasks", chart_.note = std::move(note);
    }

    // A bucket of one category's sketch.
    void add(const std::string& category, long long bucket, long long count, double low,
             double high) {
        if (!std::isfinite(low) || !std::isfinite(high) || count <= 0) return;
        merge(counted_[{category, bucket}], count, low, high);
        merge(all_[bucket], count, low, high);
    }

    // Fixes the bins and counts every bucket into them, the datasets in the order given.
    Chart finish(const std::vector<std::string>& order) {
        if (all_.empty()) return chart_;
        std::vector<Bucket> buckets;
        for (auto& [bucket, b] : all_) {
            b.value = sketch_value(bucket, b.low, b.high);
            buckets.push_back(b);
        }
        const auto [low, high] = bin_range(std::move(buckets));
        // A range narrower than the precision the databases give numbers with is one value.
        const bool one_value = !(high - low > 1e-9 * std::max(std::fabs(low), std::fabs(high)));
        const int bins = one_value ? 1 : report_bins;
        const double width = one_value ? INFINITY : (high - low) / bins;
        std::map<std::string, size_t> index;
        for (const std::string& category : order) {
            index[category] = chart_.datasets.size();
            chart_.datasets.emplace_back(category, std::vector<double>(bins + 2, 0.0));
        }
        bool below = false, above = false;
        for (const auto& [where, c] : counted_) {
            const auto it = index.find(where.first);
            if (it == index.end()) continue;
            std::vector<double>& counts = chart_.datasets[it->second].second;
            const double value = sketch_value(where.second, c.low, c.high);
            if (value < low) {
                counts.front() += c.count, below = true;
            } else if (value > high) {
                counts.back() += c.count, above = true;
            } else {
                const int b = one_value ? 0 : static_cast<int>((value - low) / width);
                counts[1 + std::clamp(b, 0, bins - 1)] += c.count;
            }
        }
        if (below) chart_.labels.push_back("< " + short_number(low));
        if (one_value) chart_.labels.push_back(short_number(low));
        for (int b = 0; b < bins && !one_value; ++b) {
            const double from = low + b * width;
            chart_.labels.push_back(short_number(from) + " – " + short_number(from + width));
        }
        if (above) chart_.labels.push_back("> " + short_number(high));
        for (auto& [category, counts] : chart_.datasets) {
            if (!above) counts.pop_back();
            if (!below) counts.erase(counts.begin());
        }
        if (below || above)
            chart_.note += std::string(chart_.note.empty() ? "" : " ") +
                           "Values far from the bulk are counted in the first and last bars.";
        return chart_;
    }

  private:
    static void merge(Bucket& into, long long count, double low, double high) {
        if (into.count == 0) {
            into = {0, low, high, 0};
        } else {
            into.low = std::min(into.low, low), into.high = std::max(into.high, high);
        }
        into.count += count;
    }
    Chart chart_;
    std::map<std::pair<std::string, long long>, Bucket> counted_;  // by category and bucket
    std::map<long long, Bucket> all_;
};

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


// The days a report covers: [first, end), either open. A time within a day takes in that day.
struct Days {
    std::optional<long long> first, end;
};


Days days_of(const ReportOptions& options) {
    Days days;
    if (options.since) days.first = day_of(*options.since);
    if (options.until) days.end = day_of(*options.until + seconds_per_day - 1);
    return days;
}

// The condition on a summary table's `day` for the window, its parameters added.
std::string day_condition(const Days& days, std::vector<Value>& params, const char* column = "day") {
    std::string condition = "1 = 1";
    if (days.first) {
        params.push_back(std::to_string(*days.first));
        condition += std::string(" AND ") + column + " >= $" + std::to_string(params.size());
    }
    if (days.end) {
        params.push_back(std::to_string(*days.end));
        condition += std::string(" AND ") + column + " < $" + std::to_string(params.size());
    }
    return condition;
}

// The condition on a summary table's (period, day) for the window: the months wholly inside it
// from their month rows, the days at either end from their day rows.
std::string period_condition(const Days& days, std::vector<Value>& params) {
    if (!days.first && !days.end) return "period = 1";
    auto param = [&](long long value) {
        params.push_back(std::to_string(value));
        return "$" + std::to_string(params.size());
    };
    // The months [months_from, months_to) lie wholly in the window.
    std::optional<long long> months_from, months_to;
    if (days.first)
        months_from = month_of(*days.first) == *days.first ? *days.first
                                                            : next_month(month_of(*days.first));
    if (days.end) months_to = month_of(*days.end);
    if (months_from && months_to && *months_from >= *months_to) {
        std::string only_days = "(period = 0";
        if (days.first) only_days += " AND day >= " + param(*days.first);
        if (days.end) only_days += " AND day < " + param(*days.end);  // one placeholder a line
        return only_days + ")";
    }
    std::string condition = "((period = 1";
    if (months_from) condition += " AND day >= " + param(*months_from);
    if (months_to) condition += " AND day < " + param(*months_to);
    condition += ")";
    // Each placeholder is named before the next, so the parameters go in the order of the text.
    auto day_range = [&](long long from, long long to) {
        const std::string low = param(from);
        const std::string high = param(to);
        return " OR (period = 0 AND day >= " + low + " AND day < " + high + ")";
    };
    if (days.first && *days.first < *months_from) condition += day_range(*days.first, *months_from);
    if (days.end && *months_to < *days.end) condition += day_range(*months_to, *days.end);
    return condition + ")";
}

// The journals of the window, as a condition on the journals table `j`.
std::string journal_condition(const Days& days, std::vector<Value>& params) {
    std::string condition = "j.status = 'imported'";
    if (days.first) {
        params.push_back(std::to_string(*days.first * seconds_per_day));
        condition += " AND j.received_at >= $" + std::to_string(params.size());
    }
    if (days.end) {
        params.push_back(std::to_string(*days.end * seconds_per_day));
        condition += " AND j.received_at < $" + std::to_string(params.size());
    }
    return condition;
}

// How many of the ranked categories (most hosts first) are drawn on their own: at most `top`
// when there are more than top + 1, and never some of several met by as many hosts.
template <typename Count>
size_t shown_on_their_own(const std::vector<std::pair<std::string, Count>>& ranked, size_t top) {
    if (ranked.size() <= top + 1) return ranked.size();
    size_t cut = top;
    while (cut > 0 && ranked[cut - 1].second == ranked[cut].second) --cut;
    return cut;
}

long long whole(const Value& v) { return v ? std::atoll(v->c_str()) : 0; }

// The name of what journals held beyond their bounds.
constexpr const char* beyond_bounds_label = "beyond one journal's bounds";

std::string category_of(const Value& project, const Value& friendly, const Value& app) {
    return bounded_label(project.value_or("?") + ": " + friendly.value_or("?") + " (" +
                         app.value_or("?") + ")");
}

// The number of hosts of each key of a table of daily host sets (key, day, hosts) over the
// window's days, read a page at a time in the order of the table's key.
std::map<std::string, long long> hosts_by_key(Database& db, const std::string& table,
                                              const std::string& column, const Days& days) {
    std::map<std::string, long long> counts;
    std::optional<std::array<std::string, 3>> after;  // the last row's key, period and day
    std::string key;
    HostSet set;
    for (;;) {
        std::vector<Value> params;
        std::string condition = period_condition(days, params);
        if (after) {
            params.push_back(after->at(0));
            const std::string k = "$" + std::to_string(params.size());
            params.push_back(after->at(1));
            const std::string p = "$" + std::to_string(params.size());
            params.push_back(after->at(2));
            condition += " AND (" + column + ", period, day) > (" + k + ", " + p + ", $" +
                         std::to_string(params.size()) + ")";
        }
        const std::vector<Row> rows =
            db.query("SELECT " + column + ", period, day, hosts FROM " + table + " WHERE " +
                         condition + " ORDER BY " + column + ", period, day LIMIT 256",
                     params);
        for (const Row& r : rows) {
            if (r[0].value_or("") != key) {
                if (!key.empty()) counts[key] = set.count();
                key = r[0].value_or(""), set = HostSet();
            }
            set.merge(HostSet::parse(r[3].value_or("")));
        }
        if (rows.size() < 256) break;
        after = {rows.back()[0].value_or(""), rows.back()[1].value_or(""),
                 rows.back()[2].value_or("")};
    }
    if (!key.empty()) counts[key] = set.count();
    return counts;
}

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
    const std::vector<Row> latest = db.query(
        "SELECT min(day) FROM (SELECT DISTINCT day FROM summary_candidates WHERE " +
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

// Why a chart has nothing to draw, in words for the page.
std::string empty_reason(const std::string& id, const ReportSummary& s, bool window) {
    if (s.journals == 0)
        return window ? "No journal in the report's window." : "No journal imported yet.";
    if (id == "gpus") return "No GPU on these hosts.";
    if (s.tasks == 0) return "No task in these journals.";
    if (id == "elapsed" || id == "efficiency" || id == "margin")
        return "No task finished while it was watched: a task's final CPU and elapsed times are "
               "known once it leaves the client's active list with its upload done.";
    if (id == "upload")
        return "No finished task's output files were measured before the client removed them.";
    if (id == "working_set" || id == "slot")
        return "No task was seen executing in a cycle, so none was read.";
    if (id == "readings")
        return "No finished task has readings: a task is read only in the cycles in which it "
               "executes.";
    if (id == "download") return "No task's input files were measured.";
    if (id == "runs") return "No task was seen executing.";
    return "No data in these journals.";
}

}  // namespace

ReportContent report_content(Database& db, const ReportOptions& options) {
    ReportContent content;
    const Days days = days_of(options);
    std::vector<Value> params;
    const std::string window = period_condition(days, params);

    // Each task is the claim of the one journal it is in: a journal never adds to, or takes
    // the place of, what another journal says, whatever host and task names it claims.
    const Row totals = db.query(
        "SELECT sum(journals), sum(tasks), sum(readings), sum(over_bounds), sum(untimed), "
        "sum(claimed), sum(mismatched) FROM summary_days WHERE " + window,
        params).at(0);
    ReportSummary& summary = content.summary;
    summary.journals = whole(totals[0]);
    summary.tasks = whole(totals[1]);
    summary.readings = whole(totals[2]);
    summary.over_bounds = whole(totals[3]);
    summary.untimed = whole(totals[4]);
    summary.claimed = whole(totals[5]);
    summary.mismatched = whole(totals[6]);
    // The hosts of the window, and of each application, from the days' host sets.
    HostSet hosts;
    for (const Row& r : db.query("SELECT hosts FROM summary_days WHERE " + window, params))
        hosts.merge(HostSet::parse(r[0].value_or("")));
    summary.hosts = hosts.count();
    const std::map<std::string, long long> application_hosts =
        hosts_by_key(db, "summary_application_days", "app", days);
    summary.applications = static_cast<long long>(application_hosts.size());

    // The applications met by the most hosts are drawn each on its own, the others together.
    // One journal is one host, so no single journal brings its applications forward by
    // writing many tasks; and where applications met by as many hosts fall on both sides of
    // the cut, they all go together, so that no name is preferred for how it sorts.
    std::vector<std::pair<std::string, long long>> ranked(application_hosts.begin(),
                                                          application_hosts.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (ranked.size() > report_top_applications + 2) ranked.resize(report_top_applications + 2);
    std::map<std::string, std::string> label_of_key;
    for (const auto& [key, count] : ranked) {
        const std::vector<Row> texts = db.query(
            "SELECT project, user_friendly_name, app, key FROM summary_applications WHERE id = $1",
            {key});
        label_of_key[key] = texts.empty() ? "?"
                            : texts[0][3] == Value(other_application_key)
                                ? std::string(beyond_bounds_label)
                                : category_of(texts[0][0], texts[0][1], texts[0][2]);
    }
    const size_t shown = shown_on_their_own(ranked, report_top_applications);
    // Drawn in the order of their hosts, then of their names.
    std::stable_sort(ranked.begin(), ranked.begin() + static_cast<long>(shown),
                     [&](const auto& a, const auto& b) {
                         return a.second != b.second ? a.second > b.second
                                                     : label_of_key[a.first] < label_of_key[b.first];
                     });
    std::map<std::string, std::string> shown_as;  // by key; the rest are the others
    std::vector<std::string> order;
    for (size_t i = 0; i < shown; ++i) {
        shown_as[ranked[i].first] = label_of_key[ranked[i].first];
        order.push_back(label_of_key[ranked[i].first]);
    }
    const std::string other =
        summary.applications > static_cast<long long>(shown)
            ? "other applications (" +
                  std::to_string(summary.applications - static_cast<long long>(shown)) + ")"
            : "";
    if (!other.empty()) order.push_back(other);
    const std::string grouping =
        other.empty() ? ""
                      : "Applications are drawn on their own when met by the most hosts (at "
                        "most " + std::to_string(report_top_applications) +
                            "); the others together.";

    std::vector<Histogram> figures;
    figures.emplace_back("elapsed", "Elapsed time of finished tasks", "hours", grouping);
    figures.emplace_back("efficiency", "CPU efficiency (CPU time / elapsed time)",
                         "CPU / elapsed", grouping);
    figures.emplace_back("working_set", "Peak working set", "MiB", grouping);
    figures.emplace_back("slot", "Peak slot disk space", "MiB", grouping);
    figures.emplace_back("download", "Download volume (input files)", "MiB", grouping);
    figures.emplace_back("upload", "Upload volume (output files)", "MiB", grouping);
    figures.emplace_back("margin", "Deadline margin (deadline − finish)", "hours",
                         "Finish is the start of the cycle in which the task was first missing "
                         "from the client's active list. " + grouping);
    figures.emplace_back("runs", "Run counts weighted by processor oversubscription",
                         "weighted cycles",
                         "Each journal's tasks are its own: a task named in several journals "
                         "counts once in each. " + grouping);
    std::vector<Chart>& charts = content.charts;
    // Each figure's sketch over the window's days, by application.
    // Grouped in the order of the table's key, which the database reads without sorting.
    for (size_t f = 0; f < figures.size(); ++f) {
        std::vector<Value> p = params;
        p.push_back(std::to_string(f));
        for (const Row& r : db.query(
                 "SELECT app, bucket, sum(count), min(low), max(high) FROM summary_bins WHERE " +
                     window + " AND figure = $" + std::to_string(p.size()) +
                     " GROUP BY period, app, bucket",
                 p)) {
            const auto it = shown_as.find(r[0].value_or(""));
            figures[f].add(it == shown_as.end() ? other : it->second, whole(r[1]), whole(r[2]),
                           number(r[3]), number(r[4]));
        }
        charts.push_back(figures[f].finish(order));
    }

    // GPU names by the number of hosts that have them; the rarest together in one bar.
    Chart gpus;
    gpus.id = "gpus", gpus.title = "GPU inventory across hosts", gpus.x_title = "hosts";
    gpus.horizontal = true;
    const std::map<std::string, long long> gpu_hosts = hosts_by_key(db, "summary_gpu_days", "key", days);
    summary.gpu_names = static_cast<long long>(gpu_hosts.size());
    double all_gpu_hosts = 0;
    std::vector<std::pair<std::string, long long>> by_hosts(gpu_hosts.begin(), gpu_hosts.end());
    for (const auto& [key, count] : by_hosts) all_gpu_hosts += static_cast<double>(count);
    std::stable_sort(by_hosts.begin(), by_hosts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (by_hosts.size() > report_top_gpu_names + 2) by_hosts.resize(report_top_gpu_names + 2);
    std::vector<std::pair<std::string, double>> names;
    for (const auto& [key, count] : by_hosts) {
        const std::vector<Row> texts =
            db.query("SELECT vendor, name FROM summary_gpus WHERE key = $1", {key});
        names.emplace_back(texts.empty() ? "?"
                           : key == other_gpu_key
                               ? std::string(beyond_bounds_label)
                               : texts[0][0].value_or("") + " " + texts[0][1].value_or(""),
                           static_cast<double>(count));
    }
    const size_t shown_gpus = shown_on_their_own(names, report_top_gpu_names);
    std::stable_sort(names.begin(), names.begin() + static_cast<long>(shown_gpus),
                     [](const auto& a, const auto& b) {
                         return a.second != b.second ? a.second > b.second : a.first < b.first;
                     });
    std::vector<double> gpu_counts;
    double shown_hosts = 0;
    for (size_t i = 0; i < shown_gpus; ++i) {
        gpus.labels.push_back(bounded_label(names[i].first));
        gpu_counts.push_back(names[i].second);
        shown_hosts += names[i].second;
    }
    if (summary.gpu_names > static_cast<long long>(shown_gpus)) {
        gpus.labels.push_back("other GPUs (" +
                              std::to_string(summary.gpu_names -
                                             static_cast<long long>(shown_gpus)) +
                              " names)");
        gpu_counts.push_back(all_gpu_hosts - shown_hosts);
        gpus.note = "GPU names are drawn on their own when met on the most hosts (at most " +
                    std::to_string(report_top_gpu_names) +
                    "); the others together, a host counted once per name.";
    }
    gpus.datasets.emplace_back("hosts", gpu_counts);
    charts.push_back(gpus);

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
            "t.journal_id = j.id WHERE " + journals_of_window + " AND t.name = $" +
                std::to_string(p.size()) + " ORDER BY t.journal_id LIMIT 1",
            p);
        if (!rows.empty())
            chosen = Candidate{whole(rows[0][0]), whole(rows[0][1]), rows[0][2].value_or("")};
    } else {
        chosen = median_task(db, days);
    }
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
            readings.note = "Each host puts forward its finished task with the median number of "
                            "readings; this is the median of those (" +
                            std::to_string(chosen->readings) + " readings). " + readings.note;
    } else if (!options.task.empty()) {
        readings.note = "No readings of task " + bounded_label(options.task) + " in the report.";
    }
    charts.push_back(readings);
    const bool windowed = options.since || options.until;
    for (Chart& chart : charts)
        if (!chart.has_data()) chart.empty_reason = empty_reason(chart.id, summary, windowed);

    // The journals refused in the window, by the time of their refusal, with their reasons.
    std::vector<Value> refusal_params;
    std::string refusal_window = "status = 'refused'";
    if (options.since) {
        refusal_params.push_back(std::to_string(*options.since));
        refusal_window += " AND imported_at >= $" + std::to_string(refusal_params.size());
    }
    if (options.until) {
        refusal_params.push_back(std::to_string(*options.until));
        refusal_window += " AND imported_at < $" + std::to_string(refusal_params.size());
    }
    summary.refused = whole(
        db.query("SELECT count(*) FROM journals WHERE " + refusal_window, refusal_params).at(0)[0]);
    for (const Row& r : db.query("SELECT reason, count(*) FROM journals WHERE " + refusal_window +
                                     " GROUP BY reason ORDER BY count(*) DESC, reason LIMIT " +
                                     std::to_string(report_refusal_reasons),
                                 refusal_params))
        content.refusals.emplace_back(bounded_label(r[0].value_or("?")), whole(r[1]));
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
    auto date = [](long long day) {
        const CivilDate d = civil_date(day);
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", d.year, d.month, d.day);
        return std::string(buffer);
    };
    if (options.since || options.until) {
        // The summaries are kept by day: the window takes in the whole days of its bounds.
        const Days days = days_of(options);
        html += "<p>Journals received ";
        if (days.first) html += "from " + date(*days.first) + " ";
        if (days.end) html += "to before " + date(*days.end) + " ";
        html += "(whole UTC days).</p>\n";
    }
    const ReportSummary& s = content.summary;
    html += "<table>\n";
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, long long>>{{"journals", s.journals},
                                                        {"hosts", s.hosts},
                                                        {"tasks", s.tasks},
                                                        {"applications", s.applications},
                                                        {"GPU names", s.gpu_names},
                                                        {"readings", s.readings},
                                                        {"refused journals", s.refused}}) {
        html += "<tr><th>" + std::string(name) + "</th><td>" + std::to_string(value) +
                "</td></tr>\n";
    }
    html += "</table>\n";
    if (s.over_bounds > 0)
        html += "<p class=\"note\">" + std::to_string(s.over_bounds) +
                " journals held more applications, tasks of an application or GPU names than one "
                "journal adds (" +
                std::to_string(journal_applications_bound) + ", " +
                std::to_string(journal_tasks_per_application_bound) + " and " +
                std::to_string(journal_gpu_names_bound) +
                "): each one's excess is counted as one entry of \"" + beyond_bounds_label +
                "\".</p>\n";
    if (s.untimed > 0)
        html += "<p class=\"note\">" + std::to_string(s.untimed) +
                " journals have no timed record (their hosts ran no task while watched): they "
                "count on the day they were imported.</p>\n";
    // Whose word a host is: BOINC's, from the project's database, or the journal's own.
    if (s.mismatched > 0)
        html += "<p class=\"claims\">" + std::to_string(s.mismatched) +
                " journals claimed another host than the one BOINC received them from; each is "
                "counted under BOINC's host.</p>\n";
    if (s.claimed > 0)
        html += "<p class=\"claims\">" + std::to_string(s.claimed) +
                " journals were imported without BOINC's database: their hosts are claimed, as "
                "each journal says.</p>\n";
    if (s.refused > 0) {
        html += "<h2>Refused journals</h2>\n<p class=\"note\">Journals refused";
        html += options.since || options.until ? " in the window, by the time of the refusal"
                                               : "";
        html += ", by reason";
        if (content.refusals.size() == report_refusal_reasons)
            html += " (the " + std::to_string(report_refusal_reasons) + " most frequent)";
        html += ".</p>\n<table class=\"refusals\">\n";
        for (const auto& [reason, count] : content.refusals)
            html += "<tr><td>" + std::to_string(count) + "</td><th style=\"text-align:left\">" +
                    html_escaped(reason) + "</th></tr>\n";
        html += "</table>\n";
    }
    std::string data = "[";
    bool first = true;
    for (const Chart& chart : content.charts) {
        html += "<h2>" + html_escaped(chart.title) + "</h2>\n";
        if (!chart.note.empty()) html += "<p class=\"note\">" + html_escaped(chart.note) + "</p>\n";
        if (!chart.has_data()) {
            html += "<p class=\"empty\">" +
                    html_escaped(chart.empty_reason.empty() ? "No data in the imported journals."
                                                            : chart.empty_reason) +
                    "</p>\n";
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
    if (const std::string problem = database_url_problem(url); !problem.empty()) {
        std::fprintf(stderr, "sondrel-journal: %s\n", problem.c_str());
        return 2;
    }
    if (!is_postgres_url(url) && !std::filesystem::exists(url)) {
        std::fprintf(stderr, "sondrel-journal: no database %s: import journals first\n",
                     journals::quoted(url).c_str());
        return 2;
    }
    try {
        std::unique_ptr<Database> db = open_database_to_read(url);
        // A database of another layout is moved to this one, as every command does, where it
        // can be written.
        if (const long long version = layout_version(*db); version != schema_version) {
            try {
                db = open_database(url);
                create_schema(*db);
            } catch (const DatabaseError& e) {
                if (version > schema_version || version == 0) throw;
                std::fprintf(stderr,
                             "sondrel-journal: the database's tables are of an older layout "
                             "(%lld) than this program's (%lld), and it cannot be moved here: "
                             "%s\nRun this report once where the database can be written (or "
                             "import a journal into it): that moves it to this layout.\n",
                             version, schema_version, e.what());
                return 2;
            }
        }
        // The report reads each page of tasks once: SQLite's cache, sized for the import's
        // writes, would only grow with the database here.
        if (!db->is_postgres()) db->execute("PRAGMA cache_size=-8192");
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
