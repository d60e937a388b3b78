#include "accounting/completion.h"

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accounting/survey.h"
#include "client/link.h"
#include "client/state_document.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "frame/state.h"
#include "frame/text.h"
#include "platform/platform.h"
#include "record/formats.h"

TextTable output_size_map;

namespace {

constexpr const char* upload_record = "%lld;upload;%s\n";
static_assert(record_formats::same_layout(upload_record, record_formats::upload));
constexpr const char* download_record = "%lld;download;%s\n";
static_assert(record_formats::same_layout(download_record, record_formats::download));
constexpr const char* conso_record = "%lld;conso|%s;%s\n";
static_assert(record_formats::same_layout(conso_record, record_formats::conso));
constexpr const char* check_record = "%lld;check|%s;%s\n";
static_assert(record_formats::same_layout(check_record, record_formats::check));
constexpr const char* occupation_record = "%lld;occupation;%s\n";
static_assert(record_formats::same_layout(occupation_record, record_formats::occupation));
constexpr const char* duree_record = "%lld;duree|%s;%s;\n";
static_assert(record_formats::same_layout(duree_record, record_formats::duree));
constexpr const char* run_record_with_resources = "%lld;run;%s;%s;%lld;%s;\n";
static_assert(record_formats::same_layout(run_record_with_resources, record_formats::run_finished));
constexpr const char* run_record = "%lld;run;%s;%s;%lld;\n";
static_assert(record_formats::same_layout(run_record, record_formats::run_finished_bare));
constexpr const char* active_task_line = "Activetask\t%s\n";
static_assert(record_formats::same_layout(active_task_line, record_formats::activetask));
constexpr const char* state_unavailable_message = "%s Erreur wu_terminee (chargement state)\n";

// A Download value that was never measured: never completed, never reported.
constexpr const char* unknown_download = "inconnu";
// The client's state of a result whose output files have been uploaded.
constexpr int uploaded_state = 5;

// Names collected during one pass of close_finished_results or prune_file_table.
std::vector<std::string> scratch_names;

// The work unit of a task: its name up to its last "_", or the whole name.
std::string work_unit_name(const std::string& task_name) {
    auto last = task_name.rfind('_');
    return last == std::string::npos ? task_name : task_name.substr(0, last);
}

std::string output_file_key(const std::string& task_name, long long index) {
    return task_name + "_" + std::to_string(index);
}

template <typename Table>
const typename Table::mapped_type* find_entry(const Table& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

std::string result_description(const std::string& task_name) {
    auto description = find_entry(collection.Result, task_name);
    return description ? *description : std::string();
}

// What the client says about a finished task that has been uploaded.
struct FinalState {
    std::string cpu_text;
    std::string elapsed_text;
    std::string plan_class;
};

// From client_state.xml: the first result element with this name, if its state is 5.
bool final_state_from_file(const std::string& task_name, FinalState& final_state) {
    pugi::xml_node result = client_state.result_element(task_name);
    if (!result) return false;
    if (std::string(result.child_value("state")) != std::to_string(uploaded_state)) return false;
    final_state.cpu_text = result.child_value("final_cpu_time");
    final_state.elapsed_text = result.child_value("final_elapsed_time");
    final_state.plan_class = journal_field(result.child_value("plan_class"));
    return true;
}

// The all-results list by name, the first of a name winning. A finished-task pass and an
// output-file pass load the list at most once, so each indexes it once for all its tasks;
// single calls scan it.
struct ResultsByName {
    bool in_pass = false;
    bool built = false;
    std::unordered_map<std::string_view, const RESULT*> first;
};
ResultsByName pass_results;

const RESULT* find_listed_result(const std::string& task_name) {
    if (!pass_results.in_pass) {
        for (const RESULT* result : client_link.all_results.results) {
            if (task_name == result->name) return result;
        }
        return nullptr;
    }
    if (!pass_results.built) {
        pass_results.built = true;
        for (const RESULT* result : client_link.all_results.results) {
            pass_results.first.try_emplace(result->name, result);
        }
    }
    auto found = pass_results.first.find(task_name);
    return found == pass_results.first.end() ? nullptr : found->second;
}

// From the all-results list: the first result with this name, if uploaded and ready to report.
bool final_state_from_rpc(const std::string& task_name, FinalState& final_state) {
    const RESULT* result = find_listed_result(task_name);
    if (!result || !result->ready_to_report || result->state != uploaded_state) return false;
    final_state.cpu_text = truncated_text(result->final_cpu_time);
    final_state.elapsed_text = truncated_text(result->final_elapsed_time);
    final_state.plan_class = journal_field(result->plan_class);
    return true;
}

void compose_final_texts(const std::string& task_name, const FinalState& final_state) {
    const std::string description = result_description(task_name);
    if (!collection.Duree.count(task_name)) {
        collection.Duree[task_name] =
            description + ";" + final_state.cpu_text + ";" + final_state.elapsed_text;
    }
    auto size = output_size_map.find(task_name);
    if (size != output_size_map.end()) {
        collection.Upload[task_name] =
            description + ";" + size->second + ";" + final_state.cpu_text;
        output_size_map.erase(size);
    }
    auto download = collection.Download.find(task_name);
    // A download text no longer ending in ";" has been completed already.
    if (download != collection.Download.end() && download->second != unknown_download &&
        !download->second.empty() && download->second.back() == ';') {
        download->second += final_state.plan_class + ";" + final_state.cpu_text;
    }
}

// The names of this cycle's active tasks, so that telling a finished task costs one look-up.
std::unordered_set<std::string_view> active_task_names() {
    std::unordered_set<std::string_view> names;
    names.reserve(client_link.active_results.results.size());
    for (const RESULT* result : client_link.active_results.results) names.insert(result->name);
    return names;
}

void remove_output_file_entries(const std::string& task_name, long long count) {
    for (long long i = 0; i <= count; ++i) {
        collection.Size_file_result.erase(output_file_key(task_name, i));
    }
}

// Writes what was gathered about a finished task and removes all its entries but Result.
void report_and_forget(const std::string& task_name) {
    const long long cycle_start = progress.cycle_start;
    const std::string work_unit = work_unit_name(task_name);
    const char* name = task_name.c_str();

    if (auto upload = find_entry(collection.Upload, task_name)) {
        journal.printf(upload_record, cycle_start, upload->c_str());
        collection.Upload.erase(task_name);
    }
    if (auto download = find_entry(collection.Download, task_name)) {
        if (*download != unknown_download) {
            journal.printf(download_record, cycle_start, download->c_str());
        }
        collection.Download.erase(task_name);
    }
    if (auto conso = find_entry(collection.Conso, task_name)) {
        journal.printf(conso_record, cycle_start, work_unit.c_str(), conso->c_str());
        collection.Conso.erase(task_name);
    }
    if (auto check = find_entry(collection.Check, task_name)) {
        journal.printf(check_record, cycle_start, work_unit.c_str(), check->c_str());
        collection.Check.erase(task_name);
    }
    if (auto occupation = find_entry(collection.Occupation, task_name)) {
        journal.printf(occupation_record, cycle_start, occupation->c_str());
        collection.Occupation.erase(task_name);
    }
    if (auto duree = find_entry(collection.Duree, task_name)) {
        journal.printf(duree_record, cycle_start, work_unit.c_str(), duree->c_str());
        collection.Duree.erase(task_name);
    }

    const std::string description = result_description(task_name);
    const std::string task_key = task_name + ";" + description;
    if (auto run = find_entry(collection.Run, task_key)) {
        const long long count = truncate_toward_zero(*run);
        auto resources = resources_map.find(task_key);
        if (resources != resources_map.end()) {
            journal.printf(run_record_with_resources, cycle_start, name, description.c_str(), count,
                           resources->second.c_str());
            resources_map.erase(resources);
        } else {
            journal.printf(run_record, cycle_start, name, description.c_str(), count);
        }
        collection.Run.erase(task_key);
    }

    collection.Delai.erase(task_name);
    collection.Dir.erase(task_name);
    collection.Ecart_releve.erase(task_name);
    collection.Prochain_releve.erase(task_name);
    auto known_files = find_entry(collection.Nb_file_result, task_name);
    remove_output_file_entries(task_name, known_files ? *known_files : 0);
    collection.Nb_file_result.erase(task_name);
}

}  // namespace

void close_finished_results() {
    scratch_names.clear();
    client_state.invalidate();
    const std::unordered_set<std::string_view> active = active_task_names();
    pass_results = ResultsByName{};
    pass_results.in_pass = true;
    for (const auto& [task_name, description] : collection.Result) {
        if (active.count(task_name)) continue;
        // Without the client's state every further call would fail too, each after the
        // link's wait of 31 seconds; the remaining tasks are closed in a later cycle.
        if (wu_terminee(task_name) == -1) break;
        report_and_forget(task_name);
        scratch_names.push_back(task_name);
    }
    pass_results = ResultsByName{};
    for (const auto& task_name : scratch_names) collection.Result.erase(task_name);
}

int wu_terminee(const std::string& task_name) {
    if (!client_state.ensure_loaded(StateFallback::get_all_results)) {
        message(state_unavailable_message, msg_prefix().c_str());
        return -1;
    }
    FinalState final_state;
    const bool uploaded = client_state.source() == "file"
                              ? final_state_from_file(task_name, final_state)
                              : final_state_from_rpc(task_name, final_state);
    if (uploaded) compose_final_texts(task_name, final_state);
    return 0;
}

void track_output_files() {
    bool state_unavailable = false;
    bool state_read = false;
    pass_results = ResultsByName{};
    pass_results.in_pass = true;
    for (const auto& [task_name, description] : collection.Result) {
        auto dir = collection.Dir.find(task_name);
        if (dir == collection.Dir.end()) continue;

        double total = 0;
        int mark = 0;
        int& known_count = collection.Nb_file_result[task_name];
        const int probe_limit = known_count;
        // One index beyond the known count, so that a newly written file is found.
        for (int i = 0; i <= probe_limit; ++i) {
            const std::string key = output_file_key(task_name, i);
            double size = 0;
            if (platform::file_size(dir->second + "/" + key, size)) {
                total += size;
                collection.Size_file_result[key] = size;
                mark = i + 1;
            } else if (auto last_seen = find_entry(collection.Size_file_result, key)) {
                total += *last_seen;
            }
        }

        if (mark > 0) {
            output_size_map[task_name] = text_printf("%f", total);
            if (mark > known_count) known_count = mark;
            continue;
        }
        // Without the client's state every further call would wait for the link in vain;
        // those tasks are tried again in the next pass.
        if (known_count <= 0 || state_unavailable) continue;
        // Every output file seen before has gone: the task may have been uploaded. The
        // client's state is read afresh once per pass, not once per such task: a report of
        // many tasks at once would otherwise read the whole state as many times in one second.
        if (!state_read) {
            client_state.invalidate();
            state_read = true;
        }
        if (wu_terminee(task_name) == -1) {
            state_unavailable = true;
            continue;
        }
        remove_output_file_entries(task_name, known_count);
        collection.Nb_file_result.erase(task_name);
        collection.Dir.erase(dir);
    }
    pass_results = ResultsByName{};
}

void write_active_task_lines() {
    for (const auto& entry : active_task_list) journal.printf(active_task_line, entry.c_str());
}

void prune_file_table() {
    scratch_names.clear();
    for (const auto& [path, size] : collection.File) {
        if (!platform::path_exists(path)) scratch_names.push_back(path);
    }
    for (const auto& path : scratch_names) collection.File.erase(path);
}
