// The database's layout, in one place: every table, key, index and view sondrel-journal keeps,
// the layout's version and the moves from each earlier layout. Import, the summaries, prune and
// the report write and read these tables; only this file creates or changes them.
#pragma once

#include <string>
#include <vector>

#include "journal/database.h"

namespace journals {

// The layout's version, kept in `schema_version`. 1: the layout before it existed, whose
// primary keys held texts; 2: keys of texts; 3: the daily summaries, and journals whose detail
// can be pruned; 4: hosts that BOINC vouches for and days by the time the project received each
// journal, summaries with exact host sets and one journal's share bounded, journals without a
// timed record counted, and readings stored without the lists they are missing from.
constexpr long long schema_version = 4;

// The layout of a database's tables: 0 when there are none yet.
long long layout_version(Database& db);

// Creates the tables when they are missing, and moves those of an older layout to this one.
void create_schema(Database& db);

// The tables of the summaries (summary_days and the rest, written by summaries.cpp), for a new
// database and for one whose summaries are made anew.
std::vector<std::string> summary_schema_statements(const Database& db);

// The detail tables, each keyed by its journal: what prune removes of an old journal, while
// its row in `journals` and its daily summaries stay.
constexpr const char* journal_detail_tables[] = {"task_readings",    "tasks",
                                                 "verbatim_records", "active_tasks",
                                                 "new_work_units",   "summary_candidates"};

}  // namespace journals
