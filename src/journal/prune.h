// Retention: the detail of old journals goes, their daily summaries stay.
#pragma once

#include <string>

#include "journal/database.h"

namespace journals {

struct PruneResult {
    long long journals = 0, tasks = 0;
};

// Removes the readings, tasks, verbatim records, active-task lists and new-work-unit counts of
// the imported journals the project received before `before` (seconds since 1970). Each
// journal's own row stays, so its bytes are never imported again, and so do its summaries, so
// the report over its days still draws; it is marked pruned. Works a bounded number of
// journals per transaction, so that importers running meanwhile wait little. Throws
// DatabaseError.
PruneResult prune_journals(Database& db, long long before);

// The `prune` command: exit status 0, 2 when the database fails.
int prune_command(const std::string& url, long long before);

}  // namespace journals
