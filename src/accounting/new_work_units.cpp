/*
 * Closes a counting period and writes the summary records at the end of the task: new work units,
 * application sizes and runs per task. The count of new work has two sources, the survey, which
 * adds to collection.New_wu as it learns tasks, and a pass here over the full result list for the
 * results it has no entry for. The other two writers only read tables filled earlier and leave
 * them unchanged.
 */
#include "accounting/new_work_units.h"

#include <string>

#include "accounting/survey.h"
#include "client/link.h"
#include "client/state_document.h"
#include "frame/clock.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "frame/state.h"
#include "frame/text.h"
#include "record/formats.h"

namespace {

constexpr const char* new_wu_record = "%lld;New_wu;%s;%d\n";
static_assert(record_formats::same_layout(new_wu_record, record_formats::new_wu));
constexpr const char* dl_app_record = "%lld;Dl_app;%s;\n";
static_assert(record_formats::same_layout(dl_app_record, record_formats::dl_app));
constexpr const char* run_record_with_resources = "%lld;run;%s;%lld;%s\n";
static_assert(record_formats::same_layout(run_record_with_resources, record_formats::run_end));
constexpr const char* run_record = "%lld;run;%s;%lld\n";
static_assert(record_formats::same_layout(run_record, record_formats::run_end_bare));

constexpr const char* all_results_failed_message = "%s Erreur reception result (new WU)\n";
constexpr const char* project_name_missing_message =
    "%s Erreur assignation project_name (recherche new_wu)\n";
constexpr const char* app_name_missing_message =
    "%s Erreur assignation app_name (recherche new_wu)\n";
constexpr const char* user_friendly_name_missing_message =
    "%s Erreur assignation user_friendly_name (recherche new_wu)\n";

// Counts the received results that the survey never met (or whose entries have gone).
void count_unmet_results() {
    for (const RESULT* result : client_link.all_results.results) {
        // The survey applies this same strict test, so the two counts cover one period. With
        // Last_new_wu at 1000, a result received at 1000 belongs to the period before and one
        // received at 1001 is counted.
        if (!(result->received_time > static_cast<double>(collection.Last_new_wu))) continue;
        // A Delai entry means note_deadlines has already judged this result, so counting it here
        // would count it twice.
        if (collection.Delai.count(result->name)) continue;
        const std::string project = lookup_project_name(result->project_url);
        if (project.empty()) {
            message(project_name_missing_message, msg_prefix().c_str());
            continue;
        }
        const std::string app_name = client_state.workunit_app_name(result->wu_name);
        if (app_name.empty()) {
            message(app_name_missing_message, msg_prefix().c_str());
            continue;
        }
        const std::string user_friendly_name = lookup_user_friendly_name(app_name);
        if (user_friendly_name.empty()) {
            message(user_friendly_name_missing_message, msg_prefix().c_str());
            continue;
        }
        ++collection.New_wu[project + ";" + app_name + "|" + user_friendly_name];
    }
}

}  // namespace

void count_new_work_units() {
    // The last cycle's document and active list are let go before the all-results list
    // arrives, so that the end of the task holds no more than one cycle does.
    client_state.reset();
    client_link.active_results.clear();
    const int outcome = client_link.get_all_results();
    if (outcome != 0) message(all_results_failed_message, msg_prefix().c_str());
    record_request_outcome(outcome);
    // The state is asked for only once the result list has arrived; without either of them the
    // counts gathered by the survey stand alone.
    if (outcome == 0 && client_state.ensure_loaded(StateFallback::get_state)) {
        count_unmet_results();
    }
    // The counting period ends here whether or not the count could be made.
    collection.Last_new_wu = clock_now();
    // Runs after a failed request too, so the survey's own counts are still written. The records
    // carry the end of the period as their time.
    for (const auto& [count_key, count] : collection.New_wu) {
        journal.printf(new_wu_record, static_cast<long long>(collection.Last_new_wu),
                       count_key.c_str(), count);
    }
    // Emptied together with the move of Last_new_wu: a count left here would be written again in
    // the next period.
    collection.New_wu.clear();
}

void write_dl_app_records() {
    // The key is not written, since the stored text already holds project, application and size.
    for (const auto& [app_name, files_text] : collection.Dl_app) {
        journal.printf(dl_app_record, static_cast<long long>(progress.cycle_start),
                       files_text.c_str());
    }
}

void write_end_run_records() {
    const long long cycle_start = progress.cycle_start;
    // A run is a sum of correction factors, so it can be fractional: three cycles at 0.5 give 1.5,
    // written as 1.
    for (const auto& [task_key, run] : collection.Run) {
        // resources_map lives only as long as the process, so a task not surveyed since it started
        // has no text here and gets the shorter record.
        auto resources = resources_map.find(task_key);
        if (resources != resources_map.end()) {
            journal.printf(run_record_with_resources, cycle_start, task_key.c_str(),
                           truncate_toward_zero(run), resources->second.c_str());
        } else {
            journal.printf(run_record, cycle_start, task_key.c_str(), truncate_toward_zero(run));
        }
    }
}
