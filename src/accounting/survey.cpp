/*
 * Walks the client's active results once per cycle and turns them into table entries and journal
 * records. Each result is either learned, when collection.Result has no description for it, or
 * followed for a change of resources; only executing ones go on to add to the CPU load, the active
 * list, the project report and the run accounting. Each step answers with a Next value: carry on,
 * leave this task, or stop the walk because the client state cannot be had. The description stored
 * at learning is the base of the keys in resources_map and collection.Run, so it must stay the
 * same from cycle to cycle.
 */
#include "accounting/survey.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "accounting/run_accounting.h"
#include "client/link.h"
#include "client/state_document.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "frame/options.h"
#include "frame/state.h"
#include "frame/text.h"
#include "host/host.h"
#include "platform/platform.h"
#include "record/formats.h"

TextTable resources_map;
std::vector<std::string> active_task_list;
double cpu_load = 0.0;

namespace {

const char* const active_results_failed = "%s Erreur reception active_result\n";
const char* const new_project_name_missing =
    "%s Erreur assignation project_name (node result) - project_url: %s\n";
const char* const known_project_name_missing = "%s Erreur assignation project_name (node result)\n";
const char* const user_friendly_name_missing =
    "%s Erreur assignation user_friendly_name (node app) - app_name: %s\n";
const char* const input_size_failed = "Erreur assignation taille wu\n";
const char* const app_size_failed = "Erreur assignation taille application\n";
const char* const platform_missing =
    "%s Erreur assignation platform (node app_version) - app_name: %s - version_num: %s\n";

// The build stops when a format here no longer matches the layout of its counterpart in
// record/formats.h, so the two have to change together.
constexpr const char* delai_record = "%lld;delai;%s;%s|%s;;%s;%s\n";
static_assert(record_formats::same_layout(delai_record, record_formats::delai));
constexpr const char* resources_record = "%lld;resources;%s;%s;%s\n";
static_assert(record_formats::same_layout(resources_record, record_formats::resources));
constexpr const char* active_project_record = "%lld;active_project;%s;%s;%d;%d;%s\n";
static_assert(record_formats::same_layout(active_project_record, record_formats::active_project));
constexpr const char* projet_record = "projet;%s;%s\n";
static_assert(record_formats::same_layout(projet_record, record_formats::projet));

// These texts also feed the load, through the number that begins them: such a task adds 0.01 to
// cpu_load, while one with the default text adds 1.
const char* const non_cpu_intensive_resources = "0.01 CPUs";
const char* const default_resources = "1 CPUs";

// What the survey does after one step of a task.
enum class Next { go_on, next_task, end_pass };

// The slots' directory for this survey: asked once, not once per executing task.
std::string survey_slots_directory;

long long cycle_start_value() { return static_cast<long long>(progress.cycle_start); }

// All the conditions must hold. A task suspended by itself or through its project is still learned
// and followed, but adds nothing to the load, the run count or the readings.
bool is_executing(const RESULT& result) {
    return result.state == 2 && !result.suspended_via_gui && !result.project_suspended_via_gui &&
           result.active_task && result.active_task_state == 1;
}

// Needs the client state loaded: a non-CPU-intensive project is asked for.
std::string resources_text(const RESULT& result) {
    // The client's own text comes first. The plan class is tested before the project, so the state
    // is searched only when the result itself does not settle the matter.
    if (result.resources[0] != '\0') return journal_field(result.resources);
    if (std::string(result.plan_class) == "nci" ||
        client_state.project_is_non_cpu_intensive(result.project_url)) {
        return non_cpu_intensive_resources;
    }
    return default_resources;
}

// Input files not seen before count toward the task's input data; a file shared with an
// earlier task is in the File table already and is neither measured nor counted again.
void measure_input_files(const std::string& task_name, const std::string& wu_name,
                         const std::string& directory, const std::string& counted_as) {
    // With files of 100 and 50 bytes, the first already in the File table, the sum is 50. If all
    // are known the task still gets an entry, with 0.000000; if one cannot be sized, the function
    // returns without writing an entry.
    double sum = 0.0;
    for (const std::string& file_name : client_state.workunit_file_names(wu_name)) {
        std::string path = directory + "/" + file_name;
        if (collection.File.count(path)) continue;
        double size = 0.0;
        if (!platform::file_size(path, size)) {
            message("%s", input_size_failed);
            return;
        }
        sum += size;
        collection.File[path] = size;
    }
    collection.Download[task_name] = counted_as + ";" + text_printf("%f", sum) + ";";
}

// Unlike the input files, an application file that cannot be sized is left out of the sum, and
// only a total of zero counts as failure. The App table must already hold this application: the []
// below would otherwise insert an empty name, which lookup_user_friendly_name would then find and
// return as missing.
void measure_application_files(const std::string& app_name, int version_num,
                               const std::string& directory, const std::string& project) {
    const std::string app_field = journal_pair_half(app_name);
    double sum = 0.0;
    for (const std::string& file_name :
         client_state.app_version_file_names(app_name, version_num)) {
        double size = 0.0;
        if (platform::file_size(directory + "/" + file_name, size)) sum += size;
    }
    if (sum == 0.0) {
        message("%s", app_size_failed);
        return;
    }
    collection.Dl_app[app_name] =
        project + ";" + app_field + "|" + collection.App[app_name] + ";" + text_printf("%f", sum);
}

// The platform from the Platform table, else looked up (measuring the application's files
// on the way when they come from client_state.xml). Empty when it cannot be found.
std::string lookup_platform(const std::string& app_name, int version_num,
                            const std::string& directory, const std::string& project) {
    std::string version_text = std::to_string(version_num);
    // Application "foo" in version 712 has the key "foo_712".
    std::string key = app_name + "_" + version_text;
    auto found = collection.Platform.find(key);
    if (found != collection.Platform.end()) return found->second;

    // Dl_app is keyed by application alone, so once one version has been measured the others are
    // not, as long as its entry stays.
    if (client_state.source() == "file" && !collection.Dl_app.count(app_name)) {
        measure_application_files(app_name, version_num, directory, project);
    }
    std::string platform_text =
        journal_field(client_state.app_version_platform(app_name, version_num));
    // An empty platform is not remembered, so a later survey asks for it again.
    if (platform_text.empty()) {
        message(platform_missing, msg_prefix().c_str(), app_name.c_str(), version_text.c_str());
        return {};
    }
    collection.Platform[key] = platform_text;
    return platform_text;
}

// The Delai entry marks the task as judged, both for this function and for count_unmet_results at
// the end of the task. The count therefore has to be made in the same pass that stores the entry;
// an entry stored without it would hide a new work unit from both.
void note_deadlines(const RESULT& result, const std::string& task_name, const std::string& project,
                    const std::string& app_name) {
    if (collection.Delai.count(task_name)) return;
    std::string deadline = truncated_text(result.report_deadline);
    std::string received = truncated_text(result.received_time);
    const std::string& user_friendly_name = collection.App[app_name];
    const std::string app_field = journal_pair_half(app_name);
    if (result.received_time > static_cast<double>(collection.Last_new_wu)) {
        ++collection.New_wu[project + ";" + app_field + "|" + user_friendly_name];
    }
    collection.Delai[task_name] = received + ";" + deadline;
    journal.printf(delai_record, cycle_start_value(), project.c_str(), app_field.c_str(),
                   user_friendly_name.c_str(), received.c_str(), deadline.c_str());
}

void write_resources_record(const std::string& task_name, const std::string& description,
                            const std::string& resources) {
    journal.printf(resources_record, cycle_start_value(), task_name.c_str(), description.c_str(),
                   resources.c_str());
}

// A task met for the first time: learn and store its description, report it.
// Both kinds of task leave their project name, their description and the resources text the
// resources map holds for them (looked up once, for the steps that follow).
Next learn_new_task(const RESULT& result, std::string& project, std::string& description,
                    const std::string*& stored_resources) {
    const std::string task_name = result.name;
    const std::string url = result.project_url;
    // No task can be learned or followed without the client state, so the whole walk ends rather
    // than this task alone.
    if (!client_state.ensure_loaded(StateFallback::get_state)) return Next::end_pass;

    project = lookup_project_name(url);
    // A return from here down to the storing of the Result entry leaves the task unknown, so the
    // next survey that lists it starts learning it again.
    if (project.empty()) {
        message(new_project_name_missing, msg_prefix().c_str(), url.c_str());
        return Next::next_task;
    }

    const std::string wu_name = result.wu_name;
    const std::string app_name = client_state.workunit_app_name(wu_name);
    const std::string app_field = journal_pair_half(app_name);
    const std::string user_friendly_name = lookup_user_friendly_name(app_name);
    if (user_friendly_name.empty()) {
        message(user_friendly_name_missing, msg_prefix().c_str(), app_name.c_str());
        return Next::next_task;
    }

    const std::string directory = project_directory(run_options.data_dir, url);
    collection.Dir[task_name] = directory;
    collection.Nb_file_result[task_name] = 0;

    if (client_state.source() == "file") {
        measure_input_files(task_name, wu_name, directory,
                            project + ";" + app_field + "|" + user_friendly_name);
    }

    const std::string platform_text =
        lookup_platform(app_name, result.version_num, directory, project);
    if (platform_text.empty()) return Next::next_task;

    note_deadlines(result, task_name, project, app_name);

    // The fields are model, project, application pair, platform and plan class. The text is fixed
    // from here on: follow_known_task reuses the stored copy, so the task's keys do not move even
    // if host.model later changes.
    description = host.model + ";" + project + ";" + app_field + "|" + collection.App[app_name] +
                  ";" + platform_text + ";" + journal_field(result.plan_class);
    collection.Result[task_name] = description;

    const std::string task_key = task_name + ";" + description;
    const std::string resources = resources_text(result);
    // The caller receives a pointer into the map, so this entry must not be erased while
    // survey_task is still working on the task.
    stored_resources = &resources_map.try_emplace(task_key, resources).first->second;
    write_resources_record(task_name, description, resources);
    // Starting at zero gives a task that never executes a Run entry too, and write_end_run_records
    // then writes it with 0.
    collection.Run[task_key] = 0.0;
    return Next::go_on;
}

// A task known from earlier cycles: only its resources may have changed.
Next follow_known_task(const RESULT& result, const std::string& known_description,
                       std::string& project, std::string& description,
                       const std::string*& stored_resources) {
    const std::string task_name = result.name;
    // Needed for a known task as well, because resources_text may ask whether the project is
    // non-CPU-intensive.
    if (!client_state.ensure_loaded(StateFallback::get_state)) return Next::end_pass;

    project = lookup_project_name(result.project_url);
    if (project.empty()) {
        message(known_project_name_missing, msg_prefix().c_str());
        return Next::next_task;
    }

    description = known_description;
    const std::string resources = resources_text(result);
    // A task known from a saved description has no entry yet in a new process, so its first survey
    // writes a record even if nothing changed. After that a record follows only a different text,
    // such as "1 CPUs" becoming "2 CPUs".
    auto [entry, inserted] = resources_map.try_emplace(task_name + ";" + description, resources);
    if (inserted || entry->second != resources) {
        entry->second = resources;
        write_resources_record(task_name, description, resources);
    }
    stored_resources = &entry->second;
    return Next::go_on;
}

// The first executing task of a project in this own task reports the project.
Next report_active_project(const RESULT& result, const std::string& project) {
    auto& reported = collection.Active_project;
    if (std::find(reported.begin(), reported.end(), project) != reported.end()) {
        return Next::go_on;
    }
    if (!client_state.ensure_loaded(StateFallback::get_state)) return Next::end_pass;
    const std::string url = result.project_url;
    const std::string host_id = client_state.project_host_id(url);
    const int mhz = measure_cpu_mhz();
    journal.printf(active_project_record, cycle_start_value(), project.c_str(), host.model.c_str(),
                   host.client_ncpus, mhz, host_id.c_str());
    journal.printf(projet_record, journal_field(url).c_str(), project.c_str());
    // Added after both records are written: had the state been unavailable above, the project
    // would stay unreported and be tried again with its next executing task.
    reported.push_back(project);
    return Next::go_on;
}

Next survey_task(const RESULT& result) {
    std::string project;
    std::string description;
    const std::string* stored_resources = nullptr;
    const std::string task_name = result.name;
    auto known = collection.Result.find(task_name);
    Next next =
        known != collection.Result.end()
            ? follow_known_task(result, known->second, project, description, stored_resources)
            : learn_new_task(result, project, description, stored_resources);
    // The pointer to the resources text is set only on the paths that answer go_on, so this test
    // must stay ahead of its use below.
    if (next != Next::go_on || !is_executing(result)) return next;

    const std::string& resources = *stored_resources;
    cpu_load += resources_cpu_count(resources);
    active_task_list.push_back(description + ";" + resources);

    next = report_active_project(result, project);
    if (next != Next::go_on) return next;

    account_executing_task(result, task_name, description,
                           survey_slots_directory.empty()
                               ? std::string()
                               : survey_slots_directory + std::to_string(result.slot));
    return Next::go_on;
}

}  // namespace

// Reads the leading digits and points only: "0.5 CPUs" gives 0.5, and a text with no number in
// front gives 0. The rest of the text, such as a GPU share, does not enter the load.
double resources_cpu_count(const std::string& resources) {
    size_t length = resources.find_first_not_of("0123456789.");
    std::string prefix = resources.substr(0, length);
    if (prefix.empty()) return 0.0;
    return std::atof(prefix.c_str());
}

// The project name from the Project table, else from the client state (then remembered).
std::string lookup_project_name(const std::string& url) {
    auto found = collection.Project.find(url);
    if (found != collection.Project.end()) return found->second;
    std::string name = journal_field(client_state.project_name(url));
    // An empty name is not stored, because a later lookup would find it and report the project as
    // missing without asking the state again.
    if (!name.empty()) collection.Project[url] = name;
    return name;
}

std::string lookup_user_friendly_name(const std::string& app_name) {
    auto found = collection.App.find(app_name);
    if (found != collection.App.end()) return found->second;
    std::string name = journal_pair_half(client_state.app_user_friendly_name(app_name));
    if (!name.empty()) collection.App[app_name] = name;
    return name;
}

bool survey_active_results() {
    // Done before the request, so the early return on failure leaves the state invalidated too.
    client_state.invalidate();
    int retval = client_link.get_active_results();
    if (retval != 0) {
        message(active_results_failed, msg_prefix().c_str());
        // Sets the failure time, which makes a request sent within the next 31 seconds wait. The
        // return comes before the resets below, so cpu_load and active_task_list keep the values
        // of the last successful survey.
        record_request_outcome(retval);
        return false;
    }
    // Clears the failure time before the walk, so that a state request made during it does not
    // wait for an older failure.
    record_request_outcome(0);
    active_task_list.clear();
    // compute_correction_factor uses the sum of the cycle before, so the load must not be reset
    // any earlier than this.
    cpu_load = 0.0;
    survey_slots_directory = slots_directory();

    for (const RESULT* result : client_link.active_results.results) {
        // Stopping early keeps what has been gathered so far and still returns true; the tasks not
        // reached are missing from this cycle's load and run counts.
        if (survey_task(*result) == Next::end_pass) break;
    }
    client_state.invalidate();
    return true;
}
