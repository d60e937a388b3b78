#include "journal/report.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "journal/import.h"
#include "journal/schema.h"
#include "journal/summaries.h"
#include "platform/platform.h"
#include "record/check.h"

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
  const duration = s => { const a = Math.abs(s), f = (v, u) => (s < 0 ? '-' : '') + +v.toPrecision(2) + ' ' + u;
    return a < 60 ? f(a, 's') : a < 3600 ? f(a / 60, 'min') : a < 172800 ? f(a / 3600, 'h') : f(a / 86400, 'd'); };
  const select = document.getElementById('application');
  const drawn = [];
  const dataOf = (c, v) => ({labels: v.labels.length ? v.labels : c.labels, datasets: v.datasets.map((d, i) => Object.assign({}, d, {
    data: c.xs.length ? d.data.map((y, j) => ({x: c.xs[j], y})) : d.data,
    backgroundColor: palette[i % palette.length] + (c.type === 'line' ? '' : 'cc'),
    borderColor: palette[i % palette.length], borderWidth: 1, pointRadius: c.type === 'line' && (v.labels.length || c.labels.length) > 60 ? 1 : 3, spanGaps: true}))});
  // What a chart shows, recorded on its canvas for a test to read.
  const measure = (canvas, chart, v) => {
    let points = 0;
    for (const d of chart.data.datasets) points += d.data.filter(p => p !== null && p !== 0 && !(p && p.y === null)).length;
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let painted = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) painted++;
    canvas.dataset.points = points;
    canvas.dataset.painted = painted;
    canvas.dataset.view = v.view;
  };
  const show = (c, chart, v) => {
    chart.data = dataOf(c, v);
    chart.update();
    document.getElementById(c.id + '-note').textContent = v.note;
    document.getElementById(c.id + '-empty').textContent = v.empty;
    measure(chart.canvas, chart, v);
  };
  for (const c of JSON.parse(document.getElementById('charts').textContent)) {
    const canvas = document.getElementById(c.id);
    const v = c.views[0];
    const scales = {x: {title: {display: true, text: c.x}}, y: {title: {display: true, text: c.y}, beginAtZero: true}};
    if (c.integer) scales[c.horizontal ? 'x' : 'y'].ticks = {precision: 0};
    if (c.xs.length) scales.x = Object.assign(scales.x, {type: 'linear', ticks: {callback: duration}});
    const chart = new Chart(canvas, {type: c.type, data: dataOf(c, v),
      options: {animation: false, responsive: false, indexAxis: c.horizontal ? 'y' : 'x', scales,
                plugins: {legend: {display: v.datasets.length > 1}}}});
    measure(canvas, chart, v);
    if (c.views.length > 1) drawn.push([c, chart]);
  }
  const choose = () => {
    for (const [c, chart] of drawn) show(c, chart, c.views.find(v => v.view === select.value) || c.views[0]);
  };
  if (select) select.addEventListener('change', choose);
  // A link to the page may name the application its charts open on: report.html#NAME.
  const asked = decodeURIComponent(location.hash.slice(1));
  if (select && asked && Array.from(select.options).some(o => o.value === asked)) {
    select.value = asked;
    choose();
  }
  const table = document.getElementById('applications');
  if (table) table.querySelectorAll('th').forEach((th, column) => th.addEventListener('click', () => {
    const body = table.tBodies[0], rows = Array.from(body.rows).slice(1);
    const up = th.dataset.order !== 'up';
    table.querySelectorAll('th').forEach(h => delete h.dataset.order);
    th.dataset.order = up ? 'up' : 'down';
    const key = r => { const v = r.cells[column].dataset.v; return v === undefined ? r.cells[column].textContent : v === '' ? -Infinity : +v; };
    rows.sort((a, b) => { const x = key(a), y = key(b); return (x < y ? -1 : x > y ? 1 : 0) * (up ? 1 : -1); });
    for (const r of rows) body.appendChild(r);
  }));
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
        const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
        const int write_errno = errno;
        if (std::fclose(file) != 0 || !written) return std::strerror(written ? errno : write_errno);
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
        const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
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
    const long long rank =
        std::clamp<long long>(static_cast<long long>(std::ceil(q * total)), 1, total);
    long long seen = 0;
    for (const Weighted& w : sorted)
        if ((seen += w.count) >= rank) return w.value;
    return sorted.back().value;
}

// One bucket of a figure's sketch: its tasks, their least and greatest value.
struct Bucket {
    double low = INFINITY, high = -INFINITY;
    long long count = 0;
    void add(long long n, double least, double greatest) {
        low = std::min(low, least), high = std::max(high, greatest), count += n;
    }
};

// A figure's sketch, by bucket number: the numbers order the buckets as their values.
using Sketch = std::map<long long, Bucket>;

// The value standing for each bucket, in order, and how many tasks in all.
std::vector<Weighted> values_of(const Sketch& sketch, long long& total) {
    std::vector<Weighted> values;
    total = 0;
    for (const auto& [bucket, b] : sketch) {
        values.push_back({sketch_value(bucket, b.low, b.high), b.count});
        total += b.count;
    }
    return values;
}

double sketch_quantile(const Sketch& sketch, double q) {
    long long total = 0;
    const std::vector<Weighted> values = values_of(sketch, total);
    return total ? quantile(values, total, q) : NAN;
}

// The buckets a histogram's bins cover, by the values standing for them: [low, high].
// The bulk's range is the values within eight robust standard deviations of the median, so
// that values far from it, however many orders of magnitude away, are counted below or above
// the range instead of flattening it. The spread is the median absolute deviation; when more
// than half the values are equal it is 0, and the 75th, then the 90th percentile of the
// deviations (scaled alike) stands for it. A side on which that would leave more than a few
// percent of the values (and more than one) out is a tail, not outliers: it ends at the 1st or
// 99th percentile.
std::pair<double, double> bin_range(const Sketch& sketch) {
    long long total = 0;
    const std::vector<Weighted> values = values_of(sketch, total);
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
    double low = median - 8 * spread, high = median + 8 * spread;
    long long under = 0, over = 0;
    for (const Weighted& w : values) {
        if (w.value < low) under += w.count;
        if (w.value > high) over += w.count;
    }
    // One value alone never stretches the range, however few the others.
    const double most_left_out = std::max(1.0, report_overflow_share * static_cast<double>(total));
    if (static_cast<double>(under) > most_left_out) low = quantile(values, total, 0.01);
    if (static_cast<double>(over) > most_left_out) high = quantile(values, total, 0.99);
    return {low, high};
}

// How a figure is read: its stored unit and whether its values are whole numbers.
enum class Unit { hours, ratio, mebibytes, count };

Unit unit_of(Figure figure) {
    switch (figure) {
        case Figure::elapsed:
        case Figure::margin:
            return Unit::hours;
        case Figure::efficiency:
            return Unit::ratio;
        case Figure::runs:
            return Unit::count;
        default:
            return Unit::mebibytes;
    }
}

// A number with `digits` significant digits, in fixed notation, without trailing zeros.
std::string significant(double value, int digits) {
    if (value == 0 || !std::isfinite(value)) return value == 0 ? "0" : "?";
    // Rounded to 12 digits first: a value both databases give within their precision reads the
    // same, even at a half.
    char exact[32];
    std::snprintf(exact, sizeof exact, "%.12g", value);
    value = std::strtod(exact, nullptr);
    const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    const int decimals = std::clamp(digits - 1 - magnitude, 0, 12);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    // "1.50" reads as "1.5", "2.0" as "2".
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

std::string readable_duration(double seconds, int digits) {
    const double a = std::fabs(seconds);
    const char* sign = seconds < 0 ? "-" : "";
    if (a < 60) return sign + significant(a, digits) + " s";
    if (a < 3600) return sign + significant(a / 60, digits) + " min";
    if (a < 48 * 3600) return sign + significant(a / 3600, digits) + " h";
    return sign + significant(a / 86400, digits) + " d";
}

std::string readable_bytes(double bytes, int digits) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double a = std::fabs(bytes);
    size_t u = 0;
    while (a >= 1024 && u + 1 < std::size(units)) a /= 1024, ++u;
    return (bytes < 0 ? "-" : "") + significant(a, digits) + " " + units[u];
}

// A figure's value (in its stored unit) in the unit people read it in.
std::string readable(Unit unit, double value, int digits = 2) {
    if (!std::isfinite(value)) return "";
    switch (unit) {
        case Unit::hours:
            return readable_duration(value * 3600, digits);
        case Unit::ratio:
            return significant(value * 100, digits) + " %";
        case Unit::mebibytes:
            return readable_bytes(value * 1024 * 1024, digits);
        case Unit::count:
            break;
    }
    return significant(
        value, std::max(digits, 1 + static_cast<int>(std::log10(std::max(1.0, std::fabs(value))))));
}

// The bound between the sketch's buckets nearest a value: a bin edge there cuts no bucket, so
// every task of a bucket is in the bin of its exact value.
double bucket_bound_near(double value) {
    if (value == 0 || !std::isfinite(value)) return value;
    const double bound =
        std::pow(sketch_growth, std::round(std::log(std::fabs(value)) / std::log(sketch_growth)));
    return value > 0 ? bound : -bound;
}

// Labels for edges with as few significant digits as keep consecutive edges apart.
std::vector<std::string> edge_labels(Unit unit, const std::vector<double>& edges) {
    std::vector<std::string> labels;
    for (int digits = 2; digits <= 6; ++digits) {
        labels.clear();
        for (double e : edges) labels.push_back(readable(unit, e, digits));
        bool apart = true;
        for (size_t i = 1; i < labels.size(); ++i) apart = apart && labels[i] != labels[i - 1];
        if (apart) break;
    }
    return labels;
}

// One application's histogram of a figure. The bins' edges are bounds of the sketch's
// buckets, so each bar counts its tasks exactly; whole numbers have bins of whole numbers.
// Values outside the range are counted in a bar below and one above it, and the note says how
// many.
Chart histogram(const Chart& frame, const std::string& view, Figure figure, const Sketch& sketch) {
    Chart chart = frame;
    chart.view = view;
    if (sketch.empty()) return chart;
    const Unit unit = unit_of(figure);
    const auto [range_low, range_high] = bin_range(sketch);
    // The range's ends are the least and greatest values of the buckets within it.
    double low = INFINITY, high = -INFINITY;
    for (const auto& [bucket, b] : sketch) {
        const double v = sketch_value(bucket, b.low, b.high);
        if (v >= range_low && v <= range_high)
            low = std::min(low, b.low), high = std::max(high, b.high);
    }
    if (low > high) low = high = range_low;
    std::vector<double>& edges = chart.edges;
    const bool integer = unit == Unit::count;
    std::vector<std::string> bin_labels;
    if (integer) {
        const double first = std::round(low), last = std::round(high);
        const double width = std::max(1.0, std::ceil((last - first + 1) / report_bins));
        for (double e = first; e <= last; e += width) edges.push_back(e);
        edges.push_back(last + 1);  // the last bin may be narrower
        for (size_t i = 0; i + 1 < edges.size(); ++i)
            bin_labels.push_back(edges[i + 1] - 1 == edges[i]
                                     ? readable(unit, edges[i])
                                     : readable(unit, edges[i]) + "–" +
                                           readable(unit, edges[i + 1] - 1));
    } else if (!(high - low > 1e-9 * std::max(std::fabs(low), std::fabs(high)))) {
        // A range narrower than the precision the databases give numbers with is one value.
        edges = {low, high};
        bin_labels.push_back(readable(unit, low, 3));
    } else {
        edges.push_back(low);
        for (int b = 1; b < report_bins; ++b) {
            const double edge = bucket_bound_near(low + b * (high - low) / report_bins);
            if (edge > edges.back() && edge < high) edges.push_back(edge);
        }
        edges.push_back(high);
        const std::vector<std::string> texts = edge_labels(unit, edges);
        for (size_t i = 0; i + 1 < texts.size(); ++i)
            bin_labels.push_back(texts[i] + " – " + texts[i + 1]);
    }
    const size_t bins = bin_labels.size();
    std::vector<double> counts(bins + 2, 0.0);
    long long total = 0;
    for (const auto& [bucket, b] : sketch) {
        const double v = sketch_value(bucket, b.low, b.high);
        total += b.count;
        size_t at;
        if (v < range_low) {
            at = 0, chart.below += b.count;
        } else if (v > range_high) {
            at = bins + 1, chart.above += b.count;
        } else if (integer) {
            at = 1 + std::min<size_t>(
                         bins - 1, static_cast<size_t>(std::max(
                                       0.0, (std::round(v) - edges[0]) / (edges[1] - edges[0]))));
        } else {
            // Interior edges below the value: the bin (edges[i], edges[i + 1]].
            at = 1 + static_cast<size_t>(std::lower_bound(edges.begin() + 1, edges.end() - 1, v) -
                                         (edges.begin() + 1));
        }
        counts[at] += static_cast<double>(b.count);
    }
    if (chart.below) chart.labels.push_back("< " + readable(unit, low, 3));
    chart.labels.insert(chart.labels.end(), bin_labels.begin(), bin_labels.end());
    if (chart.above) chart.labels.push_back("> " + readable(unit, high, 3));
    if (!chart.above) counts.pop_back();
    if (!chart.below) counts.erase(counts.begin());
    chart.datasets = {{"tasks", counts}};
    if (chart.below || chart.above) {
        auto share = [&](long long n) {
            return std::to_string(n) + " task" + (n == 1 ? "" : "s") + " (" +
                   significant(100.0 * static_cast<double>(n) / static_cast<double>(total), 2) +
                   " %)";
        };
        std::string outside = "Values far from the bulk are counted in the first and last bars: ";
        if (chart.below) outside += share(chart.below) + " below " + readable(unit, low, 3);
        if (chart.below && chart.above) outside += ", ";
        if (chart.above) outside += share(chart.above) + " above " + readable(unit, high, 3);
        chart.note += (chart.note.empty() ? "" : " ") + outside + ".";
    }
    return chart;
}

// The charts of the page as Chart.js draws them: one entry per id, with its views.
std::string charts_json(const std::vector<Chart>& charts) {
    std::string out = "[";
    for (size_t i = 0; i < charts.size();) {
        const Chart& chart = charts[i];
        size_t end = i + 1;
        while (end < charts.size() && charts[end].id == chart.id) ++end;
        if (!chart.has_data()) {
            i = end;
            continue;
        }
        if (out.size() > 1) out += ',';
        out += "{\"id\":" + json_string(chart.id) + ",\"type\":" + json_string(chart.type) +
               ",\"horizontal\":" + (chart.horizontal ? "true" : "false") +
               ",\"integer\":" + (chart.integer_axis ? "true" : "false") +
               ",\"x\":" + json_string(chart.x_title) + ",\"y\":" + json_string(chart.y_title) +
               ",\"xs\":[";
        for (size_t j = 0; j < chart.xs.size(); ++j) {
            if (j) out += ',';
            out += json_number(chart.xs[j]);
        }
        // Views that share the first one's labels (the days of the trends) leave them out.
        out += "],\"labels\":[";
        for (size_t j = 0; j < chart.labels.size(); ++j) {
            if (j) out += ',';
            out += json_string(chart.labels[j]);
        }
        out += "],\"views\":[";
        for (size_t v = i; v < end; ++v) {
            const Chart& view = charts[v];
            out += std::string(v > i ? "," : "") + "{\"view\":" + json_string(view.view) +
                   ",\"note\":" + json_string(view.note) +
                   ",\"empty\":" + json_string(view.has_data() ? "" : view.empty_reason) +
                   ",\"labels\":[";
            if (view.labels != chart.labels)
                for (size_t j = 0; j < view.labels.size(); ++j) {
                    if (j) out += ',';
                    out += json_string(view.labels[j]);
                }
            out += "],\"datasets\":[";
            for (size_t d = 0; d < view.datasets.size(); ++d) {
                out += std::string(d ? "," : "") +
                       "{\"label\":" + json_string(view.datasets[d].first) + ",\"data\":[";
                const auto& values = view.datasets[d].second;
                for (size_t j = 0; j < values.size(); ++j) {
                    if (j) out += ',';
                    out += json_number(values[j]);
                }
                out += "]}";
            }
            out += "]}";
        }
        out += "]}";
        i = end;
    }
    return out + "]";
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
std::string day_condition(const Days& days, std::vector<Value>& params,
                          const char* column = "day") {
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
        months_from =
            month_of(*days.first) == *days.first ? *days.first : next_month(month_of(*days.first));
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
// window's days, read a page at a time in the order of the table's key. With `others`, the
// sets of the keys not `apart` are merged into it instead.
std::map<std::string, long long> hosts_by_key(Database& db, const std::string& table,
                                              const std::string& column, const Days& days,
                                              const std::set<std::string>* apart = nullptr,
                                              HostSet* others = nullptr) {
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
            if (others) {
                if (!apart->count(r[0].value_or("")))
                    others->merge(HostSet::parse(r[3].value_or("")));
                continue;
            }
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

// Why a chart has nothing to draw, in words for the page.
std::string empty_reason(const std::string& id, const ReportSummary& s, bool window) {
    if (s.journals == 0)
        return window ? "No journal in the report's window." : "No journal imported yet.";
    if (id == "gpus") return "No GPU on these hosts.";
    if (s.tasks == 0) return "No task in these journals.";
    if (id == "elapsed" || id == "efficiency" || id == "margin" || id == "trend_efficiency" ||
        id == "trend_elapsed")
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

// The label of a day counted from 1970-01-01.
std::string date_text(long long day) {
    const CivilDate d = civil_date(day);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", d.year, d.month, d.day);
    return buffer;
}

std::string time_text(long long seconds) {
    const long long in_day = seconds - day_of(seconds) * seconds_per_day;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, " %02lld:%02lld UTC", in_day / 3600, in_day / 60 % 60);
    return date_text(day_of(seconds)) + buffer;
}

// A row of the application table from the sketches of its tasks.
ApplicationRow application_row(const std::string& name, long long hosts,
                               const std::array<Sketch, figure_count>& s) {
    ApplicationRow row;
    row.name = name, row.hosts = hosts;
    auto of = [&](Figure f) -> const Sketch& { return s[static_cast<size_t>(f)]; };
    for (const auto& [bucket, b] : of(Figure::elapsed)) row.finished += b.count;
    for (const auto& [bucket, b] : of(Figure::margin))
        if (bucket < 0) row.missed += b.count;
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
    for (const auto& [bucket, b] : of(Figure::runs)) {
        runs += sketch_value(bucket, b.low, b.high) * static_cast<double>(b.count);
        counted += b.count;
    }
    if (counted) row.runs_mean = runs / static_cast<double>(counted);
    return row;
}

// The figures per day over the window's latest days, by view: journals (of all applications:
// the summaries count journals by day only), hosts, tasks finished, median efficiency and
// median elapsed time.
void add_trends(Database& db, const ReportSummary& summary, const std::vector<std::string>& views,
                const std::map<std::string, size_t>& view_of_app, size_t other_view,
                std::vector<Chart>& charts) {
    Chart counts, efficiency, elapsed;
    counts.id = "trend_counts", counts.title = "Journals, hosts and finished tasks per day";
    counts.y_title = "per day", counts.integer_axis = true;
    efficiency.id = "trend_efficiency", efficiency.title = "Median CPU efficiency per day";
    efficiency.y_title = "median CPU time / elapsed time (%)";
    elapsed.id = "trend_elapsed", elapsed.title = "Median elapsed time of finished tasks per day";
    for (Chart* c : {&counts, &efficiency, &elapsed}) c->type = "line", c->x_title = "day (UTC)";
    if (!summary.last_day) {
        charts.insert(charts.end(), {counts, efficiency, elapsed});
        return;
    }
    const long long last = *summary.last_day;
    const long long first = std::max(last - report_trend_days + 1, *summary.first_day);
    const size_t n = static_cast<size_t>(last - first + 1);
    const std::string note =
        first > *summary.first_day
            ? "The window's latest " + std::to_string(report_trend_days) + " days."
            : "";
    std::vector<std::string> labels;
    for (long long d = first; d <= last; ++d) labels.push_back(date_text(d));
    const std::vector<Value> span = {std::to_string(first), std::to_string(last)};
    auto slot = [&](const Value& day) {
        return static_cast<size_t>(std::atoll(day->c_str()) - first);
    };
    auto view_of = [&](const Value& app) {
        const auto it = view_of_app.find(app.value_or(""));
        return it == view_of_app.end() ? other_view : it->second;
    };
    std::vector<double> journals(n, NAN);
    std::vector<std::vector<HostSet>> hosts(views.size(), std::vector<HostSet>(n));
    for (const Row& r : db.query("SELECT day, journals, hosts FROM summary_days WHERE period = 0 "
                                 "AND day >= $1 AND day <= $2",
                                 span)) {
        journals[slot(r[0])] = number(r[1]);
        hosts[0][slot(r[0])] = HostSet::parse(r[2].value_or(""));
    }
    for (const Row& r : db.query("SELECT app, day, hosts FROM summary_application_days WHERE "
                                 "period = 0 AND day >= $1 AND day <= $2",
                                 span))
        hosts[view_of(r[0])][slot(r[1])].merge(HostSet::parse(r[2].value_or("")));
    // The day sketches of two figures, by view and day.
    std::vector<std::vector<Sketch>> times(views.size(), std::vector<Sketch>(n)), ratios = times;
    for (auto [figure, into] :
         {std::pair{Figure::elapsed, &times}, {Figure::efficiency, &ratios}}) {
        std::vector<Value> p = span;
        p.push_back(std::to_string(static_cast<int>(figure)));
        for (const Row& r : db.query("SELECT app, day, bucket, count, low, high FROM summary_bins "
                                     "WHERE period = 0 AND day >= $1 AND day <= $2 AND figure = $3",
                                     p)) {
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
            if (h || done || (v == 0 && std::isfinite(journals[d]))) {
                host_counts[d] = static_cast<double>(h);
                finished[d] = static_cast<double>(done);
            }
            ratio[d] = sketch_quantile(ratios[v][d], 0.5) * 100;
            hours[d] = sketch_quantile(times[v][d], 0.5);
            if (std::isfinite(hours[d])) longest = std::max(longest, hours[d]);
        }
        // One unit for the view's medians, that of its longest.
        const auto [unit, per_hour] = longest < 1.0 / 60 ? std::pair{"s", 3600.0}
                                      : longest < 2      ? std::pair{"min", 60.0}
                                      : longest < 48     ? std::pair{"h", 1.0}
                                                         : std::pair{"d", 1.0 / 24};
        for (double& h : hours) h *= per_hour;
        for (Chart* c : {&counts, &efficiency, &elapsed})
            c->view = views[v], c->labels = labels, c->note = note;
        counts.datasets.clear();
        if (v == 0) counts.datasets.emplace_back("journals", journals);
        counts.datasets.emplace_back("hosts", host_counts);
        counts.datasets.emplace_back("tasks finished", finished);
        efficiency.datasets = {{"median CPU efficiency (%)", ratio}};
        elapsed.datasets = {{std::string("median elapsed time (") + unit + ")", hours}};
        elapsed.y_title = std::string("median elapsed time (") + unit + ")";
        charts.insert(charts.end(), {counts, efficiency, elapsed});
    }
    // Grouped by chart: the views of one chart follow each other.
    std::stable_partition(charts.end() - static_cast<long>(3 * views.size()), charts.end(),
                          [](const Chart& c) { return c.id == "trend_counts"; });
    std::stable_partition(charts.end() - static_cast<long>(2 * views.size()), charts.end(),
                          [](const Chart& c) { return c.id == "trend_efficiency"; });
}

}  // namespace

ReportContent report_content(Database& db, const ReportOptions& options) {
    ReportContent content;
    const Days days = days_of(options);
    std::vector<Value> params;
    const std::string window = period_condition(days, params);

    // Each task is the claim of the one journal it is in: a journal never adds to, or takes
    // the place of, what another journal says, whatever host and task names it claims.
    const Row totals =
        db.query("SELECT sum(journals), sum(tasks), sum(readings), sum(over_bounds), "
                 "sum(untimed), sum(claimed), sum(mismatched) FROM summary_days WHERE " + window,
                 params)
            .at(0);
    ReportSummary& summary = content.summary;
    summary.journals = whole(totals[0]);
    summary.tasks = whole(totals[1]);
    summary.readings = whole(totals[2]);
    summary.over_bounds = whole(totals[3]);
    summary.untimed = whole(totals[4]);
    summary.claimed = whole(totals[5]);
    summary.mismatched = whole(totals[6]);
    {
        std::vector<Value> p;
        const Row span = db.query(
                               "SELECT min(day), max(day) FROM summary_days WHERE period = 0 "
                               "AND journals > 0 AND " +
                                   day_condition(days, p),
                               p)
                             .at(0);
        if (span[0]) summary.first_day = whole(span[0]), summary.last_day = whole(span[1]);
    }
    // The hosts of the window, and of each application, from the days' host sets.
    HostSet hosts;
    for (const Row& r : db.query("SELECT hosts FROM summary_days WHERE " + window, params))
        hosts.merge(HostSet::parse(r[0].value_or("")));
    summary.hosts = hosts.count();
    const std::map<std::string, long long> application_hosts =
        hosts_by_key(db, "summary_application_days", "app", days);
    summary.applications = static_cast<long long>(application_hosts.size());

    // The applications met by the most hosts are shown each on its own, the others together.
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
    // Shown in the order of their hosts, then of their names.
    std::stable_sort(ranked.begin(), ranked.begin() + static_cast<long>(shown),
                     [&](const auto& a, const auto& b) {
                         return a.second != b.second
                                    ? a.second > b.second
                                    : label_of_key[a.first] < label_of_key[b.first];
                     });
    // The views: all applications, each shown on its own, the others together.
    std::vector<std::string> views = {"all applications"};
    std::map<std::string, size_t> view_of_app;  // by key; the rest are the others
    std::set<std::string> apart;
    for (size_t i = 0; i < shown; ++i) {
        view_of_app[ranked[i].first] = views.size();
        views.push_back(label_of_key[ranked[i].first]);
        apart.insert(ranked[i].first);
    }
    const long long others = summary.applications - static_cast<long long>(shown);
    if (others > 0) views.push_back("other applications (" + std::to_string(others) + ")");
    const size_t other_view = others > 0 ? views.size() - 1 : 0;
    const std::string grouping =
        others <= 0 ? ""
                    : "Applications are shown on their own when met by the most hosts (at "
                      "most " +
                          std::to_string(report_top_applications) + "); the others together.";

    // Each figure's sketch over the window's days, by view. Grouped in the order of the
    // table's key, which the database reads without sorting.
    std::vector<std::array<Sketch, figure_count>> sketches(views.size());
    for (size_t f = 0; f < figure_count; ++f) {
        std::vector<Value> p = params;
        p.push_back(std::to_string(f));
        for (const Row& r : db.query(
                 "SELECT app, bucket, sum(count), min(low), max(high) FROM summary_bins WHERE " +
                     window + " AND figure = $" + std::to_string(p.size()) +
                     " GROUP BY period, app, bucket",
                 p)) {
            const double low = number(r[3]), high = number(r[4]);
            const long long count = whole(r[2]);
            if (!std::isfinite(low) || !std::isfinite(high) || count <= 0) continue;
            const auto it = view_of_app.find(r[0].value_or(""));
            const size_t v = it == view_of_app.end() ? other_view : it->second;
            sketches[0][f][whole(r[1])].add(count, low, high);
            if (v != 0) sketches[v][f][whole(r[1])].add(count, low, high);
        }
    }

    // The table: all applications, each shown, the others with their hosts merged.
    for (size_t v = 0; v < views.size(); ++v) {
        long long view_hosts = summary.hosts;
        if (v != 0 && v != other_view) {
            for (const auto& [key, index] : view_of_app)
                if (index == v) view_hosts = application_hosts.at(key);
        } else if (v != 0) {
            HostSet merged;
            hosts_by_key(db, "summary_application_days", "app", days, &apart, &merged);
            view_hosts = merged.count();
        }
        content.applications.push_back(application_row(views[v], view_hosts, sketches[v]));
    }

    const struct {
        Figure figure;
        const char *id, *title, *note;
    } figures[] = {
        {Figure::elapsed, "elapsed", "Elapsed time of finished tasks", ""},
        {Figure::efficiency, "efficiency", "CPU efficiency (CPU time / elapsed time)", ""},
        {Figure::working_set, "working_set", "Peak working set", ""},
        {Figure::slot, "slot", "Peak slot disk space", ""},
        {Figure::download, "download", "Download volume (input files)", ""},
        {Figure::upload, "upload", "Upload volume (output files)", ""},
        {Figure::margin, "margin", "Deadline margin (deadline − finish)",
         "Finish is the start of the cycle in which the task was first missing from the "
         "client's active list."},
        {Figure::runs, "runs", "Run counts weighted by processor oversubscription",
         "Each journal's tasks are its own: a task named in several journals counts once in "
         "each."},
    };
    const char* x_titles[] = {"elapsed time",         "CPU efficiency", "peak working set",
                              "peak slot disk space", "input files",    "output files",
                              "deadline margin",      "weighted cycles"};
    std::vector<Chart>& charts = content.charts;
    add_trends(db, summary, views, view_of_app, other_view, charts);
    for (const auto& f : figures) {
        Chart frame;
        frame.id = f.id, frame.title = f.title, frame.y_title = "tasks";
        frame.x_title = x_titles[static_cast<size_t>(f.figure)], frame.integer_axis = true;
        frame.note = f.note;
        if (!grouping.empty()) frame.note += std::string(frame.note.empty() ? "" : " ") + grouping;
        for (size_t v = 0; v < views.size(); ++v)
            charts.push_back(
                histogram(frame, views[v], f.figure, sketches[v][static_cast<size_t>(f.figure)]));
    }

    // GPU names by the number of hosts that have them; the rarest together in one bar.
    Chart gpus;
    gpus.id = "gpus", gpus.title = "GPU inventory across hosts", gpus.x_title = "hosts";
    gpus.horizontal = true, gpus.integer_axis = true;
    const std::map<std::string, long long> gpu_hosts =
        hosts_by_key(db, "summary_gpu_days", "key", days);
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
        gpus.labels.push_back(
            "other GPUs (" +
            std::to_string(summary.gpu_names - static_cast<long long>(shown_gpus)) + " names)");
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
    charts.push_back(readings);
    const bool windowed = options.since || options.until;
    for (Chart& chart : charts)
        if (!chart.has_data() && chart.empty_reason.empty())
            chart.empty_reason = chart.view.empty() || chart.view == views[0]
                                     ? empty_reason(chart.id, summary, windowed)
                                     : "Nothing to draw for this application in the window.";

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
    return render_report(report_content(db, options), options);
}

namespace {

// The application table's columns: heading, CSV name, value, and how the page shows it.
struct Column {
    const char *heading, *csv;
    double (*value)(const ApplicationRow&);
    std::string (*text)(double);
};

std::string duration_cell(double s) { return std::isfinite(s) ? readable_duration(s, 3) : ""; }
std::string bytes_cell(double b) { return std::isfinite(b) ? readable_bytes(b, 3) : ""; }
std::string percent_cell(double r) { return readable(Unit::ratio, r, 3); }
std::string count_cell(double n) { return std::isfinite(n) ? std::to_string(std::llround(n)) : ""; }
std::string mean_cell(double n) { return std::isfinite(n) ? significant(n, 3) : ""; }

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
    if (!text.empty() && std::strchr("=+-@\t\r", text[0])) out += '\'';
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string application_csv(const ReportContent& content) {
    std::string out = "application";
    for (const Column& c : columns) out += std::string(",") + c.csv;
    out += "\r\n";
    for (const ApplicationRow& row : content.applications) {
        out += csv_text(row.name);
        for (const Column& c : columns) {
            const double v = c.value(row);
            out += ',';
            if (std::isfinite(v)) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.6g", v);
                out += buffer;
            }
        }
        out += "\r\n";
    }
    return out;
}

std::string render_report(const ReportContent& content, const ReportOptions& options) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Sondrel journals</title>\n<style>\n"
        "body{font-family:sans-serif;margin:2em;color:#222;max-width:1100px}"
        "h2{margin-top:2em;font-size:1.1em}.note{color:#666;font-size:.9em}"
        "table{border-collapse:collapse}td,th{padding:.2em .8em;text-align:right;"
        "border-bottom:1px solid #ddd}.empty,.view-empty{color:#999;font-style:italic}"
        "#applications{font-size:.85em}#applications th{cursor:pointer;vertical-align:bottom}"
        "#applications td:first-child,#applications th:first-child{text-align:left}"
        "#applications tr.all{font-weight:bold}"
        "th[data-order=up]::after{content:' \\25B2'}th[data-order=down]::after{content:' \\25BC'}\n"
        "</style>\n</head>\n<body>\n<h1>Sondrel journals</h1>\n";
    const ReportSummary& s = content.summary;
    html += "<p class=\"drawn\">Drawn " + time_text(options.now) + ". ";
    if (options.since || options.until) {
        // The summaries are kept by day: the window takes in the whole days of its bounds.
        const Days days = days_of(options);
        html += "Window: journals received ";
        if (days.first) html += "from " + date_text(*days.first) + " ";
        if (days.end) html += "to " + date_text(*days.end - 1) + " ";
        html += "(whole UTC days). ";
    }
    if (s.first_day)
        html += "The journals span " + date_text(*s.first_day) +
                (*s.last_day > *s.first_day ? " to " + date_text(*s.last_day) : "") + ".";
    else
        html += "No journal in the window.";
    html += "</p>\n<table>\n";
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, long long>>{{"journals", s.journals},
                                                        {"hosts", s.hosts},
                                                        {"tasks", s.tasks},
                                                        {"applications", s.applications},
                                                        {"GPU names", s.gpu_names},
                                                        {"readings", s.readings},
                                                        {"refused journals", s.refused}}) {
        html +=
            "<tr><th>" + std::string(name) + "</th><td>" + std::to_string(value) + "</td></tr>\n";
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
                "count all the same, on the day they were received.</p>\n";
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
        html += options.since || options.until ? " in the window, by the time of the refusal" : "";
        html += ", by reason";
        if (content.refusals.size() == report_refusal_reasons)
            html += " (the " + std::to_string(report_refusal_reasons) + " most frequent)";
        html += ".</p>\n<table class=\"refusals\">\n";
        for (const auto& [reason, count] : content.refusals)
            html += "<tr><td>" + std::to_string(count) + "</td><th style=\"text-align:left\">" +
                    html_escaped(reason) + "</th></tr>\n";
        html += "</table>\n";
    }

    html +=
        "<h2>Applications</h2>\n<p class=\"note\">Figures of the window's tasks, each "
        "within 1 % of its exact value; a click on a heading sorts the rows. The same "
        "table is written as CSV beside the page.</p>\n<table id=\"applications\">\n"
        "<thead><tr><th>application</th>";
    for (const Column& c : columns) html += "<th>" + std::string(c.heading) + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < content.applications.size(); ++i) {
        const ApplicationRow& row = content.applications[i];
        html += i == 0 ? "<tr class=\"all\">" : "<tr>";
        html += "<td>" + html_escaped(row.name) + "</td>";
        for (const Column& c : columns) {
            const double v = c.value(row);
            html += "<td data-v=\"" + (std::isfinite(v) ? json_number(v) : std::string()) + "\">" +
                    html_escaped(c.text(v)) + "</td>";
        }
        html += "</tr>\n";
    }
    html += "</tbody>\n</table>\n";
    if (content.applications.size() > 1) {
        html += "<p><label>Charts of <select id=\"application\">";
        for (const ApplicationRow& row : content.applications)
            html += "<option>" + html_escaped(row.name) + "</option>";
        html += "</select></label></p>\n";
    }

    for (size_t i = 0; i < content.charts.size();) {
        const Chart& chart = content.charts[i];
        while (++i < content.charts.size() && content.charts[i].id == chart.id) {
        }
        html += "<h2>" + html_escaped(chart.title) + "</h2>\n";
        html +=
            "<p class=\"note\" id=\"" + chart.id + "-note\">" + html_escaped(chart.note) + "</p>\n";
        if (!chart.has_data()) {
            html += "<p class=\"empty\">" +
                    html_escaped(chart.empty_reason.empty() ? "No data in the imported journals."
                                                            : chart.empty_reason) +
                    "</p>\n";
            continue;
        }
        html +=
            "<canvas id=\"" + chart.id + "\" width=\"1000\" height=\"" +
            (chart.horizontal ? std::to_string(std::max<size_t>(200, 30 * chart.labels.size() + 80))
                              : std::string(chart.type == "line" ? "280" : "320")) +
            "\"></canvas>\n<p class=\"view-empty\" id=\"" + chart.id + "-empty\"></p>\n";
    }
    html += "<script>";
    html += error_script;
    html += "</script>\n<script id=\"charts\" type=\"application/json\">" +
            charts_json(content.charts) + "</script>\n<script>\n";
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

bool parse_report_until(std::string_view text, long long& seconds) {
    if (!parse_report_time(text, seconds)) return false;
    if (text.size() == 10 && text[4] == '-') seconds += seconds_per_day;
    return true;
}

std::string csv_beside(const std::string& out) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(out, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return "";
    const std::string html = ".html";
    if (out.size() > html.size() && out.compare(out.size() - html.size(), html.size(), html) == 0)
        return out.substr(0, out.size() - html.size()) + ".csv";
    return out + ".csv";
}

int report_command(const std::string& url, const std::string& out, const ReportOptions& options,
                   const std::string& csv) {
    if (const std::string problem = database_url_problem(url); !problem.empty()) {
        std::fprintf(stderr, "sondrel-journal: %s\n", problem.c_str());
        return 2;
    }
    if (!is_postgres_url(url) && !std::filesystem::exists(url)) {
        std::fprintf(stderr, "sondrel-journal: no database %s: import journals first\n",
                     journals::quoted(url).c_str());
        return 2;
    }
    ReportOptions drawn = options;
    if (drawn.now == 0)
        drawn.now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    ReportContent content;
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
        content = report_content(*db, drawn);
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "sondrel-journal: %s\n", e.what());
        return 2;
    }
    const std::string table = csv.empty() ? csv_beside(out) : csv;
    for (const auto& [file, text] : {std::pair{out, render_report(content, drawn)},
                                     std::pair{table, application_csv(content)}}) {
        if (file.empty()) continue;
        const std::string failure = write_replacing(file, text);
        if (!failure.empty()) {
            std::fprintf(stderr, "sondrel-journal: %s: %s\n", journals::quoted(file).c_str(),
                         failure.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace journals
