#include "frame/ownership.h"

#include "client/link.h"
#include "common_defs.h"
#include "frame/clock.h"
#include "frame/journal.h"
#include "frame/messages.h"
#include "frame/state.h"
#include "platform/platform.h"
#include "record/formats.h"

CollectionOwnership ownership;

namespace {

constexpr char lock_suffix[] = ".lock";
// How often a waiting task looks at the lock again, and how long it leaves the collection to a
// killed owner that the client is about to restart.
constexpr int64_t lock_poll_ms = 2000;
constexpr int64_t owner_restart_wait_ms = 10000;

constexpr char wait_record[] = "%s attente cache;%s;%d\n";
static_assert(record_formats::same_layout(wait_record, record_formats::cache_wait));
constexpr char unlocked_record[] = "%s cache sans verrou;%s\n";
static_assert(record_formats::same_layout(unlocked_record, record_formats::cache_unlocked));
constexpr char collection_held_message[] = "%s Cache tenu par la tache %s, attente\n";
constexpr char no_lock_message[] = "%s Verrou du cache impossible, cache utilise sans verrou\n";

// A task name as one field of a journal record.
std::string as_field(const std::string& text) {
    std::string field;
    for (char c : text) field += c == ';' || static_cast<unsigned char>(c) < ' ' ? '_' : c;
    return field.empty() ? "?" : field;
}

// Whether the client still has the task to run or finish: a task killed by the client or the
// system is restarted, and its collection waits for it. A client that cannot be asked leaves
// the question open, and the collection is taken as it always was. The outcome is not noted
// for the cycles' requests, which would otherwise pause after a failure here.
bool client_still_runs(const std::string& task) {
    if (client_link.get_all_results() != 0) return false;
    for (const RESULT* r : client_link.all_results.results)
        if (task == r->name) return r->state <= RESULT_FILES_DOWNLOADED;
    return false;
}

void note_wait(const std::string& owner) {
    const std::string name = as_field(owner);
    if (ownership.waited_for != name)
        message(collection_held_message, msg_prefix().c_str(), name.c_str());
    ownership.waited_for = name;
}

// The directory that holds the cache, locked in place of a lock file that allows no lock.
std::string cache_directory(const std::string& cache_path) {
    const size_t end = cache_path.find_last_of("/\\");
    if (end == std::string::npos) return ".";
    return end == 0 ? cache_path.substr(0, 1) : cache_path.substr(0, end);
}

// The lock file's own name, as the journal gives it.
std::string lock_file_name(const std::string& path) {
    const size_t end = path.find_last_of("/\\");
    return end == std::string::npos ? path : path.substr(end + 1);
}

}  // namespace

std::string collection_lock_path(const std::string& cache_path) { return cache_path + lock_suffix; }

void take_collection(void (*load)()) {
    const std::string path = collection_lock_path(task_files.cache_path);
    const int64_t since = clock_now();
    for (;;) {
        // A process that holds the lock already (start-up run again) keeps it.
        platform::FileLock lock = ownership.lock >= 0
                                      ? platform::FileLock::taken
                                      : platform::lock_file(path, task_files.task, ownership.lock);
        if (lock == platform::FileLock::failed)
            lock = platform::lock_file(cache_directory(task_files.cache_path), task_files.task,
                                       ownership.lock);
        if (lock == platform::FileLock::held) {
            note_wait(platform::read_small_file(path));
            clock_sleep_ms(lock_poll_ms);
            continue;
        }
        ownership.unlocked = lock == platform::FileLock::failed;
        if (ownership.unlocked) message(no_lock_message, msg_prefix().c_str());
        load();
        const std::string owner = found_mark.task;
        if (owner.empty() || owner == task_files.task || !client_still_runs(owner)) {
            if (!ownership.waited_for.empty()) ownership.waited_seconds = clock_now() - since;
            return;
        }
        // Another task's tables, in the middle of its run: not ours to read or to replace.
        collection = CollectionState{};
        found_mark = TaskMark{};
        task_files.cache_unreadable = 0;
        platform::unlock_file(ownership.lock);
        note_wait(owner);
        clock_sleep_ms(owner_restart_wait_ms);
    }
}

void write_collection_wait_record() {
    if (ownership.waited_for.empty() && !ownership.unlocked) return;
    if (!ownership.waited_for.empty())
        journal.printf(wait_record, msg_prefix().c_str(), ownership.waited_for.c_str(),
                       static_cast<int>(ownership.waited_seconds));
    if (ownership.unlocked)
        journal.printf(
            unlocked_record, msg_prefix().c_str(),
            as_field(lock_file_name(collection_lock_path(task_files.cache_path))).c_str());
    journal.flush();
}
