// The GPU inventory across the window's hosts.

#include <algorithm>
#include <string>
#include <vector>

#include "journal/report_sections.h"

namespace journals {

// Also sets the summary's count of GPU names.
Chart gpu_inventory(Database& db, const Days& days, ReportSummary& summary) {
    // GPU names by the number of hosts that have them; the rarest together in one bar.
    Chart gpus;
    gpus.id = "gpus", gpus.title = "GPU inventory across hosts", gpus.x_title = "hosts";
    gpus.horizontal = true, gpus.integer_axis = true;
    const std::map<std::string, long long> gpu_hosts =
        hosts_by_key(db, "summary_gpu_days", "key", days);
    // Counted before the list is cut, so the summary and the last bar's label cover names that are
    // never looked up.
    summary.gpu_names = static_cast<long long>(gpu_hosts.size());
    // The sum over all keys, also taken before the cut: the last bar is what remains of it once
    // the drawn bars are subtracted.
    double all_gpu_hosts = 0;
    std::vector<std::pair<std::string, long long>> by_hosts(gpu_hosts.begin(), gpu_hosts.end());
    for (const auto& [key, count] : by_hosts) all_gpu_hosts += static_cast<double>(count);
    // The map yields its entries in key order and the sort is stable, so equal counts stay in key
    // order and the cut below always keeps the same keys.
    std::stable_sort(by_hosts.begin(), by_hosts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // Bounds the loop below, which runs one query per key, to 32 queries however many names the
    // window holds.
    if (by_hosts.size() > report_top_gpu_names + 2) by_hosts.resize(report_top_gpu_names + 2);
    std::vector<std::pair<std::string, double>> names;
    for (const auto& [key, count] : by_hosts) {
        const std::vector<Row> texts =
            db.query("SELECT vendor, name FROM summary_gpus WHERE key = $1", {key});
        // The empty check comes first because the other branches may read texts[0]; a NULL vendor
        // or name becomes empty text.
        names.emplace_back(texts.empty() ? "?"
                           : key == other_gpu_key
                               ? std::string(beyond_bounds_label)
                               : texts[0][0].value_or("") + " " + texts[0][1].value_or(""),
                           static_cast<double>(count));
    }
    const size_t shown_gpus = shown_on_their_own(names, report_top_gpu_names);
    // Ties, until now in key order, are put in order of the text drawn.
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
    // With 40 names of 100 hosts in sum, and 30 drawn that sum to 85, the bar reads "other GPUs
    // (10 names)" and stands at 15.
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
    return gpus;
}

}  // namespace journals
