/*
 * Deletes the detail rows of imported journals received before a given time, while the journal
 * rows themselves stay and are stamped with pruned_at. The work goes in transactions of up to 200
 * journals, and prune_journals repeats them until one finds nothing. That loop ends because the
 * stamp keeps a pruned journal out of the next selection.
 */
#include "journal/prune.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "journal/import.h"
#include "journal/schema.h"
#include "journal/summaries.h"
#include "record/check.h"

namespace journals {

namespace {

// Journals pruned per transaction.
constexpr int prune_batch = 200;

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One batch: the ids it pruned.
std::vector<std::string> prune_batch_of(Database& db, long long before, PruneResult& result) {
    std::vector<std::string> ids;
    db.begin();
    try {
        // The bound is exclusive: with before = 1000, a journal received at 999 is taken and one
        // received at 1000 is not.
        for (const Row& r : db.query(
                 "SELECT id FROM journals WHERE status = 'imported' AND pruned_at IS NULL AND "
                 "received_at < $1 ORDER BY id LIMIT " + std::to_string(prune_batch),
                 {std::to_string(before)}))
            ids.push_back(*r[0]);
        if (ids.empty()) {
            db.rollback();
            return ids;
        }
        std::string list;
        // Ids 3 and 7 give "3, 7", the list that the IN clauses below share.
        for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
        // A journal imported before the summaries existed has them added first.
        for (const std::string& id : ids) add_to_summaries(db, std::atoll(id.c_str()));
        // Counted before the deletes, since afterwards the rows may be gone.
        const long long tasks = std::atoll(
            db.query("SELECT count(*) FROM tasks WHERE journal_id IN (" + list + ")")
                .at(0)
                .at(0)
                .value_or("0")
                .c_str());
        for (const char* table : journal_detail_tables)
            db.execute(std::string("DELETE FROM ") + table + " WHERE journal_id IN (" + list + ")");
        // In the same transaction as the deletes, so a journal is never marked while its details
        // remain, nor the reverse.
        db.execute("UPDATE journals SET pruned_at = $1 WHERE id IN (" + list + ")",
                   {std::to_string(now_seconds())});
        db.commit();
        // Added only after the commit, so a batch that fails and is run again is not counted
        // twice.
        result.journals += static_cast<long long>(ids.size());
        result.tasks += tasks;
    } catch (...) {
        db.rollback();
        throw;
    }
    return ids;
}

}  // namespace

PruneResult prune_journals(Database& db, long long before) {
    PruneResult result;
    // A batch that deadlocks with an importer is run again after a pause.
    while (!with_retries([&] { return prune_batch_of(db, before, result); }).empty()) {
    }
    return result;
}

int prune_command(const std::string& url, long long before) {
    if (const std::string problem = database_url_problem(url); !problem.empty()) {
        std::fprintf(stderr, "sondrel-journal: %s\n", problem.c_str());
        return 2;
    }
    // Only a SQLite URL is a file path that can be looked up here.
    if (!is_postgres_url(url) && !std::filesystem::exists(url)) {
        std::fprintf(stderr, "sondrel-journal: no database %s\n", journals::quoted(url).c_str());
        return 2;
    }
    PruneResult result;
    try {
        std::unique_ptr<Database> db = open_database(url);
        create_schema(*db);
        result = prune_journals(*db, before);
    } catch (const DatabaseError& e) {
        // Batches committed before the error stay pruned though no totals are printed; a later run
        // goes on with the rest.
        std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(e.what()).c_str());
        return 2;
    }
    std::printf("pruned %lld journals (%lld tasks); their daily summaries stay\n",
                result.journals, result.tasks);
    return 0;
}

}  // namespace journals
