// Throughput of `sondrel-journal` on a generated journal set, every figure beside its floor,
// measured in the same run, with the ratio and the limit the program keeps to:
//   check            beside one pass that only splits the lines and their fields (CPU; 2 x);
//   import (SQLite)  beside one prepared INSERT per table, in one transaction, of the same rows
//                    (CPU of the process, SQLite included; 2 x);
//   import (PostgreSQL) beside COPY ... FROM STDIN of the same rows into the same schema (wall,
//                    with the client's and the server's CPU beside it; 1.5 x with one importer);
//   report           beside one scan of the tables it reads;
// then the report of 10,000 hosts' journals loaded in headless Chromium. Each import and its
// floor run --repeat times into fresh databases, the least kept. Run on demand:
//     build-bench/bench/sondrel_journal_bench [--mb 100 | --gigabyte] [--dir DIR]
//         [--hosts 10000] [--importers 1,2,4] [--repeat 3] [--no-postgres] [--no-browser]
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "journal/import.h"
#include "journal/schema.h"
#include "journal/report.h"
#include "journal/sha256.h"
#include "record/check.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

// What a generated journal holds.
struct Shape {
    // With the defaults a journal covers 480 x 60 = 28,800 s and closes 480 / 16 = 30 tasks.
    int cycles = 480;        // of 60 s each
    int task_every = 16;     // one task closes every this many cycles
    // Each reading adds one field to the conso, check and occupation records of a task, so this
    // number decides most of a journal's size. Keep it at or below `cycles`: 400 against 480 here,
    // 30 against 40 in the many-hosts set.
    int readings = 400;      // per closed task (at most the cycles announced)
    std::string app = "sim", friendly = "Simulation", project = "Example@Home";
    std::string gpu = "GeForce GTX 1080";
};

// One own task of a busy host, as the task writes it: a task closed every few cycles with its
// readings, as a long task's records look.
std::string own_task(int host, int index, const Shape& shape) {
    const std::string model = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    const std::string pair = shape.app + "|" + shape.friendly;
    // The description shared by most task records: model, project, application pair, platform and
    // "mt", joined by ";". Records append their own fields after it.
    const std::string d = model + ";" + shape.project + ";" + pair + ";x86_64-pc-linux-gnu;mt";
    // Each index starts where the one before ended, so journals of one shape do not overlap in
    // time. With 480 cycles, index 0 ends at 1,700,028,800 and the first cycle of index 1 is 60 s
    // later.
    const long long base = 1'700'000'000LL + index * 60LL * shape.cycles;
    std::string out = "12:00:00 (4242): method 3;3192\nLongueur_wu;" +
                      std::to_string(60 * shape.cycles) + "\nCredit_cycle;7.000000;" +
                      std::to_string(shape.cycles) + "\n";
    // Counts closed tasks, not cycles. Together with host and index it makes task names unique
    // over the set, such as sim_1000_0_0 and then sim_1000_0_1.
    int next_task = 0;
    for (int cycle = 1; cycle <= shape.cycles; ++cycle) {
        const std::string t = std::to_string(base + cycle * 60);
        out += "12:00:00 (4242): cycle" + std::to_string(cycle) + "\n";
        // The host's own lines are written once. Tasks close at cycle 10 or 16 at the earliest in
        // the shapes used here, so these lines come before the first timed record.
        if (cycle == 1) {
            out += "hostid;" + std::to_string(host) + "\np_model;" + model + ";12;12\nGPU;NVIDIA;0;" +
                   shape.gpu + ";-1;20;1733\n";
        }
        if (cycle % shape.task_every == 0) {
            const std::string name = shape.app + "_" + std::to_string(host) + "_" +
                                     std::to_string(index) + "_" + std::to_string(next_task++);
            // The two times are 100 s before the journal's base and 864,000 s (ten days) after it,
            // so every cycle of a 480-cycle journal falls between them.
            out += t + ";delai;" + shape.project + ";" + pair + ";;" + std::to_string(base - 100) +
                   ";" + std::to_string(base + 864000) + "\n";
            out += t + ";resources;" + name + "_0;" + d + ";1 CPUs\n";
            std::string sets, cpus, slots;
            for (int r = 0; r < shape.readings; ++r) {
                // Every reading brings its own leading ";", so the three strings can be put
                // directly after the description without a separator.
                sets += ';';
                // Rises by 1000 with each reading, and the last three digits come from the host,
                // so hosts do not all write identical series. Host 1003 writes 180002003 for r =
                // 2.
                sets += std::to_string(180'000'000 + r * 1000 + host % 1000);
                cpus += ';';
                cpus += std::to_string(r * 27);
                cpus += '|';
                // The second number of the pair trails the first by 0 to 6 and so never exceeds
                // it: r = 8 gives 216|215, and r = 0 gives 0|0.
                cpus += std::to_string(r * 27 - r % 7);
                slots += ';';
                slots += std::to_string(20480 + r * 3);
                slots += ".5";
            }
            // Spreads the durations over 3600 to 10799 s. next_task was already raised for this
            // task, so the first task of host 1000 gets 3600 + (37000 + 11) % 7200 = 4611.
            const std::string elapsed = std::to_string(3600 + (host * 37 + next_task * 11) % 7200);
            out += t + ";upload;" + d + ";1048576.000000;" + elapsed + ".250000\n";
            out += t + ";download;" + shape.project + ";" + pair + ";4194304.000000;mt;" + elapsed +
                   ".250000\n";
            out += t + ";conso|" + name + ";" + d + sets + "\n";
            out += t + ";check|" + name + ";" + d + cpus + "\n";
            out += t + ";occupation;" + d + slots + "\n";
            out += t + ";duree|" + name + ";" + d + ";" + elapsed + ".250000;" + elapsed +
                   ".500000;\n";
            out += t + ";run;" + name + "_0;" + d + ";" + std::to_string(shape.task_every) +
                   ";1 CPUs;\n";
        }
    }
    // The closing records carry the time of the last cycle, so they never go back before a task
    // record.
    const std::string t = std::to_string(base + shape.cycles * 60LL);
    out += t + ";New_wu;" + shape.project + ";" + pair + ";30\n";
    out += t + ";Dl_app;" + shape.project + ";" + pair + ";52428800.000000;\n";
    out += "Activetask\t" + d + ";1 CPUs\n";
    return out;
}

// Writes journals until `bytes` are written; returns their paths.
std::vector<std::string> write_set(const std::string& dir, double bytes,
                                   const std::function<std::string(int)>& journal,
                                   uint64_t& total) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    total = 0;
    // The size is tested before each journal, so the set ends with the journal that reaches the
    // limit and overshoots by less than that journal. The same number selects the content and
    // names the file.
    for (int i = 0; total < bytes; ++i) {
        const std::string text = journal(i);
        files.push_back(dir + "/journal_" + std::to_string(i) + ".out");
        FILE* f = std::fopen(files.back().c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        total += text.size();
    }
    return files;
}

// User and system time of this process over all its threads. Child processes and a database server
// are not in it, which is why the server's CPU is read separately from /proc.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `cpu` adds up all threads, so it can exceed `wall` when several importers run at once.
struct Timing {
    double wall = 0, cpu = 0;
};

// The work runs once, and its result has to leave through variables the callable captures. The
// wall clock starts before the first CPU reading, and is read again before the second one, so
// neither figure includes much of the other's cost.
Timing timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            cpu_seconds() - cpu};
}

// Returns one run whole, so wall and CPU still belong to the same run; they are never mixed from
// two. On a tie the second argument wins.
Timing least(const Timing& a, const Timing& b, bool by_cpu) {
    return (by_cpu ? a.cpu < b.cpu : a.wall < b.wall) ? a : b;
}

// One line: the figure, its floor, their ratio, and the limit the ratio must keep to (none
// when 0).
void print_line(const char* what, const Timing& t, const char* floor_name, const Timing& floor,
                double mb, bool use_cpu, double limit = 0) {
    // The clock chosen here feeds the throughput and the ratio alike. For 100 MB, 3 s beside a
    // floor of 2 s prints 33.3 MB/s and a ratio of 1.50.
    const double a = use_cpu ? t.cpu : t.wall, b = use_cpu ? floor.cpu : floor.wall;
    std::printf("%-22s %8.2f s %7.1f MB/s | %-30s %8.2f s | ratio %5.2f  (%s)", what, a, mb / a,
                floor_name, b, a / b, use_cpu ? "CPU" : "wall");
    // A ratio equal to the limit still counts as within. The verdict is only printed: it does not
    // change the exit status.
    if (limit > 0) std::printf("  limit %.1f: %s", limit, a / b <= limit ? "within" : "OVER");
    std::printf("\n");
}

// CPU seconds of a PostgreSQL server so far: the server process, the children it has reaped
// (connections that ended) and those still running (connections, writer, checkpointer).
double server_cpu_seconds(int server) {
    // The kernel gives these times in clock ticks, so each sum is divided by the ticks per second.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_file(entry.path().string() + "/stat");
        // The command name stands in parentheses and may itself hold spaces or ")", so the split
        // starts after the last ")". Entries whose text has none, such as the directories under
        // /proc that are not processes, are skipped.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the command: state, ppid, ..., utime (14th field), stime, cutime, cstime.
        std::vector<std::string> fields;
        // Skipping ") " makes fields[0] the state and fields[1] the parent's pid. The numbering
        // starts at the third field of the line, so the 14th field, utime, is at index 11.
        for (size_t at = close + 2; at < stat.size();) {
            const size_t end = stat.find(' ', at);
            fields.push_back(stat.substr(at, end == std::string::npos ? end : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        // The highest index used below is 14 (cstime), so a shorter line cannot be read.
        if (fields.size() < 15) continue;
        const int pid = std::atoi(entry.path().filename().c_str());
        const int parent = std::atoi(fields[1].c_str());
        // For the server itself all four times count, since cutime and cstime hold the children it
        // has reaped. For a live child only its own utime and stime count. A connection that ends
        // thus moves from the second group to the first, and its time is not counted twice.
        if (pid == server)
            for (int i = 11; i <= 14; ++i) total += std::atof(fields[i].c_str()) / tick;
        else if (parent == server)
            total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
    }
    return total;
}

// A database that keeps nothing: the import's own work without the database's.
class NullDatabase : public journals::Database {
  public:
    void execute(const std::string&, const std::vector<journals::Value>&) override {}
    std::vector<journals::Row> query(const std::string&,
                                     const std::vector<journals::Value>&) override {
        // Every query gets the same single row holding "1", whatever its SQL, so a caller that
        // reads the first column of the first row finds a value there.
        return {{journals::Value("1")}};
    }
    void begin() override {}
    void commit() override {}
    void rollback() override {}
    std::string serial_key() const override { return ""; }
    std::string clustered() const override { return ""; }
    void lock_schema() override {}
    bool is_postgres() const override { return false; }
};

// What the import does before the database: the check with its records handed out and the
// SHA-256 of the bytes; then the same with the rows built (into a database that keeps nothing).
void import_parts(const std::vector<std::string>& files, Timing& reading, Timing& rows) {
    // The record callback does nothing, while the byte callback feeds the hash, so one pass over
    // each file yields both costs together.
    reading = timed([&] {
        for (const std::string& file : files) {
            journals::Sha256 hash;
            journals::check_file(
                file, [](long long, const journals::Record&, std::string_view) {}, 50,
                [&](const char* data, size_t size) { hash.update(data, size); });
            (void)hash.hex();
        }
    });
    NullDatabase null;
    // This repeats the work timed above and adds the building of rows, so the two timings overlap.
    // The caller subtracts the first from the second to get the rows alone.
    rows = timed([&] {
        for (const std::string& file : files) journals::import_journal(null, file);
    });
}

// The floor of `check`: read every file and split it into lines and ";" fields.
long long split_only(const std::vector<std::string>& files) {
    // One buffer of 1 MiB serves every file, so allocation hardly shows in the floor.
    std::vector<char> buffer(1 << 20);
    long long fields = 0;
    for (const std::string& file : files) {
        FILE* f = std::fopen(file.c_str(), "rb");
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            const char* p = buffer.data();
            const char* end = p + n;
            while (p < end) {
                const char* line_end = static_cast<const char*>(std::memchr(p, '\n', end - p));
                // When no newline is left in the buffer, the rest of it is taken as a line. This
                // covers a file whose last line has no newline.
                if (!line_end) line_end = end;
                // Separators are counted first and one is added for the line itself: "a;b;c" gives
                // 2 + 1 = 3 fields, and an empty line gives 1.
                for (const char* q = p; q < line_end; ++q) fields += *q == ';';
                ++fields;
                p = line_end + 1;
            }
        }
        std::fclose(f);
    }
    return fields;
}

// The base tables of the schema, in an order their references allow.
std::vector<std::string> tables_of(journals::Database& db, bool postgres) {
    std::vector<std::string> tables;
    // The comparison with 'journals' is false for that table alone, and false sorts before true,
    // so journals comes first and the others follow by name. SQLite's internal tables are left out
    // because they cannot be filled like ordinary ones.
    for (const journals::Row& r :
         db.query(postgres ? "SELECT table_name FROM information_schema.tables WHERE "
                             "table_schema = 'public' AND table_type = 'BASE TABLE' ORDER BY "
                             "table_name <> 'journals', table_name"
                           : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                             "LIKE 'sqlite_%' ORDER BY name <> 'journals', name"))
        tables.push_back(*r[0]);
    return tables;
}

// A table's rows in memory, with columns in the order SELECT * returned them. A null is an empty
// value, which copy_rows tells apart from an empty string.
struct TableRows {
    std::string name;
    std::vector<journals::Row> rows;
};

// Keeps the order of tables_of, so writing the result back in sequence puts the journals rows in
// before the tables that refer to them.
std::vector<TableRows> dump(journals::Database& db, bool postgres) {
    std::vector<TableRows> out;
    for (const std::string& table : tables_of(db, postgres))
        out.push_back({table, db.query("SELECT * FROM " + table)});
    return out;
}

long long row_count(const std::vector<TableRows>& tables) {
    long long n = 0;
    for (const TableRows& t : tables) n += static_cast<long long>(t.rows.size());
    return n;
}

// The floor of the import into SQLite: one prepared INSERT per table, one transaction.
void insert_rows(journals::Database& db, const std::vector<TableRows>& tables) {
    db.begin();
    for (const TableRows& t : tables) {
        // The column count comes from the first row, so a table without rows has to be passed over
        // before it is read.
        if (t.rows.empty()) continue;
        std::string sql = "INSERT INTO " + t.name + " VALUES (";
        // Builds numbered placeholders: three columns give VALUES ($1, $2, $3). No columns are
        // named, so the target table must have the same column order as the one dumped.
        for (size_t i = 0; i < t.rows[0].size(); ++i) sql += (i ? ", $" : "$") + std::to_string(i + 1);
        sql += ")";
        // The SQL text is the same for every row of a table and only the bound values change,
        // which is what lets a single prepared statement serve them all.
        for (const journals::Row& row : t.rows) db.execute(sql, row);
    }
    db.commit();
}

// The floor of the import into PostgreSQL: COPY ... FROM STDIN of the same rows.
bool copy_rows(const std::string& url, const std::vector<TableRows>& tables) {
    // libpq hands back a connection object even when connecting failed. It holds the error message
    // and still has to be released with PQfinish, as the failure branch does.
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "COPY: %s", PQerrorMessage(conn));
        PQfinish(conn);
        return false;
    }
    bool ok = true;
    PQclear(PQexec(conn, "BEGIN"));
    for (const TableRows& t : tables) {
        if (t.rows.empty()) continue;
        PGresult* started = PQexec(conn, ("COPY " + t.name + " FROM STDIN").c_str());
        // `ok` only ever goes from true to false. Through the short circuit, no more data is sent
        // once a step has failed, and the function returns false at the end.
        ok = ok && PQresultStatus(started) == PGRES_COPY_IN;
        PQclear(started);
        std::string chunk;
        for (const journals::Row& row : t.rows) {
            for (size_t i = 0; i < row.size(); ++i) {
                if (i) chunk += '\t';
                // A null is written as a bare \N. A text that really reads \N has its backslash
                // doubled below, so the server can tell the two apart.
                if (!row[i]) {
                    chunk += "\\N";
                    continue;
                }
                // Tab ends a column and newline ends a row in COPY's text format, so these
                // characters must be escaped inside a value or the row would fall apart.
                for (char c : *row[i]) {
                    switch (c) {
                        case '\\': chunk += "\\\\"; break;
                        case '\t': chunk += "\\t"; break;
                        case '\n': chunk += "\\n"; break;
                        case '\r': chunk += "\\r"; break;
                        default: chunk += c;
                    }
                }
            }
            chunk += '\n';
            // Sends in pieces of a little over 1 MiB, always after a complete row. This bounds the
            // memory used and keeps the size within the int that PQputCopyData takes.
            if (chunk.size() > (1 << 20)) {
                ok = ok && PQputCopyData(conn, chunk.data(), static_cast<int>(chunk.size())) == 1;
                chunk.clear();
            }
        }
        ok = ok && PQputCopyData(conn, chunk.data(), static_cast<int>(chunk.size())) == 1;
        ok = ok && PQputCopyEnd(conn, nullptr) == 1;
        // The server's verdict on the rows arrives only after the end of the data. The results
        // must be read until null before the connection accepts the next command.
        while (PGresult* r = PQgetResult(conn)) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                std::fprintf(stderr, "COPY %s: %s", t.name.c_str(), PQerrorMessage(conn));
                ok = false;
            }
            PQclear(r);
        }
    }
    // If the server rejected a COPY, the transaction is already aborted and this COMMIT rolls it
    // back, so no table keeps rows from a rejected run.
    PQclear(PQexec(conn, "COMMIT"));
    PQfinish(conn);
    return ok;
}

// Imports the files with `importers` connections at once; false when one was not imported.
bool import_all(const std::string& url, const std::vector<std::string>& files, int importers,
                long long& readings) {
    // The threads share this counter instead of fixed portions. Each index is handed out once, so
    // a thread that gets short journals simply takes more of them.
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::atomic<long long> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < importers; ++i) {
        threads.emplace_back([&] {
            // Every thread opens its own connection, because one connection cannot carry several
            // transactions at once. Opening it is part of the time the caller measures.
            std::unique_ptr<journals::Database> db = journals::open_database(url);
            for (size_t k; (k = next++) < files.size();) {
                journals::ImportResult r = journals::import_journal(*db, files[k]);
                // Anything but a new import counts as failure, including a journal the database
                // already holds, so the caller must pass a fresh database. The remaining files are
                // still processed.
                if (r.outcome != journals::ImportOutcome::imported) ok = false;
                total += r.readings;
            }
        });
    }
    // The total is complete only after every thread has ended, so the join has to come before it
    // is read.
    for (std::thread& t : threads) t.join();
    readings = total;
    return ok;
}

// The report beside one scan of what it reads: the month rows of the daily summaries and the
// candidates for the drawn readings.
void report_figures(const std::string& url, const char* name, double mb) {
    // Opened before the clock starts, so connecting is in neither the report's time nor the
    // scan's.
    std::unique_ptr<journals::Database> db = journals::open_database(url);
    std::string page;
    Timing report = timed([&] { page = journals::render_report(*db, {}); });
    // A second run, of which the shorter wall time is kept, so that a first run on cold caches
    // does not decide the figure.
    report = std::min(report, timed([&] { page = journals::render_report(*db, {}); }),
                      [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    size_t rows = 0;
    auto scan = [&] {
        // The scan runs twice, and without this reset the printed row count would be doubled.
        rows = 0;
        // The month rows of the summaries, which a report without a window reads.
        for (const char* table : {"summary_days", "summary_application_days", "summary_bins",
                                  "summary_gpu_days"})
            rows += db->query(std::string("SELECT * FROM ") + table + " WHERE period = 1").size();
        rows += db->query("SELECT * FROM summary_candidates").size();
    };
    Timing floor = timed(scan);
    floor = std::min(floor, timed(scan),
                     [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    print_line(name, report, "scan of the summaries", floor, mb, false);
    std::printf("%-22s page %zu bytes, %zu rows scanned\n", "", page.size(), rows);
}

// Headless Chromium on a page: its wall time from start to the dump of the DOM, and what the
// page says of its drawing ("" when the page has no such mark).
struct PageLoad {
    double wall = 0;
    std::string draw_ms;
    bool drawn = false;
};

PageLoad load_in_chromium(const char* browser, const std::string& page) {
    // A new profile for each load keeps the browser's cache and first-start state from carrying
    // over to the next one.
    TempDir profile;
    const std::string dom = profile.file("dom");
    const std::string command =
        "timeout 120 " + std::string(browser) +
        " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
        " --disable-component-update --disable-sync --user-data-dir=" + profile.file("p") +
        " --virtual-time-budget=60000 --dump-dom 'file://" + page + "' > " + dom +
        " 2> /dev/null";
    PageLoad load;
    // system() waits for the shell, so the wall time covers the browser from start to exit. Its
    // exit status is ignored; the dumped DOM decides whether the page was drawn.
    load.wall = timed([&] { (void)std::system(command.c_str()); }).wall;
    const std::string text = read_file(dom);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("data-draw-ms=\"(\\d+)\""))) load.draw_ms = m[1];
    // Both marks are needed: the page must say it is ready and that it met no errors. A missing or
    // cut-off dump therefore counts as not drawn.
    load.drawn = text.find("data-ready=\"yes\"") != std::string::npos &&
                 text.find("data-errors=\"0\"") != std::string::npos;
    return load;
}

// The report's page in headless Chromium beside the same browser on an empty page.
void browser_figures(const std::string& page, const std::string& dir) {
    const char* browser = nullptr;
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (std::filesystem::exists(candidate)) browser = candidate;
    if (!browser) {
        std::printf("no chromium: page load not measured\n");
        return;
    }
    const std::string empty = dir + "/empty.html";
    FILE* f = std::fopen(empty.c_str(), "wb");
    std::fputs("<!DOCTYPE html><html><body>empty</body></html>\n", f);
    std::fclose(f);
    PageLoad best, floor;
    for (int pass = 0; pass < 2; ++pass) {
        // The empty page and the report are loaded in turn within each pass, so a slow spell of
        // the machine is likely to touch both.
        const PageLoad e = load_in_chromium(browser, empty), p = load_in_chromium(browser, page);
        // The first pass must always be taken: the initial wall time is 0, and no measured time
        // would be below it.
        if (pass == 0 || e.wall < floor.wall) floor = e;
        if (pass == 0 || p.wall < best.wall) best = p;
    }
    std::printf("%-22s %8.2f s wall      | %-30s %8.2f s | ratio %5.2f  (charts drawn in %s ms, "
                "%s)\n",
                "page in chromium", best.wall, "chromium on an empty page", floor.wall,
                best.wall / floor.wall, best.draw_ms.empty() ? "?" : best.draw_ms.c_str(),
                best.drawn ? "every chart drawn, no error" : "NOT RENDERED");
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets each figure appear as soon as it is ready, even when the output goes to
    // a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double wanted_mb = 100;
    std::string dir = "journal-bench";
    int hosts = 10'000;
    std::vector<int> importers = {1, 2, 4};
    int repeat = 3;
    bool postgres = true, browser = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value matches no branch and ends in the usage text with
        // status 2.
        const bool has_value = i + 1 < argc;
        if (a == "--mb" && has_value) {
            wanted_mb = std::atof(argv[++i]);
        } else if (a == "--gigabyte") {
            wanted_mb = 1000;
        } else if (a == "--dir" && has_value) {
            dir = argv[++i];
        } else if (a == "--hosts" && has_value) {
            hosts = std::atoi(argv[++i]);
        } else if (a == "--importers" && has_value) {
            importers.clear();
            // atoi stops at the comma, then the pointer moves to the comma and past it. "1,2,4"
            // gives 1, 2 and 4.
            for (const char* p = argv[++i]; *p;) {
                importers.push_back(std::atoi(p));
                while (*p && *p != ',') ++p;
                if (*p) ++p;
            }
        } else if (a == "--repeat" && has_value) {
            // At least one pass is needed, because the first one also collects the rows that both
            // import floors write.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-postgres") {
            postgres = false;
        } else if (a == "--no-browser") {
            browser = false;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--mb N | --gigabyte] [--dir DIR] [--hosts N] "
                         "[--importers 1,2,4] [--repeat N] [--no-postgres] [--no-browser]\n",
                         argv[0]);
            return 2;
        }
    }
    // Everything in the directory is deleted before the run, so --dir must not name one whose
    // content is still wanted.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dir = std::filesystem::absolute(dir).string();

    uint64_t total = 0;
    const Shape busy;
    const std::vector<std::string> files = write_set(
        dir + "/set", wanted_mb * 1e6, [&](int i) { return own_task(1000 + i, i, busy); }, total);
    const double mb = total / 1e6;
    std::printf("journal set: %zu journals, %.1f MB, %d readings per task\n", files.size(), mb,
                busy.readings);

    // check
    Timing check, split;
    long long fields = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const Timing f = timed([&] { fields = split_only(files); });
        // A single journal that does not pass ends the run, so a change to own_task has to stay
        // within the format check_file accepts.
        const Timing c = timed([&] {
            for (const std::string& file : files)
                if (journals::check_file(file).status != 0) {
                    std::fprintf(stderr, "%s: not valid\n", file.c_str());
                    std::exit(1);
                }
        });
        if (pass == 0 || c.cpu < check.cpu) check = c;
        if (pass == 0 || f.cpu < split.cpu) split = f;
    }
    print_line("check", check, "split lines and fields", split, mb, true, 2.0);

    // import into SQLite, `repeat` times into fresh databases; the floor as often.
    const std::string sqlite_url = dir + "/journals.db";
    long long readings = 0;
    Timing import_sqlite, insert;
    std::vector<TableRows> rows;
    for (int pass = 0; pass < repeat; ++pass) {
        // The -wal and -shm files belong to the database file and must go with it. A leftover log
        // next to a new database would not match it.
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(sqlite_url + suffix);
        {
            // The inner block closes this connection before the timing starts, so the schema's
            // creation is not counted and import_all opens its own.
            std::unique_ptr<journals::Database> db = journals::open_database(sqlite_url);
            journals::create_schema(*db);
        }
        const Timing t = timed([&] {
            if (!import_all(sqlite_url, files, 1, readings)) std::exit(1);
        });
        import_sqlite = pass == 0 ? t : least(import_sqlite, t, true);
        // One dump is enough, since every pass imports the same files. The rows stay in memory and
        // serve the PostgreSQL floor later as well.
        if (pass == 0) {
            std::unique_ptr<journals::Database> db = journals::open_database(sqlite_url);
            rows = dump(*db, false);
        }
        const std::string floor_url = dir + "/floor.db";
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(floor_url + suffix);
        std::unique_ptr<journals::Database> floor_db = journals::open_database(floor_url);
        journals::create_schema(*floor_db);
        // One transaction of every row: the floor keeps a page cache that holds them.
        floor_db->execute("PRAGMA cache_size=-65536");
        const Timing f = timed([&] { insert_rows(*floor_db, rows); });
        insert = pass == 0 ? f : least(insert, f, true);
    }
    print_line("import (SQLite)", import_sqlite, "1 prepared INSERT/table, 1 txn", insert, mb, true,
               2.0);
    std::printf("%-22s wall %.2f s beside %.2f s; %lld rows in %zu tables (%lld readings)\n", "",
                import_sqlite.wall, insert.wall, row_count(rows), rows.size(), readings);
    Timing reading, built;
    import_parts(files, reading, built);
    // The parts come from subtraction. With 0.8 s for reading, 1.1 s with rows built and 2.0 s for
    // the import, it prints 0.8, 0.3 and 0.9 s.
    std::printf(
        "%-22s of its CPU: check and SHA-256 %.2f s, rows built %.2f s, SQLite's "
        "statements and the journal's transaction %.2f s\n",
        "", reading.cpu, built.cpu - reading.cpu, import_sqlite.cpu - built.cpu);
    {
        std::unique_ptr<journals::Database> db = journals::open_database(sqlite_url);
        // Moves the write-ahead log into the main file and empties the log. Without it, the size
        // printed next could miss pages that are still in the log.
        db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::printf("%-22s database %.1f MB after a checkpoint (%.2f x the journals)\n", "",
                std::filesystem::file_size(sqlite_url) / 1e6,
                std::filesystem::file_size(sqlite_url) / 1e6 / mb);
    // Calls import_journal directly, since import_all would report journals already present as a
    // failure.
    const Timing again = timed([&] {
        std::unique_ptr<journals::Database> db = journals::open_database(sqlite_url);
        for (const std::string& file : files) journals::import_journal(*db, file);
    });
    std::printf("%-22s %8.2f s %7.1f MB/s (each journal found imported before)\n",
                "import again (SQLite)", again.wall, mb / again.wall);
    report_figures(sqlite_url, "report (SQLite)", mb);

    // import into PostgreSQL
    if (postgres) {
        PostgresServer server;
        if (!server.running()) {
            std::printf("no PostgreSQL server: %s\n", server.why_not().c_str());
        } else {
            std::string last_url;
            // Runs on across importers and passes so that database names never repeat. With three
            // repeats and importers 1,2,4 there are 3 + 1 + 1 = 5 passes, hence bench0 to bench4.
            int made = 0;
            for (size_t k = 0; k < importers.size(); ++k) {
                // One importer: least of `repeat` runs; more importers: one run each.
                Timing t, copy;
                double t_server = 0, copy_server = 0;
                const int passes = importers[k] == 1 ? repeat : 1;
                for (int pass = 0; pass < passes; ++pass, ++made) {
                    const std::string url = server.new_database("bench" + std::to_string(made));
                    {
                        std::unique_ptr<journals::Database> db = journals::open_database(url);
                        journals::create_schema(*db);
                    }
                    // The server's CPU is read just before and after each timed part, outside the
                    // clock, so neither the walk through /proc nor the schema's creation is in the
                    // wall time.
                    const double s0 = server_cpu_seconds(server.pid());
                    const Timing ti = timed([&] {
                        if (!import_all(url, files, importers[k], readings)) std::exit(1);
                    });
                    const double s1 = server_cpu_seconds(server.pid());
                    last_url = url;
                    const std::string copy_url = server.new_database("copy" + std::to_string(made));
                    {
                        std::unique_ptr<journals::Database> db = journals::open_database(copy_url);
                        journals::create_schema(*db);
                    }
                    const double s2 = server_cpu_seconds(server.pid());
                    const Timing tc = timed([&] {
                        if (!copy_rows(copy_url, rows)) std::exit(1);
                    });
                    const double s3 = server_cpu_seconds(server.pid());
                    // The server's CPU is replaced together with the timing, so both always
                    // describe the same run.
                    if (pass == 0 || ti.wall < t.wall) t = ti, t_server = s1 - s0;
                    if (pass == 0 || tc.wall < copy.wall) copy = tc, copy_server = s3 - s2;
                }
                const std::string name =
                    "import (PostgreSQL, " + std::to_string(importers[k]) + ")";
                print_line(name.c_str(), t, "COPY FROM STDIN, same rows", copy, mb, false,
                           importers[k] == 1 ? 1.5 : 0);
                std::printf(
                    "%-22s CPU: client %.2f s + server %.2f s beside COPY's %.2f s + "
                    "%.2f s\n",
                    "", t.cpu, t_server, copy.cpu, copy_server);
            }
            report_figures(last_url, "report (PostgreSQL)", mb);
        }
    }

    // The page of many hosts: small journals, one per host, of many applications and GPUs.
    if (hosts > 0) {
        uint64_t bytes = 0;
        int made = 0;
        std::filesystem::create_directories(dir + "/hosts");
        std::vector<std::string> host_files;
        for (int h = 0; h < hosts; ++h, ++made) {
            Shape shape;
            // Four tasks per journal (40 / 10) with 30 readings each keep the files small, so the
            // number of hosts rather than of readings makes up the load.
            shape.cycles = 40, shape.task_every = 10, shape.readings = 30;
            // The differing cycles mix the names. With 10,000 hosts an application appears on
            // four: application 0 on hosts 0 and 5000 in project 0, and on 2500 and 7500 in
            // project 20. A GPU name appears on 8 or 9.
            shape.app = "app" + std::to_string(h % 2500);
            shape.friendly = "Application " + std::to_string(h % 2500);
            shape.project = "Project " + std::to_string(h % 40);
            shape.gpu = "GeForce " + std::to_string(h % 1200);
            // The index also shifts the start time by 40 x 60 = 2400 s per host, so 10,000 hosts
            // spread over about 278 days and the report spans many months.
            const std::string text = own_task(100'000 + h, h, shape);
            host_files.push_back(dir + "/hosts/host_" + std::to_string(h) + ".out");
            FILE* f = std::fopen(host_files.back().c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            bytes += text.size();
        }
        const std::string url = dir + "/hosts.db";
        {
            std::unique_ptr<journals::Database> db = journals::open_database(url);
            journals::create_schema(*db);
        }
        const Timing t = timed([&] {
            if (!import_all(url, host_files, 1, readings)) std::exit(1);
        });
        // Below 2500 hosts each one has an application of its own, so the smaller number is the
        // count of distinct names; the same holds for the 1200 GPU names.
        std::printf("%d hosts' journals: %.1f MB, %d applications, %d GPU names, imported into "
                    "SQLite in %.1f s\n",
                    made, bytes / 1e6, std::min(hosts, 2500), std::min(hosts, 1200), t.wall);
        report_figures(url, "report (hosts)", bytes / 1e6);
        const std::string page = dir + "/hosts.html";
        if (journals::report_command(url, page, {}) != 0) return 1;
        if (browser) browser_figures(page, dir);
    }
    // Setting SONDREL_BENCH_KEEP to anything, even an empty value, keeps the journals, databases
    // and page for inspection. The next run with the same directory still deletes them at its
    // start.
    if (!std::getenv("SONDREL_BENCH_KEEP")) std::filesystem::remove_all(dir);
    return 0;
}
