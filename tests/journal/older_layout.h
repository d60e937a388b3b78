// The journal database as the program laid it out before its tables had a schema_version:
// primary keys of raw texts. A database of this layout must still open, moved to keys.
#pragma once

#include <string>
#include <vector>

// Builds the SQL that lays out the database and returns it without running it; the caller executes
// the statements in list order. The tables come first, then the indexes, then the view over
// task_readings, so that whatever a statement refers to has been made before it. The two engines
// share all the text but the type of the journals' id and the view. Apart from failed_work_units,
// the tables hang on journals through journal_id, so deleting a journal takes its rows along
// wherever foreign keys are enforced.
inline std::vector<std::string> older_layout_statements(bool postgres) {
    // Both forms number a new journal when the insert gives no id. SQLite does so only for the
    // exact type INTEGER, which makes the column the rowid; BIGINT PRIMARY KEY would not be filled
    // in.
    const std::string key = postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    // journals must stay ahead of the tables that reference it, because PostgreSQL looks the
    // referenced table up at creation. IF NOT EXISTS leaves a table that is already there as it
    // is, even if its columns differ. identity is unique but may be NULL, and NULLs do not clash,
    // so many journals can lack one. The keys hold the names themselves: a task "a" in journals 1
    // and 2 makes two rows, (1, a) and (2, a).
    std::vector<std::string> statements = {
        "CREATE TABLE IF NOT EXISTS journals ("
        " id " + key + ","
        " identity TEXT UNIQUE,"
        " file_name TEXT NOT NULL,"
        " wu_id BIGINT,"
        " result_id BIGINT,"
        " status TEXT NOT NULL,"
        " reason TEXT,"
        " bytes BIGINT NOT NULL,"
        " lines BIGINT NOT NULL,"
        " host_id BIGINT,"
        " process_runs BIGINT,"
        " cycles BIGINT,"
        " first_time BIGINT,"
        " last_time BIGINT,"
        " planned_seconds BIGINT,"
        " credit_per_cycle DOUBLE PRECISION,"
        " cycle_count BIGINT,"
        " mhz BIGINT,"
        " verbatim_records BIGINT,"
        " imported_at BIGINT)",
        "CREATE TABLE IF NOT EXISTS failed_work_units ("
        " wu_id BIGINT PRIMARY KEY,"
        " error_mask BIGINT,"
        " recorded_at BIGINT)",
        // What each journal says about its host, GPUs, displays, projects and applications is
        // that journal's claim: keyed by the journal, so no journal changes another's rows.
        "CREATE TABLE IF NOT EXISTS hosts ("
        " journal_id BIGINT PRIMARY KEY REFERENCES journals(id) ON DELETE CASCADE,"
        " host_id BIGINT,"
        " model TEXT,"
        " client_ncpus BIGINT,"
        " local_ncpus BIGINT)",
        "CREATE TABLE IF NOT EXISTS displays ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " device_id TEXT NOT NULL,"
        " device_text TEXT,"
        " host_id BIGINT,"
        " PRIMARY KEY (journal_id, device_id))",
        "CREATE TABLE IF NOT EXISTS gpus ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " vendor TEXT NOT NULL,"
        " device_num BIGINT NOT NULL,"
        " name TEXT NOT NULL,"
        " chip BIGINT,"
        " compute_units BIGINT,"
        " clock_mhz BIGINT,"
        " host_id BIGINT,"
        " PRIMARY KEY (journal_id, vendor, device_num, name))",
        "CREATE TABLE IF NOT EXISTS projects ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " name TEXT NOT NULL,"
        " master_url TEXT,"
        " PRIMARY KEY (journal_id, name))",
        "CREATE TABLE IF NOT EXISTS journal_projects ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " project TEXT NOT NULL,"
        " project_host_id TEXT,"
        " time BIGINT,"
        " PRIMARY KEY (journal_id, project))",
        "CREATE TABLE IF NOT EXISTS applications ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " project TEXT NOT NULL,"
        " app TEXT NOT NULL,"
        " user_friendly_name TEXT,"
        " PRIMARY KEY (journal_id, project, app))",
        "CREATE TABLE IF NOT EXISTS app_files ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " project TEXT NOT NULL,"
        " app TEXT NOT NULL,"
        " bytes DOUBLE PRECISION,"
        " time BIGINT,"
        " PRIMARY KEY (journal_id, project, app))",
        "CREATE TABLE IF NOT EXISTS tasks ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " name TEXT NOT NULL,"
        " project TEXT,"
        " app TEXT,"
        " user_friendly_name TEXT,"
        " platform TEXT,"
        " plan_class TEXT,"
        " model TEXT,"
        " first_seen BIGINT,"
        " received BIGINT,"
        " deadline BIGINT,"
        " resources TEXT,"
        " input_bytes DOUBLE PRECISION,"
        " app_bytes DOUBLE PRECISION,"
        " final_cpu DOUBLE PRECISION,"
        " final_elapsed DOUBLE PRECISION,"
        " output_bytes DOUBLE PRECISION,"
        " run_count BIGINT,"
        " finished_at BIGINT,"
        " reading_count BIGINT,"
        " max_working_set BIGINT,"
        " max_slot_kib DOUBLE PRECISION,"
        " PRIMARY KEY (journal_id, name))",
        // A task's readings are one row: a JSON array of [slot_kib, working_set, cpu,
        // checkpoint_cpu] per reading. The view `readings` unnests them.
        "CREATE TABLE IF NOT EXISTS task_readings ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " task TEXT NOT NULL,"
        " readings TEXT NOT NULL,"
        " PRIMARY KEY (journal_id, task))",
        "CREATE TABLE IF NOT EXISTS new_work_units ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " time BIGINT NOT NULL,"
        " project TEXT NOT NULL,"
        " app TEXT NOT NULL,"
        " user_friendly_name TEXT,"
        " count BIGINT,"
        " PRIMARY KEY (journal_id, time, project, app))",
        "CREATE TABLE IF NOT EXISTS active_tasks ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " seq BIGINT NOT NULL,"
        " description TEXT,"
        " resources TEXT,"
        " PRIMARY KEY (journal_id, seq))",
        "CREATE TABLE IF NOT EXISTS verbatim_records ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " line BIGINT NOT NULL,"
        " text TEXT NOT NULL,"
        " PRIMARY KEY (journal_id, line))",
        "CREATE INDEX IF NOT EXISTS tasks_by_app ON tasks (project, app)",
        "CREATE INDEX IF NOT EXISTS journals_by_work_unit ON journals (wu_id)",
        // The report's time window.
        "CREATE INDEX IF NOT EXISTS journals_by_last_time ON journals (last_time)",
    };
    // The engines unnest JSON with different functions, but both branches must give the same
    // columns in the same order, so that one query works on either.
    if (postgres) {
        // LATERAL lets the function read the readings of the row beside it, and ORDINALITY counts
        // the elements from 1. The array [[10.5,200,3,1],[12,210,5,4]] gives two rows: seq 1 with
        // slot_kib 10.5 and seq 2 with slot_kib 12. An empty array gives no row. The ->> operator
        // returns text, hence the casts, and the whole numbers must be written without a fraction
        // or the cast to BIGINT fails.
        statements.push_back(
            "CREATE OR REPLACE VIEW readings AS SELECT r.journal_id, r.task, "
            "CAST(e.seq AS BIGINT) AS seq, CAST(e.v->>0 AS DOUBLE PRECISION) AS slot_kib, "
            "CAST(e.v->>1 AS BIGINT) AS working_set, CAST(e.v->>2 AS BIGINT) AS cpu, "
            "CAST(e.v->>3 AS BIGINT) AS checkpoint_cpu FROM task_readings r CROSS JOIN LATERAL "
            "json_array_elements(CAST(r.readings AS json)) WITH ORDINALITY AS e(v, seq)");
    } else {
        // json_each numbers array elements from 0, so 1 is added to match the other branch: the
        // first reading has key 0 and seq 1. json_extract returns numbers as numbers, so no casts
        // are needed, and gives NULL for a position the array does not reach. SQLite has no OR
        // REPLACE for views, so an existing one is kept.
        statements.push_back(
            "CREATE VIEW IF NOT EXISTS readings AS SELECT r.journal_id, r.task, "
            "e.key + 1 AS seq, json_extract(e.value, '$[0]') AS slot_kib, "
            "json_extract(e.value, '$[1]') AS working_set, json_extract(e.value, '$[2]') AS cpu, "
            "json_extract(e.value, '$[3]') AS checkpoint_cpu "
            "FROM task_readings r, json_each(r.readings) e");
    }
    // The entries carry no closing semicolon, so they are to be run one by one, not joined into a
    // single text.
    return statements;
}
