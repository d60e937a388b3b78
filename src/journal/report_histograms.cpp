// The histograms of the figures: their bins, the bins' labels and the units people read.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "journal/report_sections.h"

namespace journals {

namespace {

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

}  // namespace

double sketch_quantile(const Sketch& sketch, double q) {
    long long total = 0;
    const std::vector<Weighted> values = values_of(sketch, total);
    return total ? quantile(values, total, q) : NAN;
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
std::string readable(Unit unit, double value, int digits) {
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

// Each figure's histograms, one per view, in the order of the figures and then of the views.
void add_histograms(const std::vector<std::string>& views,
                    const std::vector<std::array<Sketch, figure_count>>& sketches,
                    const std::string& grouping, std::vector<Chart>& charts) {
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
}

}  // namespace journals
