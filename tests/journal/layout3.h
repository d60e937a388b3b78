// A journal database as layout 3 laid it out, made from one of this layout: the journals and
// readings without the columns layout 4 added, and the daily summaries of layout 3, whose host
// sets were the hashes of the claimed ids.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "journal/database.h"

// Rebuilds an open database in place, in an order the steps depend on: the view goes first, then
// journals and task_readings are copied into narrower tables that take over their names, then the
// view is made again on top of them. The summary tables are dropped and made again empty, and the
// version number is written last. The view and the tables dropped here must exist beforehand,
// since none of the drops says IF EXISTS.
inline void turn_into_layout_3(journals::Database& db) {
    const bool postgres = db.is_postgres();
    // SQLite then stores the rows in primary key order, with no separate rowid. PostgreSQL has no
    // such clause, so it gets nothing.
    const std::string clustered = postgres ? "" : " WITHOUT ROWID";
    // PostgreSQL refuses to drop a table that a foreign key refers to; CASCADE drops that
    // constraint and keeps the referring table's rows.
    const std::string cascade = postgres ? " CASCADE" : "";
    if (!postgres) db.execute("PRAGMA foreign_keys=OFF");
    // The view reads task_readings, so it must be gone before that table is dropped and replaced.
    db.execute("DROP VIEW readings");
    const std::string key = postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    // The columns are named once for both sides of the copy, so each must exist in the present
    // table and in the definition. The ids are copied too, so journal_id still finds its journal.
    for (const auto& [table, definition, columns] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"journals",
              "id " + key +
                  ", identity TEXT UNIQUE, file_name TEXT NOT NULL, wu_id BIGINT, "
                  "result_id BIGINT, status TEXT NOT NULL, reason TEXT, bytes BIGINT NOT NULL, "
                  "lines "
                  "BIGINT NOT NULL, host_id BIGINT, process_runs BIGINT, cycles BIGINT, first_time "
                  "BIGINT, last_time BIGINT, planned_seconds BIGINT, credit_per_cycle DOUBLE "
                  "PRECISION, cycle_count BIGINT, mhz BIGINT, verbatim_records BIGINT, imported_at "
                  "BIGINT, summarized BIGINT, pruned_at BIGINT",
              "id, identity, file_name, wu_id, result_id, status, reason, bytes, lines, host_id, "
              "process_runs, cycles, first_time, last_time, planned_seconds, credit_per_cycle, "
              "cycle_count, mhz, verbatim_records, imported_at, summarized, pruned_at"},
             {"task_readings",
              "journal_id BIGINT NOT NULL, key TEXT NOT NULL, task TEXT NOT NULL, readings TEXT "
              "NOT NULL, PRIMARY KEY (journal_id, key)",
              "journal_id, key, task, readings"}}) {
        db.execute("CREATE TABLE " + table + "_layout3 (" + definition + ")");
        db.execute("INSERT INTO " + table + "_layout3 (" + columns + ") SELECT " + columns +
                   " FROM " + table);
        // Only after the copy: this removes the old rows and indexes, and frees the name for the
        // rename.
        db.execute("DROP TABLE " + table + cascade);
        db.execute("ALTER TABLE " + table + "_layout3 RENAME TO " + table);
    }
    // The view as layout 3 had it.
    db.execute(postgres ? "CREATE VIEW readings AS SELECT r.journal_id, r.task, CAST(e.seq AS "
                          "BIGINT) AS seq FROM task_readings r CROSS JOIN LATERAL "
                          "json_array_elements(CAST(r.readings AS json)) WITH ORDINALITY AS "
                          "e(v, seq)"
                        : "CREATE VIEW readings AS SELECT r.journal_id, r.task, e.key + 1 AS seq "
                          "FROM task_readings r, json_each(r.readings) e");
    // The rows are not carried over, as the hosts columns made below hold another kind of content.
    for (const char* table :
         {"summary_days", "summary_applications", "summary_application_days", "summary_bins",
          "summary_gpus", "summary_gpu_days", "summary_candidates"})
        db.execute(std::string("DROP TABLE ") + table);
    // summary_applications goes without the clustered suffix because SQLite assigns its id from
    // the rowid.
    for (const std::string& statement : std::vector<std::string>{
             "CREATE TABLE summary_days (period BIGINT NOT NULL, day BIGINT NOT NULL, journals "
             "BIGINT NOT NULL, tasks BIGINT NOT NULL, readings BIGINT NOT NULL, hosts TEXT NOT "
             "NULL, PRIMARY KEY (period, day))" +
                 clustered,
             std::string("CREATE TABLE summary_applications (id ") +
                 (postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY") +
                 ", key TEXT NOT NULL UNIQUE, project TEXT, user_friendly_name TEXT, app TEXT)",
             "CREATE TABLE summary_application_days (app BIGINT NOT NULL, period BIGINT NOT NULL, "
             "day BIGINT NOT NULL, tasks BIGINT NOT NULL, hosts TEXT NOT NULL, PRIMARY KEY (app, "
             "period, day))" +
                 clustered,
             "CREATE TABLE summary_bins (figure BIGINT NOT NULL, period BIGINT NOT NULL, app "
             "BIGINT NOT NULL, bucket BIGINT NOT NULL, day BIGINT NOT NULL, count BIGINT NOT "
             "NULL, low DOUBLE PRECISION NOT NULL, high DOUBLE PRECISION NOT NULL, PRIMARY KEY "
             "(figure, period, app, bucket, day))" +
                 clustered,
             "CREATE TABLE summary_gpus (key TEXT PRIMARY KEY, vendor TEXT NOT NULL, name TEXT "
             "NOT NULL)" +
                 clustered,
             "CREATE TABLE summary_gpu_days (key TEXT NOT NULL, period BIGINT NOT NULL, day "
             "BIGINT NOT NULL, hosts TEXT NOT NULL, PRIMARY KEY (key, period, day))" +
                 clustered,
             "CREATE TABLE summary_candidates (day BIGINT NOT NULL, host_hash BIGINT NOT NULL, "
             "journal_id BIGINT NOT NULL, host_id BIGINT NOT NULL, task TEXT NOT NULL, readings "
             "BIGINT NOT NULL, PRIMARY KEY (day, host_hash, journal_id))" +
                 clustered,
             "DELETE FROM schema_version",
             "INSERT INTO schema_version (version) VALUES (3)",
         })
        db.execute(statement);
    // Set for the connection whatever it was before; SQLite does not check the rows already stored
    // when this is turned on.
    if (!postgres) db.execute("PRAGMA foreign_keys=ON");
}
