// The report's time and memory whatever the database holds: `sondrel-journal report` on the
// databases of journal sets of about 100 MB, 1 GB and 10 GB (80 tasks to the MB, as the
// task's journals hold them), each beside the figures of the 100 MB set. The tasks are
// generated directly into the database as the import writes them, a month of journals of ten
// tasks each, one host for every eight journals (at most 10,000 hosts, each with one of 60 GPU
// names), forty applications; then each journal's daily summaries are added as the import adds
// them. The time is the least CPU time (user and system) of three runs of the command, as the
// machine is shared; the memory the peak resident set of the child (wait4). Run on demand:
//     build-bench/bench/sondrel_report_scale_bench [--sets 100,1000,10000] [--postgres]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "journal/database.h"
#include "journal/import.h"
#include "journal/schema.h"
#include "journal/summaries.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

constexpr long long tasks_per_mb = 80;
constexpr long long first_day = 1'699'920'000;  // 2023-11-14T00:00:00Z

struct Set {
    long long mb = 0, tasks = 0, journals = 0, hosts = 0;
    std::string url;
};

// A journal's last record: spread over thirty days.
std::string last_time_sql(const std::string& journal) {
    return "(" + std::to_string(first_day) + " + (" + journal + " % 30) * 86400 + (" + journal +
           " * 7919) % 86000)";
}

void fill(Set& set) {
    set.tasks = set.mb * tasks_per_mb;
    set.journals = set.tasks / 10;
    set.hosts = std::clamp<long long>(set.journals / 8, 1, 10'000);
    std::unique_ptr<journals::Database> db = journals::open_database(set.url);
    journals::create_schema(*db);
    const std::string j = std::to_string(set.journals), h = std::to_string(set.hosts),
                      n = std::to_string(set.tasks);
    db->begin();
    db->execute(
        "INSERT INTO journals (id, identity, file_name, status, bytes, lines, host_id, "
        "process_runs, cycles, first_time, last_time, imported_at, received_at) WITH RECURSIVE "
        "n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + j +
        ") SELECT x, 'bench' || x, 'bench.out', 'imported', 125000, 4000, x % " + h +
        ", 1, 180, " + last_time_sql("x") + " - 10800, " + last_time_sql("x") + ", " +
        last_time_sql("x") + ", " + last_time_sql("x") + " FROM n");
    const std::string journal = "((x - 1) / 10 + 1)";
    db->execute(
        "INSERT INTO tasks (journal_id, key, name, project, app, user_friendly_name, platform, "
        "first_seen, run_count, reading_count, final_elapsed, final_cpu, input_bytes, "
        "output_bytes, finished_at, deadline, max_working_set, max_slot_kib) "
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + n +
        ") SELECT " + journal + ", 'k' || x, 'task_' || x || '_with_a_name_as_long_as_boinc_"
        "gives_it', 'Alpha', 'app' || (x % 40), 'Application ' || (x % 40), "
        "'x86_64-pc-linux-gnu', " + last_time_sql(journal) + " - 10800, x % 7, 5 + x % 50, "
        "1800 + (x * 7919) % 50000, 1700 + (x * 7919) % 40000, 1048576 * (x % 300), "
        "2048 * (x % 90), " + last_time_sql(journal) + " - 60, " + last_time_sql(journal) +
        " + 86400 + (x % 5000) * 10, 100000000 + (x * 104729) % 100000000, 2048 + x % 1000 "
        "FROM n");
    db->execute(
        "INSERT INTO gpus (journal_id, key, vendor, device_num, name, chip, compute_units, "
        "clock_mhz, host_id) SELECT id, 'g' || (host_id % 60), 'NVIDIA', 0, 'GeForce ' || "
        "(host_id % 60), -1, 20, 1500, host_id FROM journals");
    db->commit();
    for (;;) {
        db->begin();
        const long long added = journals::add_pending_summaries(*db, 2000);
        db->commit();
        if (added == 0) break;
    }
    // The readings of the tasks that may be drawn.
    std::string readings = "[";
    for (int i = 1; i <= 50; ++i)
        readings += (i > 1 ? "," : "") + std::string("[") + std::to_string(2048 + i) + "," +
                    std::to_string(100'000'000 + i * 1000) + "," + std::to_string(60 * i) + "," +
                    std::to_string(60 * i - 30) + "]";
    readings += "]";
    db->execute(
        "INSERT INTO task_readings (journal_id, key, task, readings) SELECT t.journal_id, t.key, "
        "t.name, $1 FROM summary_candidates c JOIN tasks t ON t.journal_id = c.journal_id AND "
        "t.name = c.task",
        {readings});
}

struct Run {
    double seconds = 0;  // CPU time of the child, user and system
    long peak_kib = 0;
    int status = -1;
};

// The report runs in children of a small process started before anything is made: a child
// forked from this process would count this process's pages in its own peak.
struct Launcher {
    int to = -1, from = -1;
};

Run report_in_child(const std::string& url, const std::string& page) {
    Run run;
    const pid_t pid = fork();
    if (pid == 0) {
        execl(SONDREL_JOURNAL_BINARY, "sondrel-journal", "report", "--db", url.c_str(), "--out",
              page.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peak_kib = usage.ru_maxrss;
        run.seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return run;
}

Launcher start_launcher() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::abort();
    if (fork() == 0) {
        close(down[1]), close(up[0]);
        FILE* in = fdopen(down[0], "r");
        char line[8192];
        while (std::fgets(line, sizeof line, in)) {
            std::string request = line;
            request.pop_back();
            const size_t tab = request.find('\t');
            const Run r = report_in_child(request.substr(0, tab), request.substr(tab + 1));
            const std::string answer = std::to_string(r.seconds) + " " +
                                       std::to_string(r.peak_kib) + " " +
                                       std::to_string(r.status) + "\n";
            if (write(up[1], answer.data(), answer.size()) < 0) break;
        }
        _exit(0);
    }
    close(down[0]), close(up[1]);
    return {down[1], up[0]};
}

Launcher launcher;

Run report(const std::string& url, const std::string& page) {
    const std::string request = url + "\t" + page + "\n";
    if (write(launcher.to, request.data(), request.size()) < 0) return {};
    char answer[128] = {};
    size_t got = 0;
    while (got < sizeof answer - 1) {
        const ssize_t n = read(launcher.from, answer + got, 1);
        if (n <= 0 || answer[got] == '\n') break;
        got += static_cast<size_t>(n);
    }
    Run run;
    std::sscanf(answer, "%lf %ld %d", &run.seconds, &run.peak_kib, &run.status);
    return run;
}

// The least time and memory of three runs.
Run best_of_three(const std::string& url, const std::string& page) {
    Run best;
    for (int i = 0; i < 3; ++i) {
        const Run r = report(url, page);
        if (r.status != 0) return r;
        if (i == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
        if (i == 0 || r.peak_kib < best.peak_kib) best.peak_kib = r.peak_kib;
        best.status = 0;
    }
    return best;
}

void figures(const char* name, const std::vector<Set>& sets, const std::string& dir) {
    Run base;
    for (const Set& set : sets) {
        const Run r = best_of_three(set.url, dir + "/page.html");
        if (r.status != 0) {
            std::printf("%-10s %6lld MB: report failed (%d)\n", name, set.mb, r.status);
            continue;
        }
        if (&set == &sets.front()) base = r;
        std::printf("%-10s %6lld MB (%7lld tasks, %6lld journals, %5lld hosts): %6.3f s, %6.1f MiB"
                    "   beside %lld MB: time %.2f, memory %.2f (limit 1.5)\n",
                    name, set.mb, set.tasks, set.journals, set.hosts, r.seconds,
                    r.peak_kib / 1024.0, sets.front().mb, r.seconds / base.seconds,
                    static_cast<double>(r.peak_kib) / base.peak_kib);
    }
}

}  // namespace

int main(int argc, char** argv) {
    launcher = start_launcher();
    std::vector<long long> sizes = {100, 1000, 10'000};
    bool postgres = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sets" && i + 1 < argc) {
            sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoll(item.c_str()));
        } else if (a == "--postgres") {
            postgres = true;
        } else {
            std::fprintf(stderr, "usage: %s [--sets 100,1000,10000] [--postgres]\n", argv[0]);
            return 2;
        }
    }
    TempDir dir;
    std::vector<Set> sqlite;
    for (long long mb : sizes) {
        Set set;
        set.mb = mb;
        set.url = dir.file("set" + std::to_string(mb) + ".db");
        const auto start = std::chrono::steady_clock::now();
        fill(set);
        std::fprintf(stderr, "SQLite %lld MB set made in %.0f s (%.0f MB on disk)\n", mb,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     std::filesystem::file_size(set.url) / 1e6);
        sqlite.push_back(set);
        // SONDREL_BENCH_KEEP=DIR keeps a copy of each database there, to look into.
        if (const char* keep = std::getenv("SONDREL_BENCH_KEEP"))
            std::filesystem::copy_file(set.url, std::string(keep) + "/set" + std::to_string(mb) + ".db",
                                       std::filesystem::copy_options::overwrite_existing);
    }
    figures("SQLite", sqlite, dir.path());
    if (postgres) {
        PostgresServer server;
        if (!server.running()) {
            std::printf("no PostgreSQL server: %s\n", server.why_not().c_str());
            return 0;
        }
        std::vector<Set> sets;
        for (long long mb : sizes) {
            Set set;
            set.mb = mb;
            set.url = server.new_database("set" + std::to_string(mb));
            fill(set);
            sets.push_back(set);
        }
        figures("PostgreSQL", sets, dir.path());
    }
    return 0;
}
