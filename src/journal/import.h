// Importing journals into the relational schema, one transaction per journal.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "record/check.h"
#include "journal/database.h"

namespace journals {

// Deadlocks and serialization failures are rerun after a growing, randomised pause; the
// number of attempts is bounded.
template <typename F>
auto with_retries(F&& f) {
    static thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 1;; ++attempt) {
        try {
            return f();
        } catch (const DatabaseError& e) {
            if (!e.retryable || attempt == 8) throw;
            const int pause = (25 << std::min(attempt, 6)) + static_cast<int>(random() % 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
}

enum class ImportOutcome { imported, already_imported, invalid, unreadable };

struct ImportResult {
    ImportOutcome outcome = ImportOutcome::imported;
    CheckResult check;
    long long tasks = 0;
    long long readings = 0;
    bool refusal_recorded = false;  // an invalid or unreadable journal, recorded as refused
};

// Where a journal comes from, as BOINC's daemons tell it, and what BOINC's own database says
// of its canonical result when the import runs in a BOINC project.
struct Origin {
    std::optional<long long> work_unit, result;
    // BOINC's host and user of the result: the journal's host is keyed by this host, its own
    // host id kept beside it as a claim. Without them the claim stands, marked as such.
    std::optional<long long> host, user;
    // When the project received the result (seconds since 1970, the server's clock): the day
    // the journal counts on. Without it, the file's modification time, else the import's.
    std::optional<long long> received;
};

// Checks and imports one journal in one transaction: an invalid journal leaves nothing
// behind but its row in `journals` marked refused, with the reason; a journal whose bytes
// were imported (or refused) before adds nothing. Throws DatabaseError.
ImportResult import_journal(Database& db, const std::string& path, const Origin& origin = {});

// Records a work unit whose canonical result has no output file, once. Throws DatabaseError.
void record_missing_output(Database& db, std::optional<long long> work_unit,
                           std::optional<long long> result);

// Records a work unit that ended without a canonical result. Throws DatabaseError.
void record_failed_work_unit(Database& db, long long work_unit, long long error_mask);

// The `import` command: exit status 0 when every journal was imported, found imported
// before, or refused and recorded; 2 only for what a later retry can cure (the database
// cannot be reached or keeps failing).
int import_command(const std::string& url, const std::vector<std::string>& files,
                   const Origin& origin = {});
// A work unit whose canonical result names no output file: recorded as a refused journal of
// that work unit (once per work unit, when the daemon gives it), status 0.
int missing_output_command(const std::string& url, std::optional<long long> work_unit,
                           std::optional<long long> result = std::nullopt);
int failed_work_unit_command(const std::string& url, long long work_unit, long long error_mask);

// Journal bytes as they are stored in a text column: UTF-8, with each byte that is NUL or
// not part of valid UTF-8 (and each byte of the characters U+F700..U+F7FF themselves) stored
// as the character U+F700 + byte. Valid texts without those characters are unchanged, the
// bytes can be had back, and both databases hold the same value.
std::string stored_text(std::string_view bytes);
std::string original_bytes(std::string_view stored);

// A database URL with its password replaced by "***", for messages.
std::string without_password(const std::string& url);

}  // namespace journals
