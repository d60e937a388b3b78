#include "frame/startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/link.h"
#include "filesys.h"
#include "frame/clock.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "frame/options.h"
#include "frame/ownership.h"
#include "frame/state.h"
#include "platform/platform.h"
#include "record/formats.h"

namespace {

constexpr const char* invalid_options_message = "%s %s\n";
constexpr const char* initialisation_message = "%s initialisation\n";
constexpr const char* boinc_init_failed_message = "%s boinc_init returned %d\n";
constexpr const char* output_open_failed_message = "%s output open failed:\n";
constexpr const char* resolved_name_message = "%s resolved name %s, retval %s\n";
constexpr const char* method_record = "%s method 3;%d\n";
static_assert(record_formats::same_layout(method_record, record_formats::method));
constexpr const char* length_record = "Longueur_wu;%d\n";
static_assert(record_formats::same_layout(length_record, record_formats::longueur_wu));
constexpr const char* credit_record = "Credit_cycle;%f;%d\n";
static_assert(record_formats::same_layout(credit_record, record_formats::credit_cycle));
constexpr const char* checkpoint_unreadable_message =
    "%s Erreur lecture checkpoint (%s), fichier de sortie conserve\n";
constexpr const char* cache_unreadable_message =
    "%s Erreur lecture cache (%s), cache conserve sans mise a jour\n";

constexpr const char* output_name = "out";
constexpr const char* checkpoint_name = "checkpoint";
constexpr const char* cache_name = "cache";
constexpr int path_length = 512;

std::string resolve(const char* logical_name) {
    char physical[path_length] = "";
    boinc_resolve_filename(logical_name, physical, sizeof physical);
    return physical;
}

enum class CheckpointFound { none, read, unreadable };

// A file that could not be opened for this reason is not there; any other reason (no access, a
// lock, a loop of links) means it exists and may hold data.
bool absent(int open_errno) { return open_errno == ENOENT || open_errno == ENOTDIR; }

// Reads the three checkpoint lines into `saved`. A checkpoint that exists but cannot be read (a
// lock held by a virus scanner, a directory in its place) is told apart from a missing one.
CheckpointFound read_checkpoint(TaskProgress& saved, int& error) {
    FILE* checkpoint = platform::open_for_reading(task_files.checkpoint_path, error);
    if (!checkpoint) return absent(error) ? CheckpointFound::none : CheckpointFound::unreadable;
    errno = 0;
    saved.cycle_counter = static_cast<int>(read_checkpoint_line(checkpoint));
    saved.cycle_start = read_checkpoint_line(checkpoint);
    saved.run_start = read_checkpoint_line(checkpoint);
    error = errno;
    const bool failed = std::ferror(checkpoint);
    std::fclose(checkpoint);
    return failed ? CheckpointFound::unreadable : CheckpointFound::read;
}

void restore_collection() {
    // Read as it was written, byte for byte, and without keeping another task from replacing it.
    int error = 0;
    FILE* cache = platform::open_for_reading(task_files.cache_path, error);
    if (cache) {
        errno = 0;
        const bool read = load_cache(cache);
        error = errno;
        std::fclose(cache);
        if (read) return;
    } else if (absent(error)) {
        return;
    }
    task_files.cache_unreadable = error != 0 ? error : EIO;
    message(cache_unreadable_message, msg_prefix().c_str(),
            std::strerror(task_files.cache_unreadable));
}

// An end of task interrupted after its block was decided: the journal goes back to where the
// block began, so that the block is written once, whole, after the restart's header records.
void cut_interrupted_end_block() {
    double size = 0;
    if (!platform::file_size(task_files.output_path, size)) return;
    if (size > static_cast<double>(found_mark.journal_length))
        platform::truncate_file(task_files.output_path,
                                static_cast<uint64_t>(found_mark.journal_length));
}

// A mark describes the journal its task had written: a journal that is gone, shorter than the
// mark says, or (when the mark carries its digest) starting with other bytes, was started
// afresh by a new task under the same path (in test mode every task's journal is "out" in the
// current directory), or put there by something else, and the mark is not that task's.
bool journal_matches(const TaskMark& mark) {
    double size = 0;
    if (!platform::file_size(task_files.output_path, size)) return false;
    const int64_t least = std::max(mark.journal_size, mark.ending ? mark.journal_length : 0);
    if (size < static_cast<double>(least)) return false;
    if (!mark.journal_digest) return true;
    uint64_t digest = 0;
    return file_head_digest(task_files.output_path, mark.journal_size, digest) &&
           digest == *mark.journal_digest;
}

// Without start-up data (a run outside any client) there is no project directory: the cache
// then stays in the current directory rather than landing in the file-system root.
std::string cache_path_for(bool test_mode, const char* project_dir) {
    if (test_mode || project_dir[0] == '\0') return cache_name;
    return std::string(project_dir) + "/" + cache_name;
}

[[noreturn]] void report_output_open_failure(int retval, int open_errno) {
    std::string prefix = msg_prefix();
    message(output_open_failed_message, prefix.c_str());
    message(resolved_name_message, prefix.c_str(), task_files.output_path.c_str(),
            std::strerror(retval));
    errno = open_errno;
    std::perror("open");
    std::exit(1);
}

}  // namespace

int restore_task(int& open_errno) {
    TaskProgress saved;
    int checkpoint_error = 0;
    const CheckpointFound checkpoint = read_checkpoint(saved, checkpoint_error);
    take_collection(restore_collection);
    remove_stale_cache_temps();
    remove_stale_checkpoint_temp();

    // The cache is written before the checkpoint: when it holds this task's own mark, it tells
    // the cycle its tables describe, also when the checkpoint is a cycle behind or unreadable.
    const bool own_mark = !task_files.task.empty() && found_mark.task == task_files.task &&
                          task_files.cache_unreadable == 0 && journal_matches(found_mark);
    if (!own_mark) found_mark = TaskMark{};
    if (own_mark) {
        progress.cycle_counter = found_mark.cycle_counter;
        progress.cycle_start = found_mark.cycle_start;
        progress.run_start = saved.run_start;
    } else if (checkpoint == CheckpointFound::read) {
        progress = saved;
    }
    if (checkpoint == CheckpointFound::unreadable) {
        message(checkpoint_unreadable_message, msg_prefix().c_str(),
                std::strerror(checkpoint_error != 0 ? checkpoint_error : EIO));
    }
    cache_progress = progress;
    if (found_mark.ending) cut_interrupted_end_block();

    // Only a task with no trace of an earlier run starts a new journal.
    const bool new_task = checkpoint == CheckpointFound::none && !own_mark;
    errno = 0;
    const int retval = journal.open(task_files.output_path.c_str(), new_task ? "wb" : "ab");
    open_errno = errno;
    return retval;
}

void write_header_records() {
    int mhz = measure_cpu_mhz();
    journal.printf(method_record, msg_prefix().c_str(), mhz);
    // The planned length is a 32-bit product; formed wider, so huge options wrap instead of
    // overflowing.
    const int length =
        static_cast<int>(static_cast<int64_t>(run_options.cycle_count) * run_options.cycle_length);
    journal.printf(length_record, length);
    journal.printf(credit_record, run_options.credit_per_cycle, run_options.cycle_count);
    journal.flush();
}

std::string task_name_for(const char* result_name, const std::string& output_path) {
    if (result_name[0] != '\0') return result_name;
    const bool absolute =
        !output_path.empty() && (output_path[0] == '/' || output_path[0] == '\\' ||
                                 (output_path.size() > 1 && output_path[1] == ':'));
    return absolute ? output_path : platform::current_dir() + "/" + output_path;
}

void start_task(int argc, char** argv) {
    platform::start_sockets();
    run_options = parse_run_options(argc, argv);
    check_run_options(run_options, clock_now());
    if (!run_options.error.empty()) {
        message(invalid_options_message, msg_prefix().c_str(), run_options.error.c_str());
        std::exit(1);
    }
    client_link.rpc_port = run_options.rpc_port;

    // Said to whatever standard error the task was started with, and again to the one the BOINC
    // runtime opens when that is another file: the Windows client starts its tasks with none, so
    // there the line reaches stderr.txt (and the client's report) only from the second place.
    const std::string first_error_file = platform::standard_error_file();
    message(initialisation_message, msg_prefix().c_str());
    int retval = boinc_init();
    const std::string error_file = platform::standard_error_file();
    if (!error_file.empty() && error_file != first_error_file)
        message(initialisation_message, msg_prefix().c_str());
    if (retval != 0) {
        message(boinc_init_failed_message, msg_prefix().c_str(), retval);
        std::exit(retval);
    }
    if (!run_options.test_mode) {
        boinc_get_init_data(init_data);
        run_options.data_dir = derive_data_dir();
    }

    task_files.output_path = resolve(output_name);
    task_files.checkpoint_path = resolve(checkpoint_name);
    task_files.cache_path = cache_path_for(run_options.test_mode, init_data.project_dir);
    task_files.task = task_name_for(init_data.result_name, task_files.output_path);

    int open_errno = 0;
    retval = restore_task(open_errno);
    if (retval != 0) report_output_open_failure(retval, open_errno);

    progress.run_start = clock_now();
    if (collection.Last_new_wu == 0) collection.Last_new_wu = progress.run_start;

    write_header_records();
    write_collection_wait_record();
}
