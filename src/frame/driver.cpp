#include "frame/driver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "accounting/completion.h"
#include "accounting/correction.h"
#include "accounting/new_work_units.h"
#include "accounting/survey.h"
#include "boinc_api.h"
#include "client/link.h"
#include "client/state_document.h"
#include "error_numbers.h"
#include "frame/clock.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "frame/options.h"
#include "frame/state.h"
#include "host/host.h"
#include "record/formats.h"


namespace {

constexpr char cycle_record[] = "%s cycle%d\n";
static_assert(record_formats::same_layout(cycle_record, record_formats::cycle));
constexpr char checkpoint_failed_message[] = "%s checkpoint failed %s\n";
constexpr char cc_status_error_message[] = "%s Erreur reception cc_status\n";
constexpr char network_suspended_message[] = "%s Activite reseau suspendue\n";
constexpr char no_active_project_message[] = "%s Aucun projet actif\n";
constexpr char journal_unwritten_message[] =
    "%s Erreur ecriture fichier de sortie: %lld octets non ecrits\n";

// Set when one more cycle is due while the counter stands at the largest value it can hold:
// that cycle then runs with the counter kept there, and the count stays at that value too.
bool extra_cycle_at_limit = false;

void extend_by_one_cycle() {
    if (progress.cycle_counter < std::numeric_limits<int>::max()) {
        run_options.cycle_count = progress.cycle_counter + 1;
    } else {
        run_options.cycle_count = progress.cycle_counter;
        extra_cycle_at_limit = true;
    }
}

bool cycle_left() {
    if (progress.cycle_counter < run_options.cycle_count) return true;
    return std::exchange(extra_cycle_at_limit, false);
}

// A restarted task that had already checkpointed its last cycle runs one more cycle when the
// client cannot be asked or its network is suspended.
void extend_after_restart() {
    const int result = client_link.get_cc_status();
    record_request_outcome(result);
    if (result != 0) {
        message(cc_status_error_message, msg_prefix().c_str());
        extend_by_one_cycle();
        return;
    }
    if (client_link.cc_status.network_suspend_reason != 0) {
        message(network_suspended_message, msg_prefix().c_str());
        extend_by_one_cycle();
    }
}

// Waits until a cycle length has passed since the last cycle start. When the system clock has
// been set back behind that start, the remaining time would be the whole set-back on top of
// the cycle; the wait is therefore never longer than one cycle length in all.
void wait_for_cycle_start() {
    const int64_t length = run_options.cycle_length;
    int64_t waited = 0;
    now = clock_now();
    while (now - progress.cycle_start < length && waited < length) {
        int64_t wait = progress.cycle_start + length - now;
        if (wait > length - waited) wait = length - waited;
        clock_sleep_ms(wait * 1000);
        waited += wait;
        now = clock_now();
    }
}

void report_progress() {
    // The divisor is formed in 64 bits so that the largest cycle count cannot overflow it.
    const float fraction = static_cast<float>(progress.cycle_counter) /
                           static_cast<float>(int64_t{run_options.cycle_count} + 1);
    boinc_fraction_done(fraction);
}

// What the end of the task needs from the process-local lists, carried in the cache's mark, so
// that a restart right before the end still writes the last survey's lines.
void note_task_mark() {
    task_mark.active_tasks = active_task_list;
    task_mark.journal_size = journal.whole_length();
    task_mark.journal_digest.reset();
    if (static_cast<int64_t>(journal.head().size()) >=
        std::min<int64_t>(task_mark.journal_size, journal_head_length))
        task_mark.journal_digest = journal_head_digest(journal.head(), task_mark.journal_size);
    task_mark.resources.clear();
    for (const auto& [task_key, run] : collection.Run) {
        auto resources = resources_map.find(task_key);
        if (resources != resources_map.end()) {
            task_mark.resources[task_key] = resources->second;
        } else if (auto saved = found_mark.resources.find(task_key);
                   saved != found_mark.resources.end()) {
            task_mark.resources[task_key] = saved->second;
        }
    }
}

void checkpoint_cycle() {
    now = clock_now();
    note_task_mark();
    const int result = write_checkpoint();
    if (result != 0)
        message(checkpoint_failed_message, msg_prefix().c_str(), std::strerror(result));
    else
        boinc_checkpoint_completed();
}

// Watches the tasks' output files once a second until the cycle is one second short of its
// length. A clock set back behind the cycle's start ends the watch: the loop head then waits
// at most one cycle length, instead of the watch running until the old time comes round.
void watch_output_files() {
    const int64_t length = run_options.cycle_length;
    now = clock_now();
    if (now - progress.cycle_start >= length - 1) return;
    do {
        track_output_files();
        now = clock_now();
        clock_sleep_ms(1000);
    } while (now - progress.cycle_start < length - 1 && now >= progress.cycle_start);
}

// One cycle. False when the host phase ended it early (the client status test is then skipped).
bool run_one_cycle() {
    progress.cycle_start = clock_now();
    client_state.reset();
    if (progress.cycle_counter < std::numeric_limits<int>::max()) ++progress.cycle_counter;
    journal.printf(cycle_record, msg_prefix().c_str(), progress.cycle_counter);
    journal.flush();

    if (run_host_phase() == HostPhase::end_cycle) return false;
    journal.flush();
    compute_correction_factor();

    if (survey_active_results()) close_finished_results();
    journal.flush();

    report_progress();
    checkpoint_cycle();
    watch_output_files();
    return true;
}

// After the last cycle: a suspended network, or a single Run entry, adds one cycle.
void check_for_extension() {
    const int result = client_link.get_cc_status();
    record_request_outcome(result);
    if (result != 0) {
        message(cc_status_error_message, msg_prefix().c_str());
        return;
    }
    if (client_link.cc_status.network_suspend_reason != 0) {
        message(network_suspended_message, msg_prefix().c_str());
        extend_by_one_cycle();
    } else if (collection.Run.size() == 1) {
        message(no_active_project_message, msg_prefix().c_str());
        extend_by_one_cycle();
    }
}

// The end-of-task block is composed in full and saved in the cache's mark, with the journal's
// length before it, before any of it reaches the file: a restart at any instant after that cuts
// the journal back and writes the same block once more, so it appears exactly once.
void end_task() {
    note_task_mark();
    // Tasks of the last survey keep their resources text when this process made no survey.
    for (const auto& [task_key, resources] : task_mark.resources)
        resources_map.try_emplace(task_key, resources);
    const int64_t block_offset = journal.end_offset();
    const size_t before_block = journal.pending();
    count_new_work_units();
    write_dl_app_records();
    write_end_run_records();
    write_active_task_lines();
    prune_file_table();
    collection.Run.clear();
    task_mark.ending = true;
    task_mark.journal_length = block_offset;
    task_mark.end_block.clear();
    const std::string block = journal.pending_text().substr(before_block);
    for (size_t start = 0; start < block.size();) {
        size_t end = block.find('\n', start);
        if (end == std::string::npos) end = block.size();
        task_mark.end_block.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    write_checkpoint();  // the task is over: nothing is left to retry
}

// An end of task interrupted by a kill: start-up has cut its block off the journal; it is
// written again exactly as it was decided.
void repeat_end_block() {
    task_mark = found_mark;
    for (const std::string& line : found_mark.end_block) {
        journal.write_text(line.c_str());
        journal.write_text("\n");
    }
}

// A journal whose bytes could not all be written is no result: the client must report a failure
// rather than upload it.
int finish_journal() {
    journal.flush();
    if (journal.pending() == 0) return 0;
    message(journal_unwritten_message, msg_prefix().c_str(),
            static_cast<long long>(journal.pending()));
    return ERR_WRITE;
}

}  // namespace

int run_cycles_until_end() {
    if (found_mark.ending) {
        repeat_end_block();
        return finish_journal();
    }
    // Until this process surveys, the last survey is the one the cache's mark carries.
    if (!found_mark.task.empty()) active_task_list = found_mark.active_tasks;
    if (progress.cycle_counter == 0) clear_task_tables();
    extra_cycle_at_limit = false;
    if (progress.cycle_counter >= run_options.cycle_count) extend_after_restart();
    now = clock_now();

    while (cycle_left()) {
        wait_for_cycle_start();
        const bool completed = run_one_cycle();
        if (completed && progress.cycle_counter >= run_options.cycle_count) check_for_extension();
    }

    end_task();
    return finish_journal();
}

void run_cycles() {
    boinc_finish(run_cycles_until_end());
    __builtin_unreachable();
}
