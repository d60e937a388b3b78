#include "journal/schema.h"

#include "journal/summaries.h"

namespace journals {

namespace {

// The tables a journal's texts name rows of. Their primary keys hold a key of those texts
// (row_key()), never the texts themselves: an index entry has a size limit (PostgreSQL's B-tree
// about 2.7 KB) and a journal's texts may be as long as its lines.
struct KeyedTable {
    const char* name;
    const char* columns;  // the definition, key column and primary key included
    const char* copied;   // the columns of the layout before keys, copied when moving to keys
    std::vector<const char*> key_texts;  // the texts `key` is made of
};

const std::vector<KeyedTable> keyed_tables = {
    {"displays",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " device_id TEXT NOT NULL,"
     " device_text TEXT,"
     " host_id BIGINT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, device_id, device_text, host_id",
     {"device_id"}},
    {"gpus",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " vendor TEXT NOT NULL,"
     " device_num BIGINT NOT NULL,"
     " name TEXT NOT NULL,"
     " chip BIGINT,"
     " compute_units BIGINT,"
     " clock_mhz BIGINT,"
     " host_id BIGINT,"
     " PRIMARY KEY (journal_id, device_num, key)",
     "journal_id, vendor, device_num, name, chip, compute_units, clock_mhz, host_id",
     {"vendor", "name"}},
    {"projects",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " name TEXT NOT NULL,"
     " master_url TEXT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, name, master_url",
     {"name"}},
    {"journal_projects",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " project_host_id TEXT,"
     " time BIGINT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, project, project_host_id, time",
     {"project"}},
    {"applications",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " app TEXT NOT NULL,"
     " user_friendly_name TEXT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, project, app, user_friendly_name",
     {"project", "app"}},
    {"app_files",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " app TEXT NOT NULL,"
     " bytes DOUBLE PRECISION,"
     " time BIGINT,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, project, app, bytes, time",
     {"project", "app"}},
    // `app_key` is the key of the task's application (project and application name).
    {"tasks",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " name TEXT NOT NULL,"
     " project TEXT,"
     " app TEXT,"
     " app_key TEXT,"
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
     " PRIMARY KEY (journal_id, key)",
     "journal_id, name, project, app, user_friendly_name, platform, plan_class, model, "
     "first_seen, received, deadline, resources, input_bytes, app_bytes, final_cpu, "
     "final_elapsed, output_bytes, run_count, finished_at, reading_count, max_working_set, "
     "max_slot_kib",
     {"name"}},
    // A task's readings are one row: a JSON array with one element per reading, the
    // reading's values without the lists it is missing from (reading_lists_statements()). The
    // view `readings` unnests them.
    {"task_readings",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " key TEXT NOT NULL,"
     " task TEXT NOT NULL,"
     " readings TEXT NOT NULL,"
     " PRIMARY KEY (journal_id, key)",
     "journal_id, task, readings",
     {"task"}},
    {"new_work_units",
     " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
     " time BIGINT NOT NULL,"
     " key TEXT NOT NULL,"
     " project TEXT NOT NULL,"
     " app TEXT NOT NULL,"
     " user_friendly_name TEXT,"
     " count BIGINT,"
     " PRIMARY KEY (journal_id, time, key)",
     "journal_id, time, project, app, user_friendly_name, count",
     {"project", "app"}},
};

// row_key() of the named text columns, in the database's SQL.
std::string row_key_sql(const Database& db, const std::vector<const char*>& columns) {
    std::string sql;
    if (!db.is_postgres()) {
        sql = "sondrel_row_key(";
        for (size_t i = 0; i < columns.size(); ++i) sql += std::string(i ? ", " : "") + columns[i];
        return sql + ")";
    }
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += " || decode('00', 'hex') || ";
        sql += std::string("convert_to(") + columns[i] + ", 'UTF8')";
    }
    return "encode(sha256(" + sql + "), 'hex')";
}

// A task's lists (slot sizes, working sets, CPU pairs) line up at their end: a list that began
// late is missing from the first readings. Each reading is stored as the values it has, in the
// order slot size, working set, CPU time, checkpoint CPU time: a bare number when it has one
// value, else an array of them; `slot_kib_from`, `working_set_from` and `cpu_from` are the
// first reading (from 0) each list holds. So a reading takes the bytes its values took in the
// journal, whatever the lists hold. Rows of the layout before have these columns NULL: their
// readings are arrays of all four values, null where a list is missing, and read as such.
std::vector<std::string> reading_lists_statements(const Database& db) {
    std::vector<std::string> statements;
    for (const char* column : {"slot_kib_from", "working_set_from", "cpu_from"})
        statements.push_back(std::string("ALTER TABLE task_readings ADD COLUMN ") + column +
                             " BIGINT");
    statements.push_back("DROP VIEW IF EXISTS readings");
    if (db.is_postgres()) {
        statements.push_back(
            "CREATE VIEW readings AS SELECT journal_id, task, seq, "
            "CAST(CASE WHEN has_slot THEN CASE WHEN is_list THEN v->>0 ELSE v#>>'{}' END END AS "
            "DOUBLE PRECISION) AS slot_kib, "
            "CAST(CASE WHEN has_set THEN CASE WHEN is_list THEN v->>CAST(has_slot AS INTEGER) "
            "ELSE v#>>'{}' END END AS BIGINT) AS working_set, "
            "CAST(CASE WHEN has_pair THEN v->>(CAST(has_slot AS INTEGER) + CAST(has_set AS "
            "INTEGER)) END AS BIGINT) AS cpu, "
            "CAST(CASE WHEN has_pair THEN v->>(CAST(has_slot AS INTEGER) + CAST(has_set AS "
            "INTEGER) + 1) END AS BIGINT) AS checkpoint_cpu "
            "FROM (SELECT r.journal_id, r.task, CAST(e.seq AS BIGINT) AS seq, e.v, "
            "json_typeof(e.v) = 'array' AS is_list, "
            "e.seq > COALESCE(r.slot_kib_from, 0) AS has_slot, "
            "e.seq > COALESCE(r.working_set_from, 0) AS has_set, "
            "e.seq > COALESCE(r.cpu_from, 0) AS has_pair "
            "FROM task_readings r CROSS JOIN LATERAL json_array_elements(CAST(r.readings AS "
            "json)) WITH ORDINALITY AS e(v, seq)) AS unnested");
    } else {
        statements.push_back(
            "CREATE VIEW readings AS SELECT journal_id, task, seq, "
            "CASE WHEN has_slot THEN CASE WHEN is_list THEN json_extract(v, '$[0]') ELSE atom "
            "END END AS slot_kib, "
            "CASE WHEN has_set THEN CASE WHEN is_list THEN json_extract(v, '$[' || has_slot || "
            "']') ELSE atom END END AS working_set, "
            "CASE WHEN has_pair THEN json_extract(v, '$[' || (has_slot + has_set) || ']') END "
            "AS cpu, "
            "CASE WHEN has_pair THEN json_extract(v, '$[' || (has_slot + has_set + 1) || ']') "
            "END AS checkpoint_cpu "
            "FROM (SELECT r.journal_id, r.task, e.key + 1 AS seq, e.value AS v, e.atom AS atom, "
            "e.type = 'array' AS is_list, "
            "e.key >= COALESCE(r.slot_kib_from, 0) AS has_slot, "
            "e.key >= COALESCE(r.working_set_from, 0) AS has_set, "
            "e.key >= COALESCE(r.cpu_from, 0) AS has_pair "
            "FROM task_readings r, json_each(r.readings) e)");
    }
    return statements;
}

// The view of the layouts before reading_lists_statements(): arrays of four values.
std::string four_value_readings_view(const Database& db) {
    if (db.is_postgres())
        return "CREATE OR REPLACE VIEW readings AS SELECT r.journal_id, r.task, "
               "CAST(e.seq AS BIGINT) AS seq, CAST(e.v->>0 AS DOUBLE PRECISION) AS slot_kib, "
               "CAST(e.v->>1 AS BIGINT) AS working_set, CAST(e.v->>2 AS BIGINT) AS cpu, "
               "CAST(e.v->>3 AS BIGINT) AS checkpoint_cpu FROM task_readings r CROSS JOIN "
               "LATERAL json_array_elements(CAST(r.readings AS json)) WITH ORDINALITY AS e(v, "
               "seq)";
    return "CREATE VIEW IF NOT EXISTS readings AS SELECT r.journal_id, r.task, "
           "e.key + 1 AS seq, json_extract(e.value, '$[0]') AS slot_kib, "
           "json_extract(e.value, '$[1]') AS working_set, json_extract(e.value, '$[2]') AS cpu, "
           "json_extract(e.value, '$[3]') AS checkpoint_cpu "
           "FROM task_readings r, json_each(r.readings) e";
}

const char* const tasks_by_app = "CREATE INDEX IF NOT EXISTS tasks_by_app ON tasks (app_key)";
// The report counts the journals refused in its window.
const char* const refusals_by_time =
    "CREATE INDEX IF NOT EXISTS journals_by_status_time ON journals (status, imported_at)";
// Prune and the report's named task take journals by the day they were received.
const char* const journals_by_received =
    "CREATE INDEX IF NOT EXISTS journals_by_received ON journals (received_at)";

std::vector<std::string> schema_statements(const Database& db) {
    const std::string key = db.serial_key();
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
        " imported_at BIGINT,"
        " summarized BIGINT,"
        " pruned_at BIGINT,"
        // Who says which host this is: 'boinc' (host_id is the canonical result's host in the
        // project's database, claimed_host_id what the journal says) or 'claimed' (the journal's
        // own word, imported without BOINC's database).
        " claimed_host_id BIGINT,"
        " user_id BIGINT,"
        " host_source TEXT,"
        // When the project received the journal, by its own clock: the day it counts on.
        " received_at BIGINT)",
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
    };
    for (const KeyedTable& table : keyed_tables)
        statements.push_back(std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (" +
                             table.columns + ")");
    statements.push_back(tasks_by_app);
    statements.push_back("CREATE INDEX IF NOT EXISTS journals_by_work_unit ON journals (wu_id)");
    // The report's time window.
    statements.push_back(
        "CREATE INDEX IF NOT EXISTS journals_by_last_time ON journals (last_time)");
    for (std::string& statement : reading_lists_statements(db))
        statements.push_back(std::move(statement));
    for (std::string& statement : summary_schema_statements(db))
        statements.push_back(std::move(statement));
    statements.push_back(refusals_by_time);
    statements.push_back(journals_by_received);
    statements.push_back("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
    statements.push_back("INSERT INTO schema_version (version) VALUES (" +
                         std::to_string(schema_version) + ")");
    return statements;
}

// From the layout whose primary keys held texts: each keyed table is written anew with its
// keys computed by the database from the stored texts, in the same transaction.
std::vector<std::string> migration_statements(const Database& db) {
    std::vector<std::string> statements = {"DROP VIEW IF EXISTS readings",
                                           "DROP INDEX IF EXISTS tasks_by_app"};
    for (const KeyedTable& table : keyed_tables) {
        const std::string name = table.name, moved = name + "_keyed";
        std::string keys = row_key_sql(db, table.key_texts);
        std::string columns = std::string(table.copied) + ", key";
        if (name == "tasks") {
            columns += ", app_key";
            keys += ", CASE WHEN project IS NULL OR app IS NULL THEN NULL ELSE " +
                    row_key_sql(db, {"project", "app"}) + " END";
        }
        statements.push_back("CREATE TABLE " + moved + " (" + table.columns + ")");
        statements.push_back("INSERT INTO " + moved + " (" + columns + ") SELECT " +
                             table.copied + ", " + keys + " FROM " + name);
        statements.push_back("DROP TABLE " + name);
        statements.push_back("ALTER TABLE " + moved + " RENAME TO " + name);
        if (db.is_postgres())
            statements.push_back("ALTER INDEX " + moved + "_pkey RENAME TO " + name + "_pkey");
    }
    statements.push_back(tasks_by_app);
    statements.push_back(four_value_readings_view(db));
    statements.push_back("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
    statements.push_back("DELETE FROM schema_version");
    statements.push_back("INSERT INTO schema_version (version) VALUES (2)");
    return statements;
}

// From keys of texts to the daily summaries: the journals' new columns and the summaries'
// tables of this layout; the summaries of the journals already imported are then added.
std::vector<std::string> summary_migration_statements(const Database& db) {
    std::vector<std::string> statements = {
        "ALTER TABLE journals ADD COLUMN summarized BIGINT",
        "ALTER TABLE journals ADD COLUMN pruned_at BIGINT",
    };
    for (std::string& statement : summary_schema_statements(db))
        statements.push_back(std::move(statement));
    statements.push_back(refusals_by_time);
    return statements;
}

// To hosts that BOINC vouches for and days by the time of receipt. The journals imported before
// were imported without BOINC's database: their hosts are their claims. Nothing recorded their
// receipt: each counts on the day of its last record, as before, but never later than the day
// it was imported.
const char* const origin_migration_statements[] = {
    "ALTER TABLE journals ADD COLUMN claimed_host_id BIGINT",
    "ALTER TABLE journals ADD COLUMN user_id BIGINT",
    "ALTER TABLE journals ADD COLUMN host_source TEXT",
    "ALTER TABLE journals ADD COLUMN received_at BIGINT",
    "UPDATE journals SET claimed_host_id = host_id, host_source = 'claimed', received_at = CASE "
    "WHEN last_time IS NOT NULL AND last_time < imported_at THEN last_time ELSE imported_at END "
    "WHERE status = 'imported'",
    journals_by_received,
};

bool table_exists(Database& db, const char* table) {
    const std::string sql =
        db.is_postgres() ? "SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = $1 AND "
                           "schemaname = current_schema()"
                         : "SELECT count(*) FROM sqlite_master WHERE name = $1";
    std::vector<Row> rows = db.query(sql, {std::string(table)});
    return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
}

}  // namespace

// 0 when there are no tables yet.
long long layout_version(Database& db) {
    if (!table_exists(db, "task_readings")) return 0;
    if (!table_exists(db, "schema_version")) return 1;
    std::vector<Row> rows = db.query("SELECT max(version) FROM schema_version");
    return !rows.empty() && rows[0][0] ? std::stoll(*rows[0][0]) : 1;
}

// The schema is looked for before anything is locked: creating it again, even "if not exists",
// would lock tables that running importers write to, and wait for them while they wait.
// A database of an earlier layout is moved to this one, once, by the first program to open it.
void create_schema(Database& db) {
    if (layout_version(db) == schema_version) return;
    db.begin();
    try {
        db.lock_schema();
        const long long version = layout_version(db);
        if (version > schema_version)
            throw DatabaseError("the database's tables are of a later layout (" +
                                std::to_string(version) + ") than this program's (" +
                                std::to_string(schema_version) + ")");
        if (version == 0)
            for (const std::string& statement : schema_statements(db)) db.execute(statement);
        if (version > 0 && version < 2)
            for (const std::string& statement : migration_statements(db)) db.execute(statement);
        // The journals' receipt and hosts first: the summaries are added by them.
        if (version > 0 && version < 4)
            for (const char* statement : origin_migration_statements) db.execute(statement);
        if (version > 0 && version < 3) {
            for (const std::string& statement : summary_migration_statements(db))
                db.execute(statement);
            while (add_pending_summaries(db, 1000) > 0) {
            }
        } else if (version == 3) {
            move_summaries_from_layout_3(db);
        }
        if (version > 0 && version < 4)
            for (const std::string& statement : reading_lists_statements(db)) db.execute(statement);
        if (version > 0) {
            db.execute("DELETE FROM schema_version");
            db.execute("INSERT INTO schema_version (version) VALUES (" +
                       std::to_string(schema_version) + ")");
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

std::vector<std::string> summary_schema_statements(const Database& db) {
    const std::string clustered = db.clustered();
    return {
        "CREATE TABLE IF NOT EXISTS summary_days ("
        " period BIGINT NOT NULL,"
        " day BIGINT NOT NULL,"
        " journals BIGINT NOT NULL,"
        " tasks BIGINT NOT NULL,"
        " readings BIGINT NOT NULL,"
        " hosts TEXT NOT NULL,"
        // The journals that wrote more than one journal may add, and the journals with no
        // timed record, counted on their day too.
        " over_bounds BIGINT NOT NULL,"
        " untimed BIGINT NOT NULL,"
        // Journals whose host is their own claim, and those whose claim BOINC's host belies.
        " claimed BIGINT NOT NULL DEFAULT 0,"
        " mismatched BIGINT NOT NULL DEFAULT 0,"
        " PRIMARY KEY (period, day))" + clustered,
        // The applications, numbered: the rows that name one are many, and short.
        "CREATE TABLE IF NOT EXISTS summary_applications ("
        " id " +
            db.serial_key() +
            ","
            " key TEXT NOT NULL UNIQUE,"
            " project TEXT,"
            " user_friendly_name TEXT,"
            " app TEXT)",
        "CREATE TABLE IF NOT EXISTS summary_application_days ("
        " app BIGINT NOT NULL,"
        " period BIGINT NOT NULL,"
        " day BIGINT NOT NULL,"
        " tasks BIGINT NOT NULL,"
        " hosts TEXT NOT NULL,"
        " PRIMARY KEY (app, period, day))" +
            clustered,
        // Each figure's sketch: how many values fell in each bucket, the least and the
        // greatest of them; in the order the report merges them, so it merges as it reads.
        "CREATE TABLE IF NOT EXISTS summary_bins ("
        " figure BIGINT NOT NULL,"
        " period BIGINT NOT NULL,"
        " app BIGINT NOT NULL,"
        " bucket BIGINT NOT NULL,"
        " day BIGINT NOT NULL,"
        " count BIGINT NOT NULL,"
        " low DOUBLE PRECISION NOT NULL,"
        " high DOUBLE PRECISION NOT NULL,"
        " PRIMARY KEY (figure, period, app, bucket, day))" +
            clustered,
        "CREATE TABLE IF NOT EXISTS summary_gpus ("
        " key TEXT PRIMARY KEY,"
        " vendor TEXT NOT NULL,"
        " name TEXT NOT NULL)" +
            clustered,
        "CREATE TABLE IF NOT EXISTS summary_gpu_days ("
        " key TEXT NOT NULL,"
        " period BIGINT NOT NULL,"
        " day BIGINT NOT NULL,"
        " hosts TEXT NOT NULL,"
        " PRIMARY KEY (key, period, day))" +
            clustered,
        // A host's first journal of the day with a finished task puts forward its task with
        // the median number of readings, for the hosts of the day whose key hashes lowest.
        "CREATE TABLE IF NOT EXISTS summary_candidates ("
        " day BIGINT NOT NULL,"
        " host_hash BIGINT NOT NULL,"
        " journal_id BIGINT NOT NULL,"
        " host_id BIGINT NOT NULL,"
        " task TEXT NOT NULL,"
        " readings BIGINT NOT NULL,"
        " PRIMARY KEY (day, host_hash))" +
            clustered,
        "CREATE INDEX IF NOT EXISTS summary_candidates_by_journal ON summary_candidates "
        "(journal_id)",
    };
}

}  // namespace journals
