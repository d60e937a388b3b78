// The report as one HTML page: its summary, its tables, the charts as JSON and the scripts
// that draw them, with the charting library inside so the page needs nothing from the network.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "journal/report_sections.h"

namespace journals {

namespace {

// A JSON string that is also safe inside a <script> element.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned so that the bytes of UTF-8 text, 0x80 and up, compare above 0x20 and pass
    // through as they are; as signed chars they would be negative and fall into the escaping
    // branch.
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

// Counts the page's errors and console errors into the page itself, for a test to read.
constexpr char error_script[] = R"js(
window.pageErrors = [];
document.body.dataset.errors = 0;
window.addEventListener('error', e => { pageErrors.push(String(e.message)); document.body.dataset.errors = pageErrors.length; });
const consoleError = console.error;
console.error = function (...args) { pageErrors.push(args.join(' ')); document.body.dataset.errors = pageErrors.length; consoleError.apply(console, args); };
)js";

// Draws each entry of the JSON in #charts on the canvas of the same id, starting with its first
// view, and keeps those with several views in `drawn`, so that a change of the select swaps their
// data in place. A view missing for the chosen name falls back to the first. Clicking a table
// header sorts the rows but leaves the first body row on top; an empty data-v sorts as the least
// value. The ready mark is set last, after the drawing and the listeners, so its presence means
// the script ran through.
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

// The charts of the page as Chart.js draws them: one entry per id, with its views.
std::string charts_json(const std::vector<Chart>& charts) {
    std::string out = "[";
    // The loop has no step of its own: each pass handles one run of equal ids and then sets i to
    // the run's end.
    for (size_t i = 0; i < charts.size();) {
        const Chart& chart = charts[i];
        // Only neighbours are grouped, so the views of one chart must stand next to each other in
        // the list. The same id met again later would give a second entry for one canvas.
        size_t end = i + 1;
        while (end < charts.size() && charts[end].id == chart.id) ++end;
        // The first view decides for the whole group. render_report makes the same test and writes
        // no canvas for such a chart, so the two must agree: the script looks up a canvas for each
        // entry it finds here.
        if (!chart.has_data()) {
            i = end;
            continue;
        }
        // Asks whether anything follows the opening bracket rather than whether i is 0, because
        // skipped charts leave no entry: if the first chart is skipped, the second still gets no
        // comma before it.
        if (out.size() > 1) out += ',';
        // Type, direction, axis titles and xs are taken from the first view and hold for the
        // group; a later view brings only its name, note, empty reason, labels and datasets.
        out += "{\"id\":" + json_string(chart.id) + ",\"type\":" + json_string(chart.type) +
               ",\"horizontal\":" + (chart.horizontal ? "true" : "false") +
               ",\"integer\":" + (chart.integer_axis ? "true" : "false") +
               ",\"x\":" + json_string(chart.x_title) + ",\"y\":" + json_string(chart.y_title) +
               ",\"xs\":[";
        // The script pairs the j-th value of a dataset with the j-th of these, so the datasets
        // must run parallel to xs. With no xs the values are placed by label instead.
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
            // The first view always equals itself here, so its own list stays empty and the script
            // falls back to the chart's labels. A view with no labels at all is written the same
            // way and also gets the chart's.
            if (view.labels != chart.labels)
                for (size_t j = 0; j < view.labels.size(); ++j) {
                    if (j) out += ',';
                    out += json_string(view.labels[j]);
                }
            out += "],\"datasets\":[";
            for (size_t d = 0; d < view.datasets.size(); ++d) {
                out += std::string(d ? "," : "") +
                       "{\"label\":" + json_string(view.datasets[d].first) + ",\"data\":[";
                // Values that are not finite become null, which keeps the later values at their
                // places; the script has lines span such gaps and leaves nulls out of its count of
                // points.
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
    // With no chart to draw this is "[]", which still parses, so the rest of the page script runs.
    return out + "]";
}

}  // namespace

// Declared outside the unnamed namespace: a name declared in there has internal linkage and could
// not refer to a definition in another source.
extern const std::string_view chart_js;

// Works in one pass over the input, so the ampersands it writes are not escaped again: "<" gives
// "&lt;", not "&amp;lt;". The single quote is left alone, so an attribute holding the result needs
// double quotes around it.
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

// JSON has no NaN or infinity, hence null for them. Six significant digits keep the page small,
// and the exponent form that %g may choose is valid JSON: 1234567 becomes 1.23457e+06.
std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

// Builds the page from top to bottom in one string. The scripts come last because they look up the
// table, the select, the notes and the canvases by id as soon as they run, and those elements must
// already be there.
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
        // Either bound may be absent, and each is written only if set.
        html += "Window: journals received ";
        if (days.first) html += "from " + date_text(*days.first) + " ";
        // The end day is exclusive, so the last day inside the window is the one before: an end of
        // day 20001 is shown as the date of day 20000.
        if (days.end) html += "to " + date_text(*days.end - 1) + " ";
        html += "(whole UTC days). ";
    }
    // Only first_day is tested before both are dereferenced, so whoever fills the summary must set
    // last_day whenever first_day is set. A span of a single day is written as one date.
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
        // A list of exactly the limit's length is taken for one that was cut there, so the remark
        // also appears when there happen to be just that many reasons.
        if (content.refusals.size() == report_refusal_reasons)
            html += " (the " + std::to_string(report_refusal_reasons) + " most frequent)";
        html += ".</p>\n<table class=\"refusals\">\n";
        for (const auto& [reason, count] : content.refusals)
            html += "<tr><td>" + std::to_string(count) + "</td><th style=\"text-align:left\">" +
                    html_escaped(reason) + "</th></tr>\n";
        html += "</table>\n";
    }

    html += application_table(content);
    // With a single application there is nothing to choose; the script allows for the select being
    // absent.
    if (content.applications.size() > 1) {
        html += "<p><label>Charts of <select id=\"application\">";
        // An option without a value attribute has its text as its value, and the script compares
        // that with the views' names. The names of these rows must therefore match Chart::view, or
        // the charts stay on their first view.
        for (const ApplicationRow& row : content.applications)
            html += "<option>" + html_escaped(row.name) + "</option>";
        html += "</select></label></p>\n";
    }

    // Walks the same runs of equal ids as charts_json, to write one heading, one note and one
    // canvas for each.
    for (size_t i = 0; i < content.charts.size();) {
        const Chart& chart = content.charts[i];
        // The condition does the stepping, and leaves i at the start of the next run before the
        // body goes on, so the `continue` below cannot repeat a chart. With ids a, a, b, i goes
        // from 0 to 2, then to 3.
        while (++i < content.charts.size() && content.charts[i].id == chart.id) {
        }
        html += "<h2>" + html_escaped(chart.title) + "</h2>\n";
        // The script finds this paragraph by the id with "-note" added and replaces its text when
        // another view is shown; the "-empty" paragraph after the canvas works alike.
        html +=
            "<p class=\"note\" id=\"" + chart.id + "-note\">" + html_escaped(chart.note) + "</p>\n";
        if (!chart.has_data()) {
            html += "<p class=\"empty\">" +
                    html_escaped(chart.empty_reason.empty() ? "No data in the imported journals."
                                                            : chart.empty_reason) +
                    "</p>\n";
            continue;
        }
        // The script turns responsive sizing off, so these attributes set the drawn size.
        // Horizontal bars get 30 pixels per label and 80 more, but at least 200: 4 labels or fewer
        // give 200, 10 give 380. The labels counted are the first view's, and the height stays
        // when the view changes.
        html +=
            "<canvas id=\"" + chart.id + "\" width=\"1000\" height=\"" +
            (chart.horizontal ? std::to_string(std::max<size_t>(200, 30 * chart.labels.size() + 80))
                              : std::string(chart.type == "line" ? "280" : "320")) +
            "\"></canvas>\n<p class=\"view-empty\" id=\"" + chart.id + "-empty\"></p>\n";
    }
    // This goes before the charting library and the page script so that errors in either are
    // counted, and inside the body because it writes to document.body at once.
    html += "<script>";
    html += error_script;
    // The JSON type keeps the browser from running this element; the page script reads it as text,
    // so it has to precede that script.
    html += "</script>\n<script id=\"charts\" type=\"application/json\">" +
            charts_json(content.charts) + "</script>\n<script>\n";
    // The library must have run before page_script, which calls Chart. It is put in as it stands,
    // since script content is not decoded for HTML entities and escaping would change the code.
    html += chart_js;
    html += "\n</script>\n<script>";
    html += page_script;
    html += "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace journals
