// The report's page builder: reads the window's summaries, has each section drawn, and the
// `report` command that writes the page and its CSV.

#include "journal/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "journal/import.h"
#include "journal/report_sections.h"
#include "journal/schema.h"
#include "journal/summaries.h"
#include "platform/platform.h"
#include "record/check.h"

namespace journals {

namespace {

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

}  // namespace

bool Chart::has_data() const {
    for (const auto& [name, values] : datasets)
        for (double v : values)
            if (std::isfinite(v) && v != 0) return true;
    return false;
}

// A label cut to a bounded length at a character boundary.
std::string bounded_label(std::string text) {
    if (text.size() <= report_label_bytes) return text;
    size_t cut = report_label_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "…";
}

double number(const Value& v) { return v ? std::atof(v->c_str()) : NAN; }

long long whole(const Value& v) { return v ? std::atoll(v->c_str()) : 0; }

std::string category_of(const Value& project, const Value& friendly, const Value& app) {
    return bounded_label(project.value_or("?") + ": " + friendly.value_or("?") + " (" +
                         app.value_or("?") + ")");
}

Days days_of(const ReportOptions& options) {
    Days days;
    if (options.since) days.first = day_of(*options.since);
    if (options.until) days.end = day_of(*options.until + seconds_per_day - 1);
    return days;
}

// The condition on a summary table's `day` for the window, its parameters added.
std::string day_condition(const Days& days, std::vector<Value>& params, const char* column) {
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

// The number of hosts of each key of a table of daily host sets (key, day, hosts) over the
// window's days, read a page at a time in the order of the table's key. With `others`, the
// sets of the keys not `apart` are merged into it instead.
std::map<std::string, long long> hosts_by_key(Database& db, const std::string& table,
                                              const std::string& column, const Days& days,
                                              const std::set<std::string>* apart, HostSet* others) {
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

ReportContent report_content(Database& db, const ReportOptions& options) {
    ReportContent content;
    const Days days = days_of(options);
    std::vector<Value> params;
    const std::string window = period_condition(days, params);

    // Each task is the claim of the one journal it is in: a journal never adds to, or takes
    // the place of, what another journal says, whatever host and task names it claims.
    const Row totals =
        db.query(
              "SELECT sum(journals), sum(tasks), sum(readings), sum(over_bounds), "
              "sum(untimed), sum(claimed), sum(mismatched) FROM summary_days WHERE " +
                  window,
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

    std::vector<Chart>& charts = content.charts;
    add_trends(db, summary, views, view_of_app, other_view, charts);
    add_histograms(views, sketches, grouping, charts);
    charts.push_back(gpu_inventory(db, days, summary));
    charts.push_back(readings_of_one_task(db, days, options, summary));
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
