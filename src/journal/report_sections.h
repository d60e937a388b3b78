// What the report's units share: the window's days, the figures' sketches and how their values
// read, and the sections the page builder calls. Internal to the report; report.h is its face.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/database.h"
#include "journal/report.h"
#include "journal/summaries.h"

namespace journals {

// The days a report covers: [first, end), either open. A time within a day takes in that day.
struct Days {
    std::optional<long long> first, end;
};

Days days_of(const ReportOptions& options);
std::string day_condition(const Days& days, std::vector<Value>& params, const char* column = "day");
std::string period_condition(const Days& days, std::vector<Value>& params);
std::string journal_condition(const Days& days, std::vector<Value>& params);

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

double sketch_quantile(const Sketch& sketch, double q);

// How a figure is read: its stored unit and whether its values are whole numbers.
enum class Unit { hours, ratio, mebibytes, count };

std::string significant(double value, int digits);
std::string readable_duration(double seconds, int digits);
std::string readable_bytes(double bytes, int digits);
std::string readable(Unit unit, double value, int digits = 2);

// The name of what journals held beyond their bounds.
constexpr const char* beyond_bounds_label = "beyond one journal's bounds";

std::string bounded_label(std::string text);
double number(const Value& v);
long long whole(const Value& v);
std::string category_of(const Value& project, const Value& friendly, const Value& app);
std::map<std::string, long long> hosts_by_key(Database& db, const std::string& table,
                                              const std::string& column, const Days& days,
                                              const std::set<std::string>* apart = nullptr,
                                              HostSet* others = nullptr);
std::string date_text(long long day);
std::string time_text(long long seconds);

// How many of the ranked categories (most hosts first) are drawn on their own: at most `top`
// when there are more than top + 1, and never some of several met by as many hosts.
template <typename Count>
size_t shown_on_their_own(const std::vector<std::pair<std::string, Count>>& ranked, size_t top) {
    if (ranked.size() <= top + 1) return ranked.size();
    size_t cut = top;
    while (cut > 0 && ranked[cut - 1].second == ranked[cut].second) --cut;
    return cut;
}

std::string html_escaped(std::string_view text);
std::string json_number(double value);
std::string write_replacing(const std::string& out, const std::string& content);

// The sections, each in its own unit.
ApplicationRow application_row(const std::string& name, long long hosts,
                               const std::array<Sketch, figure_count>& sketches);
std::string application_table(const ReportContent& content);
void add_trends(Database& db, const ReportSummary& summary, const std::vector<std::string>& views,
                const std::map<std::string, size_t>& view_of_app, size_t other_view,
                std::vector<Chart>& charts);
void add_histograms(const std::vector<std::string>& views,
                    const std::vector<std::array<Sketch, figure_count>>& sketches,
                    const std::string& grouping, std::vector<Chart>& charts);
Chart gpu_inventory(Database& db, const Days& days, ReportSummary& summary);
Chart readings_of_one_task(Database& db, const Days& days, const ReportOptions& options,
                           const ReportSummary& summary);

}  // namespace journals
