#include "journal/report.h"

#include "journal/import.h"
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

// The nearest-rank quantile of sorted values.
double quantile(const std::vector<double>& sorted, double q) {
    const size_t rank = static_cast<size_t>(std::ceil(q * sorted.size()));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// The range the bins cover: the values within eight robust standard deviations of the median,
// so that values far from the bulk, however many orders of magnitude away, are counted below or
// above the range instead of flattening it. The spread is the median absolute deviation; when
// more than half the values are equal it is 0, and the 75th, then the 90th percentile of the
// deviations (scaled alike) stands for it. When nine in ten values are equal, that value is the
// range. No minority of the values ever sets it.
std::pair<double, double> bin_range(const std::vector<double>& sorted) {
    const double median = quantile(sorted, 0.5);
    std::vector<double> deviations;
    deviations.reserve(sorted.size());
    for (double v : sorted) deviations.push_back(std::fabs(v - median));
    std::sort(deviations.begin(), deviations.end());
    // The quantiles of |x - median| of a normal distribution, in standard deviations.
    double spread = 0;
    for (const auto& [q, sigmas] : {std::pair{0.5, 0.6745}, {0.75, 1.1503}, {0.9, 1.6449}}) {
        spread = quantile(deviations, q) / sigmas;
        if (spread > 0) break;
    }
    const double fence_low = median - 8 * spread, fence_high = median + 8 * spread;
    // The range is that of the values inside the fences.
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), fence_low);
    const auto last = std::upper_bound(sorted.begin(), sorted.end(), fence_high);
    if (first == last) return {median, median};
    return {*first, *(last - 1)};
}

// At most this many values of each figure are held to place its bins: those of the tasks whose
// key hashes lowest, the same whatever order the database gives the tasks in.
constexpr size_t report_sampled_values = 20'000;

uint64_t key_hash(std::string_view key) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a, then mixed
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

// A bounded sample of one figure's values.
class Sample {
  public:
    void add(uint64_t hash, double value) {
        if (!std::isfinite(value)) return;
        if (held_.size() == report_sampled_values) {
            if (hash >= held_.front().first) return;
            std::pop_heap(held_.begin(), held_.end());
            held_.pop_back();
        }
        held_.emplace_back(hash, value);
        std::push_heap(held_.begin(), held_.end());
    }
    std::vector<double> sorted() const {
        std::vector<double> values;
        for (const auto& [hash, value] : held_) values.push_back(value);
        std::sort(values.begin(), values.end());
        return values;
    }

  private:
    std::vector<std::pair<uint64_t, double>> held_;  // a max-heap on the hash
};

// A histogram per category over bins shared by all of them; values outside the range of the
// bulk are counted in one bin below and one above it. The range comes from a sample of the
// values; the counts from every value.
class Histogram {
  public:
    Histogram(std::string id, std::string title, std::string unit, std::string note = "") {
        chart_.id = std::move(id), chart_.title = std::move(title);
        chart_.x_title = std::move(unit), chart_.y_title = "tasks", chart_.note = std::move(note);
    }

    void sample(uint64_t hash, double value) { sample_.add(hash, value); }

    // Fixes the bins and the datasets, in the order given.
    void place(const std::vector<std::string>& order) {
        const std::vector<double> all = sample_.sorted();
        if (all.empty()) return;
        placed_ = true;
        std::tie(low_, high_) = bin_range(all);
        // A range narrower than the precision the databases give numbers with is one value.
        one_value_ = !(high_ - low_ > 1e-9 * std::max(std::fabs(low_), std::fabs(high_)));
        bins_ = one_value_ ? 1 : report_bins;
        width_ = one_value_ ? INFINITY : (high_ - low_) / bins_;
        for (const std::string& category : order) {
            index_[category] = chart_.datasets.size();
            chart_.datasets.emplace_back(category, std::vector<double>(bins_ + 2, 0.0));
        }
    }

    void count(const std::string& category, double v) {
        if (!placed_ || !std::isfinite(v)) return;
        const auto it = index_.find(category);
        if (it == index_.end()) return;
        std::vector<double>& counts = chart_.datasets[it->second].second;
        if (v < low_) {
            counts.front() += 1;
        } else if (v > high_) {
            counts.back() += 1;
        } else {
            const int b = one_value_ ? 0 : static_cast<int>((v - low_) / width_);
            counts[1 + std::clamp(b, 0, bins_ - 1)] += 1;
        }
    }

    // The chart, its outer bins kept only when a value fell in them.
    Chart finish() {
        if (!placed_) return chart_;
        bool below = false, above = false;
        for (const auto& [category, counts] : chart_.datasets)
            below |= counts.front() > 0, above |= counts.back() > 0;
        if (below) chart_.labels.push_back("< " + short_number(low_));
        if (one_value_) chart_.labels.push_back(short_number(low_));
        for (int b = 0; b < bins_ && !one_value_; ++b) {
            const double from = low_ + b * width_;
            chart_.labels.push_back(short_number(from) + " – " + short_number(from + width_));
        }
        if (above) chart_.labels.push_back("> " + short_number(high_));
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
    Chart chart_;
    Sample sample_;
    std::map<std::string, size_t> index_;
    bool placed_ = false, one_value_ = false;
    double low_ = 0, high_ = 0, width_ = 0;
    int bins_ = 0;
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

std::string category_of(const Value& project, const Value& friendly, const Value& app) {
    return bounded_label(project.value_or("?") + ": " + friendly.value_or("?") + " (" +
                         app.value_or("?") + ")");
}

// The raw key of an application, as the database groups it.
std::string application_key(const Value& project, const Value& friendly, const Value& app) {
    std::string key;
    for (const Value* v : {&project, &friendly, &app}) {
        key += *v ? "+" + **v : "-";
        key += '\0';
    }
    return key;
}

// Rows read at once while the tasks are walked through.
constexpr int report_page_rows = 2048;

// Calls `row` for each task of the window, a page of rows at a time in the order of the tasks'
// key, so that what is held stays bounded whatever the database holds. The columns after
// `columns` are the task's journal id and name.
template <typename F>
void each_task(Database& db, const std::string& columns, const std::string& window,
               const std::vector<Value>& window_params, F&& row) {
    std::optional<std::pair<std::string, std::string>> after;
    for (;;) {
        std::vector<Value> params = window_params;
        std::string condition = window;
        if (after) {
            params.push_back(after->first);
            const std::string j = "$" + std::to_string(params.size());
            params.push_back(after->second);
            const std::string n = "$" + std::to_string(params.size());
            // A row value: both databases take it as a range of the tasks' key, so each page
            // is read from the key's index, not sorted again from the whole table.
            condition += " AND (t.journal_id, t.name) > (" + j + ", " + n + ")";
        }
        const std::vector<Row> rows = db.query(
            "SELECT " + columns + ", t.journal_id, t.name FROM journals j JOIN tasks t ON "
            "t.journal_id = j.id WHERE " + condition +
                " ORDER BY t.journal_id, t.name LIMIT " + std::to_string(report_page_rows),
            params);
        for (const Row& r : rows) row(r);
        if (rows.size() < static_cast<size_t>(report_page_rows)) return;
        const Row& last = rows.back();
        after.emplace(last[last.size() - 2].value_or("0"), last.back().value_or(""));
    }
}

// At most this many hosts take part in choosing the task whose readings are drawn: those whose
// id hashes lowest.
constexpr size_t report_drawing_hosts = 1001;

struct Candidate {
    long long readings = 0, journal_id = 0;
    std::string name;
    bool operator<(const Candidate& o) const {
        return std::tie(readings, journal_id, name) < std::tie(o.readings, o.journal_id, o.name);
    }
};

// The task whose readings are drawn when none is asked for: each host (of a bounded sample)
// puts forward its finished task with the median number of readings, and the median of those
// is drawn. A host has one voice however many tasks its journals claim.
std::optional<Candidate> median_task(Database& db, const std::string& window,
                                     const std::vector<Value>& window_params) {
    const std::string finished =
        window + " AND t.finished_at IS NOT NULL AND t.reading_count > 0 AND j.host_id IS NOT NULL";
    struct Host {
        uint64_t hash;
        std::string id;
        long long tasks;
        bool operator<(const Host& o) const { return hash < o.hash; }
    };
    std::vector<Host> hosts;  // a max-heap on the hash
    std::optional<std::string> after;
    for (;;) {
        std::vector<Value> params = window_params;
        std::string condition = finished;
        if (after) {
            params.push_back(*after);
            condition += " AND j.host_id > $" + std::to_string(params.size());
        }
        const std::vector<Row> rows = db.query(
            "SELECT j.host_id, count(*) FROM journals j JOIN tasks t ON t.journal_id = j.id "
            "WHERE " + condition + " GROUP BY j.host_id ORDER BY j.host_id LIMIT " +
                std::to_string(report_page_rows),
            params);
        for (const Row& r : rows) {
            Host host{key_hash(r[0].value_or("")), r[0].value_or(""), whole(r[1])};
            if (hosts.size() == report_drawing_hosts) {
                if (host.hash >= hosts.front().hash) continue;
                std::pop_heap(hosts.begin(), hosts.end());
                hosts.pop_back();
            }
            hosts.push_back(std::move(host));
            std::push_heap(hosts.begin(), hosts.end());
        }
        if (rows.size() < static_cast<size_t>(report_page_rows)) break;
        after = rows.back()[0];
    }
    std::vector<Candidate> put_forward;
    for (const Host& host : hosts) {
        std::vector<Value> params = window_params;
        params.push_back(host.id);
        const std::vector<Row> rows = db.query(
            "SELECT t.reading_count, t.journal_id, t.name FROM journals j JOIN tasks t ON "
            "t.journal_id = j.id WHERE " + finished + " AND j.host_id = $" +
                std::to_string(params.size()) +
                " ORDER BY t.reading_count, t.journal_id, t.name LIMIT 1 OFFSET " +
                std::to_string((host.tasks - 1) / 2),
            params);
        if (rows.empty()) continue;
        put_forward.push_back({whole(rows[0][0]), whole(rows[0][1]), rows[0][2].value_or("")});
    }
    if (put_forward.empty()) return std::nullopt;
    std::sort(put_forward.begin(), put_forward.end());
    return put_forward[(put_forward.size() - 1) / 2];
}

}  // namespace

ReportContent report_content(Database& db, const ReportOptions& options) {
    ReportContent content;
    std::vector<Value> params;
    const std::string window = window_condition(options, params);
    const std::string from = " FROM journals j JOIN tasks t ON t.journal_id = j.id WHERE " + window;

    // Each task is the claim of the one journal it is in: a journal never adds to, or takes
    // the place of, what another journal says, whatever host and task names it claims.
    const Row totals =
        db.query("SELECT count(*), count(DISTINCT j.host_id), sum(t.reading_count)" + from, params)
            .at(0);
    content.summary.tasks = whole(totals[0]);
    content.summary.hosts = whole(totals[1]);
    content.summary.readings = whole(totals[2]);
    content.summary.journals = whole(
        db.query("SELECT count(*) FROM journals j WHERE " + window, params).at(0)[0]);
    content.summary.applications = whole(
        db.query("SELECT count(*) FROM (SELECT DISTINCT t.project, t.user_friendly_name, t.app" +
                     from + ") a",
                 params)
            .at(0)[0]);

    // The applications met by the most hosts are drawn each on its own, the others together.
    // One journal is one host, so no single journal brings its applications forward by
    // writing many tasks; and where applications met by as many hosts fall on both sides of
    // the cut, they all go together, so that no name is preferred for how it sorts.
    std::vector<std::pair<std::string, long long>> ranked;
    std::map<std::string, std::string> label_of_key;
    for (const Row& r : db.query(
             "SELECT t.project, t.user_friendly_name, t.app, count(DISTINCT j.host_id)" + from +
                 " GROUP BY t.project, t.user_friendly_name, t.app ORDER BY count(DISTINCT "
                 "j.host_id) DESC LIMIT " +
                 std::to_string(report_top_applications + 2),
             params)) {
        ranked.emplace_back(application_key(r[0], r[1], r[2]), whole(r[3]));
        label_of_key[ranked.back().first] = category_of(r[0], r[1], r[2]);
    }
    const long long applications = content.summary.applications;
    const size_t shown = shown_on_their_own(ranked, report_top_applications);
    // Drawn in the order of their hosts, then of their names.
    std::stable_sort(ranked.begin(), ranked.begin() + static_cast<long>(shown),
                     [&](const auto& a, const auto& b) {
                         return a.second != b.second ? a.second > b.second
                                                     : label_of_key[a.first] < label_of_key[b.first];
                     });
    std::map<std::string, std::string> shown_as;  // by raw key; the rest are the others
    std::vector<std::string> order;
    for (size_t i = 0; i < shown; ++i) {
        shown_as[ranked[i].first] = label_of_key[ranked[i].first];
        order.push_back(label_of_key[ranked[i].first]);
    }
    const std::string other =
        applications > static_cast<long long>(shown)
            ? "other applications (" + std::to_string(applications - static_cast<long long>(shown)) +
                  ")"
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
    // A task's figures, in the order of the charts; those of an unfinished task are its peaks
    // and volumes so far.
    auto values_of = [](const Row& r) {
        const bool done = r[9].has_value();
        const double elapsed = done ? number(r[3]) : NAN, cpu = done ? number(r[4]) : NAN;
        return std::array<double, 8>{
            elapsed / 3600,
            elapsed > 0 ? cpu / elapsed : NAN,
            number(r[10]) / (1024 * 1024),
            number(r[11]) / 1024,
            number(r[5]) / (1024 * 1024),
            done ? number(r[6]) / (1024 * 1024) : NAN,
            done ? (number(r[8]) - number(r[9])) / 3600 : NAN,
            number(r[7])};
    };
    const std::string columns =
        "t.project, t.user_friendly_name, t.app, t.final_elapsed, t.final_cpu, t.input_bytes, "
        "t.output_bytes, t.run_count, t.deadline, t.finished_at, t.max_working_set, "
        "t.max_slot_kib";
    auto task_hash = [](const Row& r) {
        return key_hash(r[r.size() - 2].value_or("") + '\0' + r.back().value_or(""));
    };
    // The bins from a bounded sample of each figure, then every task counted into them.
    each_task(db, columns, window, params, [&](const Row& r) {
        const uint64_t hash = task_hash(r);
        const auto values = values_of(r);
        for (size_t i = 0; i < figures.size(); ++i) figures[i].sample(hash, values[i]);
    });
    for (Histogram& h : figures) h.place(order);
    each_task(db, columns, window, params, [&](const Row& r) {
        const auto it = shown_as.find(application_key(r[0], r[1], r[2]));
        const std::string& category = it == shown_as.end() ? other : it->second;
        const auto values = values_of(r);
        for (size_t i = 0; i < figures.size(); ++i) figures[i].count(category, values[i]);
    });
    std::vector<Chart>& charts = content.charts;
    for (Histogram& h : figures) charts.push_back(h.finish());

    // GPU names by the number of hosts that have them; the rarest together in one bar.
    Chart gpus;
    gpus.id = "gpus", gpus.title = "GPU inventory across hosts", gpus.x_title = "hosts";
    gpus.horizontal = true;
    const std::string gpu_from =
        " FROM gpus g JOIN journals j ON j.id = g.journal_id WHERE " + window;
    const Row gpu_totals =
        db.query("SELECT count(*), sum(hosts) FROM (SELECT count(DISTINCT j.host_id) AS hosts" +
                     gpu_from + " GROUP BY g.vendor, g.name) n",
                 params)
            .at(0);
    content.summary.gpu_names = whole(gpu_totals[0]);
    std::vector<std::pair<std::string, double>> names;
    for (const Row& r : db.query("SELECT g.vendor, g.name, count(DISTINCT j.host_id)" + gpu_from +
                                     " GROUP BY g.vendor, g.name ORDER BY count(DISTINCT "
                                     "j.host_id) DESC LIMIT " +
                                     std::to_string(report_top_gpu_names + 2),
                                 params))
        names.emplace_back(r[0].value_or("") + " " + r[1].value_or(""), number(r[2]));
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
    if (content.summary.gpu_names > static_cast<long long>(shown_gpus)) {
        gpus.labels.push_back("other GPUs (" +
                              std::to_string(content.summary.gpu_names -
                                             static_cast<long long>(shown_gpus)) +
                              " names)");
        gpu_counts.push_back(number(gpu_totals[1]) - shown_hosts);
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
        std::vector<Value> p = params;
        p.push_back(options.task);
        const std::vector<Row> rows = db.query(
            "SELECT t.reading_count, t.journal_id, t.name" + from + " AND t.name = $" +
                std::to_string(p.size()) + " ORDER BY t.journal_id LIMIT 1",
            p);
        if (!rows.empty())
            chosen = Candidate{whole(rows[0][0]), whole(rows[0][1]), rows[0][2].value_or("")};
    } else {
        chosen = median_task(db, window, params);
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
    content.summary.refused = whole(
        db.query("SELECT count(*) FROM journals WHERE " + refusal_window, refusal_params).at(0)[0]);
    for (const Row& r : db.query("SELECT reason, count(*) FROM journals WHERE " + refusal_window +
                                     " GROUP BY reason ORDER BY count(*) DESC, reason LIMIT " +
                                     std::to_string(report_refusal_reasons),
                                 refusal_params))
        content.refusals.emplace_back(bounded_label(r[0].value_or("?")),
                                      whole(r[1]));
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
                                                        {"readings", s.readings},
                                                        {"refused journals", s.refused}}) {
        html += "<tr><th>" + std::string(name) + "</th><td>" + std::to_string(value) +
                "</td></tr>\n";
    }
    html += "</table>\n";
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
        std::unique_ptr<Database> db = open_database(url);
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
