#include "frame/startup.h"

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
#include "frame/state.h"
#include "platform/platform.h"

APP_INIT_DATA init_data;

namespace {

constexpr const char* kInvalidOptionsMessage = "%s %s\n";
constexpr const char* kInitialisationMessage = "%s initialisation\n";
constexpr const char* kBoincInitFailedMessage = "%s boinc_init returned %d\n";
constexpr const char* kOutputOpenFailedMessage = "%s output open failed:\n";
constexpr const char* kResolvedNameMessage = "%s resolved name %s, retval %s\n";
constexpr const char* kMethodRecord = "%s method 3;%d\n";
constexpr const char* kLengthRecord = "Longueur_wu;%d\n";
constexpr const char* kCreditRecord = "Credit_cycle;%f;%d\n";

constexpr const char* kOutputName = "out";
constexpr const char* kCheckpointName = "checkpoint";
constexpr const char* kCacheName = "cache";
constexpr int kPathLength = 512;

std::string resolve(const char* logical_name) {
    char physical[kPathLength] = "";
    boinc_resolve_filename(logical_name, physical, sizeof physical);
    return physical;
}

// Opens the journal in the mode the checkpoint calls for and restores the task's progress.
// Returns the journal's open result; `open_errno` keeps the system's reason for a failure.
int open_journal_and_restore_progress(int& open_errno) {
    FILE* checkpoint = boinc_fopen(task_files.checkpoint_path.c_str(), "r");
    const char* mode = checkpoint ? "ab" : "wb";
    errno = 0;
    int retval = journal.open(task_files.output_path.c_str(), mode);
    open_errno = errno;
    if (!checkpoint) return retval;
    progress.cycle_counter = static_cast<int>(read_checkpoint_line(checkpoint));
    progress.cycle_start = read_checkpoint_line(checkpoint);
    progress.run_start = read_checkpoint_line(checkpoint);
    std::fclose(checkpoint);
    return retval;
}

// Without start-up data (a run outside any client) there is no project directory: the cache
// then stays in the current directory rather than landing in the file-system root.
std::string cache_path_for(bool test_mode, const char* project_dir) {
    if (test_mode || project_dir[0] == '\0') return kCacheName;
    return std::string(project_dir) + "/" + kCacheName;
}

[[noreturn]] void report_output_open_failure(int retval, int open_errno) {
    std::string prefix = msg_prefix();
    message(kOutputOpenFailedMessage, prefix.c_str());
    message(kResolvedNameMessage, prefix.c_str(), task_files.output_path.c_str(),
            std::strerror(retval));
    errno = open_errno;
    std::perror("open");
    std::exit(1);
}

void restore_collection() {
    FILE* cache = boinc_fopen(task_files.cache_path.c_str(), "r");
    if (!cache) return;
    load_cache(cache);
    std::fclose(cache);
}

void write_header_records() {
    int mhz = measure_cpu_mhz();
    journal.printf(kMethodRecord, msg_prefix().c_str(), mhz);
    // The planned length is a 32-bit product; formed wider, so huge options wrap instead of
    // overflowing.
    const int length =
        static_cast<int>(static_cast<int64_t>(run_options.cycle_count) * run_options.cycle_length);
    journal.printf(kLengthRecord, length);
    journal.printf(kCreditRecord, run_options.credit_per_cycle, run_options.cycle_count);
    journal.flush();
}

}  // namespace

void start_task(int argc, char** argv) {
    platform::start_sockets();
    run_options = parse_run_options(argc, argv);
    check_run_options(run_options, clock_now());
    if (!run_options.error.empty()) {
        message(kInvalidOptionsMessage, msg_prefix().c_str(), run_options.error.c_str());
        std::exit(1);
    }
    client_link.rpc_port = run_options.rpc_port;

    message(kInitialisationMessage, msg_prefix().c_str());
    int retval = boinc_init();
    if (retval != 0) {
        message(kBoincInitFailedMessage, msg_prefix().c_str(), retval);
        std::exit(retval);
    }
    if (!run_options.test_mode) {
        boinc_get_init_data(init_data);
        run_options.data_dir = derive_data_dir();
    }

    task_files.output_path = resolve(kOutputName);
    task_files.checkpoint_path = resolve(kCheckpointName);
    task_files.cache_path = cache_path_for(run_options.test_mode, init_data.project_dir);

    int open_errno = 0;
    retval = open_journal_and_restore_progress(open_errno);
    if (retval != 0) report_output_open_failure(retval, open_errno);

    restore_collection();

    progress.run_start = clock_now();
    if (collection.Last_new_wu == 0) collection.Last_new_wu = progress.run_start;

    write_header_records();
}
