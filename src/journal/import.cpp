#include "journal/import.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace journals {

namespace {

using K = RecordKind;

std::string text(std::string_view v) { return std::string(v); }

std::vector<std::string> schema_statements(const Database& db) {
    return {
        "CREATE TABLE IF NOT EXISTS journals ("
        " id " +
            db.serial_key() +
            ","
            " identity TEXT NOT NULL UNIQUE,"
            " file_name TEXT NOT NULL,"
            " bytes BIGINT NOT NULL,"
            " lines BIGINT NOT NULL,"
            " host_id BIGINT,"
            " process_runs INTEGER,"
            " cycles INTEGER,"
            " first_time BIGINT,"
            " last_time BIGINT,"
            " planned_seconds INTEGER,"
            " credit_per_cycle DOUBLE PRECISION,"
            " cycle_count INTEGER,"
            " mhz INTEGER,"
            " imported_at BIGINT)",
        "CREATE TABLE IF NOT EXISTS hosts ("
        " host_id BIGINT PRIMARY KEY,"
        " model TEXT,"
        " client_ncpus INTEGER,"
        " local_ncpus INTEGER)",
        "CREATE TABLE IF NOT EXISTS displays ("
        " host_id BIGINT NOT NULL,"
        " device_id TEXT NOT NULL,"
        " device_text TEXT,"
        " PRIMARY KEY (host_id, device_id))",
        "CREATE TABLE IF NOT EXISTS gpus ("
        " host_id BIGINT NOT NULL,"
        " vendor TEXT NOT NULL,"
        " device_num INTEGER NOT NULL,"
        " name TEXT NOT NULL,"
        " chip INTEGER,"
        " compute_units INTEGER,"
        " clock_mhz INTEGER,"
        " PRIMARY KEY (host_id, vendor, device_num, name))",
        "CREATE TABLE IF NOT EXISTS projects ("
        " name TEXT PRIMARY KEY,"
        " master_url TEXT)",
        "CREATE TABLE IF NOT EXISTS journal_projects ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " project TEXT NOT NULL,"
        " project_host_id TEXT,"
        " time BIGINT,"
        " PRIMARY KEY (journal_id, project))",
        "CREATE TABLE IF NOT EXISTS applications ("
        " project TEXT NOT NULL,"
        " app TEXT NOT NULL,"
        " user_friendly_name TEXT,"
        " PRIMARY KEY (project, app))",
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
        " run_count INTEGER,"
        " finished_at BIGINT,"
        " PRIMARY KEY (journal_id, name))",
        "CREATE TABLE IF NOT EXISTS readings ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " task TEXT NOT NULL,"
        " seq INTEGER NOT NULL,"
        " slot_kib DOUBLE PRECISION,"
        " working_set BIGINT,"
        " cpu BIGINT,"
        " checkpoint_cpu BIGINT,"
        " PRIMARY KEY (journal_id, task, seq))" +
            db.clustered(),
        "CREATE TABLE IF NOT EXISTS new_work_units ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " time BIGINT NOT NULL,"
        " project TEXT NOT NULL,"
        " app TEXT NOT NULL,"
        " user_friendly_name TEXT,"
        " count INTEGER,"
        " PRIMARY KEY (journal_id, time, project, app))",
        "CREATE TABLE IF NOT EXISTS active_tasks ("
        " journal_id BIGINT NOT NULL REFERENCES journals(id) ON DELETE CASCADE,"
        " seq INTEGER NOT NULL,"
        " description TEXT,"
        " resources TEXT,"
        " PRIMARY KEY (journal_id, seq))",
    };
}

struct TaskRow {
    Value project, app, user_friendly_name, platform, plan_class, model;
    Value first_seen, received, deadline, resources;
    Value input_bytes, app_bytes, final_cpu, final_elapsed, output_bytes, run_count, finished_at;
};

// What a finished task's records say before its run record names it.
struct Closing {
    std::optional<std::string> output_bytes, upload_cpu, input_bytes, download_cpu, cpu, elapsed;
    std::string conso, check, occupation;
    void clear() { *this = Closing{}; }
};

class Importer {
  public:
    Importer(Database& db, long long journal_id) : db_(db), id_(std::to_string(journal_id)) {}

    void record(const Record& r) {
        switch (r.kind) {
            case K::method:
                ++process_runs_;
                if (!mhz_) mhz_ = text(r.value(0));
                break;
            case K::longueur_wu:
                if (!planned_) planned_ = text(r.value(0));
                break;
            case K::credit_cycle:
                if (!credit_) credit_ = text(r.value(0)), cycle_count_ = text(r.value(1));
                break;
            case K::cycle:
                cycles_ = std::max(cycles_, to_integer(r.value(0)));
                break;
            case K::hostid:
                host_id_ = text(r.value(0));
                break;
            case K::p_model:
                db_.execute(
                    "INSERT INTO hosts (host_id, model, client_ncpus, local_ncpus) VALUES "
                    "($1, $2, $3, $4) ON CONFLICT (host_id) DO UPDATE SET model = "
                    "excluded.model, client_ncpus = excluded.client_ncpus, local_ncpus = "
                    "excluded.local_ncpus",
                    {host_id_, text(r.value(0)), text(r.value(1)), text(r.value(2))});
                break;
            case K::edd:
                db_.execute(
                    "INSERT INTO displays (host_id, device_id, device_text) VALUES ($1, $2, $3) "
                    "ON CONFLICT (host_id, device_id) DO UPDATE SET device_text = "
                    "excluded.device_text",
                    {host_id_, text(r.value(0)), text(r.value(1))});
                break;
            case K::gpu:
                db_.execute(
                    "INSERT INTO gpus (host_id, vendor, device_num, name, chip, compute_units, "
                    "clock_mhz) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (host_id, vendor, "
                    "device_num, name) DO UPDATE SET chip = excluded.chip, compute_units = "
                    "excluded.compute_units, clock_mhz = excluded.clock_mhz",
                    {host_id_, text(r.value(0)), text(r.value(1)), text(r.value(2)),
                     text(r.value(3)), text(r.value(4)), text(r.value(5))});
                break;
            case K::delai:
                delai_.assign(r.values.begin(), r.values.end());
                break;
            case K::resources:
                resources(r);
                break;
            case K::active_project:
                db_.execute(
                    "INSERT INTO journal_projects (journal_id, project, project_host_id, time) "
                    "VALUES ($1, $2, $3, $4) ON CONFLICT (journal_id, project) DO NOTHING",
                    {id_, text(r.value(0)), text(r.value(4)), std::to_string(r.time)});
                break;
            case K::projet:
                db_.execute(
                    "INSERT INTO projects (name, master_url) VALUES ($1, $2) ON CONFLICT (name) "
                    "DO UPDATE SET master_url = excluded.master_url",
                    {text(r.value(1)), text(r.value(0))});
                break;
            case K::upload:
                closing_.output_bytes = text(r.value(1));
                closing_.upload_cpu = text(r.value(2));
                break;
            case K::download:
                closing_.input_bytes = text(r.value(2));
                break;
            case K::download_completed:
                closing_.input_bytes = text(r.value(2));
                closing_.download_cpu = text(r.value(4));
                break;
            case K::conso:
                closing_.conso = text(r.value(2));
                break;
            case K::check:
                closing_.check = text(r.value(2));
                break;
            case K::occupation:
                closing_.occupation = text(r.value(1));
                break;
            case K::duree:
                closing_.cpu = text(r.value(2));
                closing_.elapsed = text(r.value(3));
                break;
            case K::run_finished:
            case K::run_finished_bare:
                finished(r);
                break;
            case K::new_wu: {
                std::string_view app, name;
                split_app_pair(r.value(1), app, name);
                application(r.value(0), app, name);
                db_.execute(
                    "INSERT INTO new_work_units (journal_id, time, project, app, "
                    "user_friendly_name, count) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT "
                    "(journal_id, time, project, app) DO UPDATE SET count = excluded.count",
                    {id_, std::to_string(r.time), text(r.value(0)), text(app), text(name),
                     text(r.value(2))});
                break;
            }
            case K::dl_app: {
                std::string_view app, name;
                split_app_pair(r.value(1), app, name);
                application(r.value(0), app, name);
                app_bytes_[text(app)] = text(r.value(2));
                db_.execute(
                    "INSERT INTO app_files (journal_id, project, app, bytes, time) VALUES ($1, "
                    "$2, $3, $4, $5) ON CONFLICT (journal_id, project, app) DO UPDATE SET bytes "
                    "= excluded.bytes",
                    {id_, text(r.value(0)), text(app), text(r.value(2)), std::to_string(r.time)});
                break;
            }
            case K::run_end:
            case K::run_end_bare: {
                TaskRow& task = task_of(r.value(0), r.value(1), r.time);
                task.run_count = text(r.value(2));
                if (r.kind == K::run_end) task.resources = text(r.value(3));
                break;
            }
            case K::activetask: {
                const std::string_view line = r.value(0);
                db_.execute(
                    "INSERT INTO active_tasks (journal_id, seq, description, resources) VALUES "
                    "($1, $2, $3, $4)",
                    {id_, std::to_string(active_seq_++), text(line), text(r.value(1))});
                break;
            }
            case K::gpu_message:
            case K::cache_wait:
                break;
        }
        if (r.timed) {
            if (!first_time_ || r.time < *first_time_) first_time_ = r.time;
            if (!last_time_ || r.time > *last_time_) last_time_ = r.time;
        }
    }

    // Writes the tasks and the journal's own row; returns the number of tasks.
    long long finish(const std::string& file, const CheckResult& check) {
        for (auto& [name, task] : tasks_) {
            if (task.app && app_bytes_.count(*task.app)) task.app_bytes = app_bytes_[*task.app];
            db_.execute(
                "INSERT INTO tasks (journal_id, name, project, app, user_friendly_name, platform, "
                "plan_class, model, first_seen, received, deadline, resources, input_bytes, "
                "app_bytes, final_cpu, final_elapsed, output_bytes, run_count, finished_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
                "$17, $18, $19)",
                {id_, name, task.project, task.app, task.user_friendly_name, task.platform,
                 task.plan_class, task.model, task.first_seen, task.received, task.deadline,
                 task.resources, task.input_bytes, task.app_bytes, task.final_cpu,
                 task.final_elapsed, task.output_bytes, task.run_count, task.finished_at});
        }
        auto number = [](std::optional<long long> v) -> Value {
            return v ? Value(std::to_string(*v)) : std::nullopt;
        };
        db_.execute(
            "UPDATE journals SET file_name = $1, bytes = $2, lines = $3, host_id = $4, "
            "process_runs = $5, cycles = $6, first_time = $7, last_time = $8, planned_seconds = "
            "$9, credit_per_cycle = $10, cycle_count = $11, mhz = $12 WHERE id = $13",
            {file, std::to_string(check.bytes), std::to_string(check.lines), host_id_,
             std::to_string(process_runs_), std::to_string(cycles_), number(first_time_),
             number(last_time_), planned_, credit_, cycle_count_, mhz_, id_});
        return static_cast<long long>(tasks_.size());
    }

    long long readings = 0;

  private:
    TaskRow& task_of(std::string_view name, std::string_view description, long long time) {
        auto [it, added] = tasks_.try_emplace(text(name));
        TaskRow& task = it->second;
        if (added) {
            Description d = split_description(description);
            task.model = text(d.model);
            task.project = text(d.project);
            task.app = text(d.app);
            task.user_friendly_name = text(d.user_friendly_name);
            task.platform = text(d.platform);
            task.plan_class = text(d.plan_class);
            task.first_seen = std::to_string(time);
            application(d.project, d.app, d.user_friendly_name);
        }
        return task;
    }

    void application(std::string_view project, std::string_view app, std::string_view name) {
        std::string key = text(project) + ";" + text(app);
        if (!applications_.insert(key).second) return;
        db_.execute(
            "INSERT INTO applications (project, app, user_friendly_name) VALUES ($1, $2, $3) ON "
            "CONFLICT (project, app) DO UPDATE SET user_friendly_name = "
            "excluded.user_friendly_name",
            {text(project), text(app), text(name)});
    }

    void resources(const Record& r) {
        TaskRow& task = task_of(r.value(0), r.value(1), r.time);
        task.resources = text(r.value(2));
        // The delai record comes right before the resources record of the task it describes.
        if (!delai_.empty()) {
            task.received = text(delai_[3]);
            task.deadline = text(delai_[4]);
            delai_.clear();
        }
    }

    void finished(const Record& r) {
        const std::string name = text(r.value(0));
        TaskRow& task = task_of(r.value(0), r.value(1), r.time);
        task.run_count = text(r.value(2));
        if (r.kind == K::run_finished) task.resources = text(r.value(3));
        task.finished_at = std::to_string(r.time);
        if (closing_.input_bytes) task.input_bytes = closing_.input_bytes;
        if (closing_.output_bytes) task.output_bytes = closing_.output_bytes;
        if (closing_.cpu)
            task.final_cpu = closing_.cpu;
        else if (closing_.download_cpu)
            task.final_cpu = closing_.download_cpu;
        else if (closing_.upload_cpu)
            task.final_cpu = closing_.upload_cpu;
        if (closing_.elapsed) task.final_elapsed = closing_.elapsed;
        write_readings(name);
        closing_.clear();
    }

    // The lists hold one element per reading; a list that started late (no CPU pair while the
    // processor model was unknown) lines up with the others at its end.
    void write_readings(const std::string& task) {
        static const std::string insert_reading =
            "INSERT INTO readings (journal_id, task, seq, slot_kib, working_set, cpu, "
            "checkpoint_cpu) VALUES ($1, $2, $3, $4, $5, $6, $7)";
        // A cycle run again after a restart closes its tasks again: the later lists stand.
        if (!closed_.insert(task).second)
            db_.execute("DELETE FROM readings WHERE journal_id = $1 AND task = $2", {id_, task});
        auto list = [](const std::string& text) {
            return text.empty() ? std::vector<std::string_view>{} : split_list(text);
        };
        const auto sizes = list(closing_.occupation), sets = list(closing_.conso),
                   pairs = list(closing_.check);
        const size_t n = std::max({sizes.size(), sets.size(), pairs.size()});
        for (size_t i = 0; i < n; ++i) {
            auto at =
                [&](const std::vector<std::string_view>& v) -> std::optional<std::string_view> {
                if (i + v.size() < n) return std::nullopt;
                return v[i + v.size() - n];
            };
            Value slot, set, cpu, checkpoint;
            if (auto v = at(sizes)) slot = text(*v);
            if (auto v = at(sets)) set = text(*v);
            if (auto v = at(pairs)) {
                const size_t bar = v->find('|');
                cpu = text(v->substr(0, bar));
                checkpoint = text(v->substr(bar + 1));
            }
            db_.execute(insert_reading,
                        {id_, task, std::to_string(i + 1), slot, set, cpu, checkpoint});
            ++readings;
        }
    }

    Database& db_;
    std::string id_;
    Value host_id_, mhz_, planned_, credit_, cycle_count_;
    long long process_runs_ = 0, cycles_ = 0, active_seq_ = 0;
    std::optional<long long> first_time_, last_time_;
    std::vector<std::string> delai_;
    std::map<std::string, TaskRow> tasks_;
    std::map<std::string, std::string> app_bytes_;
    std::set<std::string> applications_;
    std::set<std::string> closed_;
    Closing closing_;
};

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void create_schema(Database& db) {
    db.begin();
    try {
        db.lock_schema();
        for (const std::string& statement : schema_statements(db)) db.execute(statement);
        db.execute("CREATE INDEX IF NOT EXISTS tasks_by_app ON tasks (project, app)");
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

ImportResult import_journal(Database& db, const std::string& path) {
    ImportResult result;
    // The identity first: a journal imported before costs one read of its bytes.
    const std::string identity = identity_of(path);
    if (identity.empty()) {
        result.outcome = ImportOutcome::unreadable;
        result.check.status = 2;
        result.check.problems.push_back({0, std::string("cannot read: ") + std::strerror(errno)});
        result.check.problem_count = 1;
        return result;
    }
    db.begin();
    try {
        // Another importer holding the same identity makes this one wait for its end; once it
        // has committed there is nothing to insert.
        std::vector<Row> rows = db.query(
            "INSERT INTO journals (identity, file_name, bytes, lines, imported_at) VALUES ($1, "
            "$2, 0, 0, $3) ON CONFLICT (identity) DO NOTHING RETURNING id",
            {identity, path, std::to_string(now_seconds())});
        if (rows.empty()) {
            db.rollback();
            result.outcome = ImportOutcome::already_imported;
            return result;
        }
        Importer importer(db, std::stoll(*rows.at(0).at(0)));
        result.check = check_file(path, [&](long long, const Record& r) { importer.record(r); });
        if (result.check.status != 0) {
            db.rollback();
            result.outcome =
                result.check.status == 2 ? ImportOutcome::unreadable : ImportOutcome::invalid;
            return result;
        }
        result.tasks = importer.finish(path, result.check);
        result.readings = importer.readings;
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    return result;
}

int import_command(const std::string& url, const std::vector<std::string>& files) {
    std::unique_ptr<Database> db;
    try {
        db = open_database(url);
        create_schema(*db);
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "sondrel-journal: %s\n", e.what());
        return 2;
    }
    int status = 0;
    for (const std::string& file : files) {
        ImportResult result;
        try {
            for (int attempt = 1;; ++attempt) {
                try {
                    result = import_journal(*db, file);
                    break;
                } catch (const DatabaseError& e) {
                    if (!e.retryable || attempt == 5) throw;
                }
            }
        } catch (const DatabaseError& e) {
            std::fprintf(stderr, "%s: not imported: %s\n", file.c_str(), e.what());
            status = 2;
            continue;
        }
        switch (result.outcome) {
            case ImportOutcome::imported:
                std::printf("%s: imported (%lld tasks, %lld readings)\n", file.c_str(),
                            result.tasks, result.readings);
                break;
            case ImportOutcome::already_imported:
                std::printf("%s: already imported, nothing added\n", file.c_str());
                break;
            case ImportOutcome::invalid:
            case ImportOutcome::unreadable:
                std::fputs(format_problems(file, result.check).c_str(), stdout);
                std::printf("%s: not imported: the journal is %s\n", file.c_str(),
                            result.outcome == ImportOutcome::invalid ? "invalid" : "unreadable");
                status = std::max(status, result.outcome == ImportOutcome::invalid ? 1 : 2);
                break;
        }
    }
    return status;
}

}  // namespace journals
