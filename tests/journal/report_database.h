// A journal database filled row by row as the import fills it, for the report's tests: many
// hosts, applications or readings without writing and importing that many journals.
#pragma once

#include <memory>
#include <string>

#include "journal/database.h"
#include "journal/import.h"
#include "journal/schema.h"
#include "journal/sha256.h"
#include "journal/summaries.h"

struct ReportDatabase {
    explicit ReportDatabase(const std::string& url) : db(journals::open_database(url)) {
        journals::create_schema(*db);
    }

    // A journal of a host whose last record is at `last_time`, received then; returns its id.
    long long journal(long long host_id, long long last_time) {
        const std::string id = std::to_string(++journals_);
        db->execute(
            "INSERT INTO journals (id, identity, file_name, status, bytes, lines, host_id, "
            "claimed_host_id, host_source, process_runs, cycles, first_time, last_time, "
            "imported_at, received_at) VALUES ($1, $2, $3, 'imported', 1000, 10, $4, $4, "
            "'claimed', 1, 180, $5, $6, $6, $6)",
            {id, "identity" + id, "journal" + id, std::to_string(host_id),
             std::to_string(last_time - 10'800), std::to_string(last_time)});
        db->execute(
            "INSERT INTO hosts (journal_id, host_id, model, client_ncpus, local_ncpus) VALUES "
            "($1, $2, 'Fixture CPU', 8, 8)",
            {id, std::to_string(host_id)});
        last_time_ = last_time;
        host_ = host_id;
        return journals_;
    }

    // A task that finished at the end of the journal, with `readings` readings whose working
    // set grows with each of them.
    void task(long long journal, const std::string& name, const std::string& app,
              double elapsed, long long run_count, long long readings = 0,
              double deadline_offset = 86'400) {
        const long long finished = last_time_ - 60;
        insert_task(journal, name, app, run_count);
        db->execute(
            "UPDATE tasks SET final_elapsed = $1, final_cpu = $2, input_bytes = 1048576, "
            "output_bytes = 2097152, finished_at = $3, deadline = $4, reading_count = $5, "
            "max_working_set = $6, max_slot_kib = $7 WHERE journal_id = $8 AND name = $9",
            {number(elapsed), number(elapsed * 0.9), std::to_string(finished),
             number(finished + deadline_offset), std::to_string(readings),
             readings ? Value(std::to_string(working_set_of(readings))) : std::nullopt,
             readings ? Value(std::to_string(2048 + readings)) : std::nullopt,
             std::to_string(journal), name});
        if (readings == 0) return;
        std::string list = "[";
        for (long long seq = 1; seq <= readings && readings <= 200'000; ++seq) {
            if (seq > 1) list += ',';
            list += "[" + std::to_string(2048 + seq) + "," + std::to_string(working_set_of(seq)) +
                    "," + std::to_string(seq * 60) + "," + std::to_string(seq * 60 - 30) + "]";
        }
        list += "]";
        db->execute(
            "INSERT INTO task_readings (journal_id, key, task, readings) VALUES ($1, $2, $3, $4)",
            {std::to_string(journal), journals::row_key({name}), name, list});
    }

    // A task still running at the end of the journal.
    void running_task(long long journal, const std::string& name, const std::string& app,
                      long long run_count) {
        insert_task(journal, name, app, run_count);
    }

    void gpu(long long journal, const std::string& vendor, int device, const std::string& name) {
        db->execute(
            "INSERT INTO gpus (journal_id, key, vendor, device_num, name, chip, compute_units, "
            "clock_mhz, host_id) VALUES ($1, $2, $3, $4, $5, -1, 20, 1500, $6)",
            {std::to_string(journal), journals::row_key({vendor, name}), vendor,
             std::to_string(device), name, std::to_string(host_)});
    }

    // The database with every journal's daily summaries added, as the import adds them at the
    // end of each journal.
    journals::Database& summarized() {
        while (journals::add_pending_summaries(*db, 1000) > 0) {
        }
        return *db;
    }

    // The working set of a task's reading number `seq`: it peaks at the last reading.
    static long long working_set_of(long long seq) { return 100'000'000 + seq * 1'000; }

    std::unique_ptr<journals::Database> db;

  private:
    using Value = journals::Value;
    static std::string number(double v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        return buffer;
    }
    void insert_task(long long journal, const std::string& name, const std::string& app,
                     long long run_count) {
        db->execute(
            "INSERT INTO applications (journal_id, key, project, app, user_friendly_name) VALUES "
            "($1, $2, 'Alpha', $3, $4) ON CONFLICT DO NOTHING",
            {std::to_string(journal), journals::row_key({"Alpha", app}), app, app + " app"});
        db->execute(
            "INSERT INTO tasks (journal_id, key, name, project, app, app_key, "
            "user_friendly_name, platform, first_seen, run_count, reading_count) VALUES ($1, $2, "
            "$3, 'Alpha', $4, $5, $6, 'x86_64-pc-linux-gnu', $7, $8, 0)",
            {std::to_string(journal), journals::row_key({name}), name, app,
             journals::row_key({"Alpha", app}), app + " app", std::to_string(last_time_ - 10'000),
             std::to_string(run_count)});
    }

    long long journals_ = 0, last_time_ = 0, host_ = 0;
};
