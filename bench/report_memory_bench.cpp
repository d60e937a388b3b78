// The report's peak memory whatever the database holds: `sondrel-journal report` on databases
// of a growing number of tasks, beside its floor, the same command on a database of one task.
// The peak resident set of the child process is read from wait4(). Run on demand:
//     build-bench/bench/sondrel_report_memory_bench [--tasks 1000000] [--no-postgres]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "journal/database.h"
#include "journal/import.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

// Fills the database with one journal of `tasks` finished tasks of varied figures, the way the
// import writes them (without their readings).
void fill(const std::string& url, long long tasks) {
    std::unique_ptr<journals::Database> db = journals::open_database(url);
    journals::create_schema(*db);
    // Both inserts commit together, so the tasks never stand without the journal row with id 1
    // that their journal_id names.
    db->begin();
    db->execute(
        "INSERT INTO journals (id, identity, file_name, status, bytes, lines, host_id, "
        "process_runs, cycles, first_time, last_time, imported_at) VALUES (1, 'bench', "
        "'bench.out', 'imported', 44000000, 2000000, 7, 1, 180, 1699990000, 1700000000, "
        "1700000000)");
    // The recursive query counts x from 1 up to `tasks` inside the database, so no row passes
    // through this process. The figures vary by remainders of x: task 41 gets app1, run_count 6
    // and final_elapsed 1841. With `tasks` at 1 the recursion adds nothing and one row results.
    db->execute(
        "INSERT INTO tasks (journal_id, name, project, app, user_friendly_name, platform, "
        "first_seen, run_count, reading_count, final_elapsed, final_cpu, input_bytes, "
        "output_bytes, finished_at, deadline, max_working_set, max_slot_kib) "
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(tasks) +
        ") SELECT 1, 'task_' || x || '_with_a_name_as_long_as_boinc_gives_it', 'Alpha', "
        "'app' || (x % 40), 'Application ' || (x % 40), 'x86_64-pc-linux-gnu', 1699990000, "
        "x % 7, 0, 1800 + x % 5000, 1700 + x % 4000, 1048576 * (x % 300), 2048 * (x % 90), "
        "1699999000, 1700086400, 100000000 + x % 100000, 2048 + x % 1000 FROM n");
    db->commit();
}

// The defaults describe a run that gave no result: status stays -1 until a child has been waited
// for and has exited by itself.
struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs the command in a forked child and waits for it. The time is wall-clock time and takes in
// the fork and the program's start, unlike the peak, which comes from the child's resource usage.
Run report(const std::string& url, const std::string& page) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(SONDREL_JOURNAL_BINARY, "sondrel-journal", "report", "--db", url.c_str(), "--out",
              page.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the output buffers copied from the parent
        // unflushed, and 127 then shows up as the status of a failed report.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child, where getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all children so far. Linux counts ru_maxrss in KiB.
    if (wait4(pid, &status, 0, &usage) == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peak_kib = usage.ru_maxrss;
    }
    run.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// Expects the one-task database first, since its run becomes the floor for the rows after it.
// Every run writes the same page.html.
void figures(const char* name, const std::vector<std::pair<long long, std::string>>& databases,
             const std::string& dir) {
    Run floor;
    for (const auto& [tasks, url] : databases) {
        const Run r = report(url, dir + "/page.html");
        if (r.status != 0) {
            std::printf("%-12s %9lld tasks: report failed (%d)\n", name, tasks, r.status);
            continue;
        }
        if (tasks == 1) floor = r;
        // A peak of 20480 KiB over a floor of 16384 KiB prints 20.0 MiB and ratio 1.25. If the
        // one-task report failed, the floor is still 0 and the ratio prints as 0.00 instead of
        // dividing by zero.
        std::printf("%-12s %9lld tasks: %7.1f MiB peak, %6.2f s   floor (1 task) %6.1f MiB   "
                    "ratio %.2f\n",
                    name, tasks, r.peak_kib / 1024.0, r.seconds, floor.peak_kib / 1024.0,
                    floor.peak_kib ? static_cast<double>(r.peak_kib) / floor.peak_kib : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long long most = 1'000'000;
    bool postgres = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A trailing --tasks without a number falls through to the usage message.
        if (a == "--tasks" && i + 1 < argc) {
            most = std::atoll(argv[++i]);
        } else if (a == "--no-postgres") {
            postgres = false;
        } else {
            std::fprintf(stderr, "usage: %s [--tasks 1000000] [--no-postgres]\n", argv[0]);
            return 2;
        }
    }
    std::vector<long long> sizes = {1};
    // Sizes grow tenfold and stay below `most`, which is then added once: 1000000 gives 1, 10000,
    // 100000, 1000000, and 25000 gives 1, 10000, 25000.
    for (long long n = 10'000; n < most; n *= 10) sizes.push_back(n);
    if (most > 1) sizes.push_back(most);
    TempDir dir;
    std::vector<std::pair<long long, std::string>> sqlite;
    for (long long n : sizes) {
        sqlite.emplace_back(n, dir.file("tasks" + std::to_string(n) + ".db"));
        fill(sqlite.back().second, n);
    }
    figures("SQLite", sqlite, dir.path());
    if (postgres) {
        PostgresServer server;
        if (!server.running()) {
            std::printf("no PostgreSQL server: %s\n", server.why_not().c_str());
            // A missing server is no failure: the SQLite figures are already printed.
            return 0;
        }
        std::vector<std::pair<long long, std::string>> databases;
        for (long long n : sizes) {
            databases.emplace_back(n, server.new_database("tasks" + std::to_string(n)));
            fill(databases.back().second, n);
        }
        figures("PostgreSQL", databases, dir.path());
    }
    return 0;
}
