// Retention on both databases: `prune` removes old journals' detail and keeps their daily
// summaries, so the report over those days draws as before; journals go on importing while it
// runs, each counted once.
#include "journal/prune.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "journal/import.h"
#include "journal/schema.h"
#include "journal/report.h"
#include "importers.h"
#include "sample_journals.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using journals::Database;

constexpr long long first_day = 1'699'920'000;  // 2023-11-14T00:00:00Z
constexpr int journal_count = 24;               // two a day for twelve days
// Midnight opening day 6. Hosts 1 to 12 fall on days 0 to 5 and are pruned, hosts 13 to 24 on days
// 6 to 11 and are kept. That even split is where the 12s in the tests come from.
const long long prune_before = first_day + 6 * 86'400;

// First cell of the first row as text. No row, an empty row and an SQL null all give "NULL", so a
// sum over an empty table fails a comparison with a readable value.
std::string one(Database& db, const std::string& sql) {
    std::vector<journals::Row> rows = db.query(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "NULL";
    return *rows[0][0];
}

// Journals of hosts 1..24, host n's received on day (n - 1) / 2, an hour after its records.
std::vector<std::string> write_journals(TempDir& dir) {
    std::vector<std::string> files;
    for (int host = 1; host <= journal_count; ++host) {
        files.push_back(dir.file("host" + std::to_string(host) + ".out"));
        // The integer division comes first and pairs the hosts: 1 and 2 give day 0, 3 and 4 day 1,
        // 23 and 24 day 11. Records start at 01:00 of that day.
        const long long base = first_day + (host - 1) / 2 * 86'400 + 3'600;
        write_file(files.back(), sample::task_journal(host, base));
        // The files are written now, so their modification time is set back to 02:00 of the host's
        // day; the tests' split at `prune_before` rests on it. `from_sys` is needed because the
        // file clock may count from another epoch than Unix time.
        std::filesystem::last_write_time(
            files.back(), std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                              std::chrono::seconds(base + 3'600))));
    }
    return files;
}

// What a page shows, as text that compares equal on both databases.
std::string page_figures(Database& db) {
    const journals::ReportContent c = journals::report_content(db, {});
    std::string out = std::to_string(c.summary.journals) + " journals, " +
                      std::to_string(c.summary.hosts) + " hosts, " +
                      std::to_string(c.summary.tasks) + " tasks, " +
                      std::to_string(c.summary.readings) + " readings, " +
                      std::to_string(c.summary.gpu_names) + " GPU names\n";
    for (const journals::Chart& chart : c.charts) {
        // This chart is drawn from single tasks' readings, which a prune deletes, so a pruned
        // database could not match the reference here.
        if (chart.id == "readings") continue;
        out += chart.id + ":";
        for (const std::string& label : chart.labels) out += " [" + label + "]";
        for (const auto& [name, values] : chart.datasets) {
            out += " " + name + "=";
            // Text with six decimals hides differences in the last digits between databases, and
            // lets a day without a value (NaN) match another, which comparing doubles would not.
            for (double v : values) out += std::to_string(v) + ",";
        }
        out += "\n";
    }
    return out;
}

// Each test starts with an empty database at `url` and a filled one in `reference`, both on the
// engine the parameter names. The test creates the schema at `url`, imports `files` and prunes
// there; `reference` shows what the report should still draw.
class Prune : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "sqlite") {
            url = dir.file("journals.db");
            reference_url = dir.file("reference.db");
        } else {
            server = std::make_unique<PostgresServer>();
            // A skip here leaves SetUp at once and the test body does not run, so no test meets a
            // null `reference`.
            if (!server->running()) GTEST_SKIP() << server->why_not();
            url = server->new_database("journals");
            reference_url = server->new_database("reference");
        }
        files = write_journals(dir);
        // The same journals, never pruned.
        reference = journals::open_database(reference_url);
        journals::create_schema(*reference);
        for (const std::string& file : files) journals::import_journal(*reference, file);
    }

    // Members are destroyed in reverse order: the reference connection closes before the server
    // object goes, and the directory holding the SQLite files goes last.
    TempDir dir;
    std::unique_ptr<PostgresServer> server;
    std::string url, reference_url;
    std::vector<std::string> files;
    std::unique_ptr<Database> reference;
};

TEST_P(Prune, OldDetailGoesTheSummariesStayAndNothingIsImportedTwice) {
    std::unique_ptr<Database> db = journals::open_database(url);
    journals::create_schema(*db);
    for (const std::string& file : files) journals::import_journal(*db, file);

    const journals::PruneResult pruned = journals::prune_journals(*db, prune_before);
    EXPECT_EQ(pruned.journals, 12);
    EXPECT_EQ(pruned.tasks, 12 * 3);
    // Selects by the journals' own rows, which outlive the prune. Were they deleted too, this
    // subquery would be empty and the zero counts below would prove nothing; the check for 12 rows
    // with `pruned_at` rules that out.
    const std::string old = " WHERE journal_id IN (SELECT id FROM journals WHERE received_at < " +
                            std::to_string(prune_before) + ")";
    for (const char* table : {"tasks", "task_readings", "verbatim_records", "active_tasks",
                              "new_work_units", "summary_candidates"})
        EXPECT_EQ(one(*db, std::string("SELECT count(*) FROM ") + table + old), "0") << table;
    // The 12 journals from the cutoff on keep their three tasks each, 36 in all.
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), std::to_string(12 * 3));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE pruned_at IS NOT NULL"), "12");
    // The journals' own rows stay: their bytes are known, and not imported again.
    EXPECT_EQ(journals::import_journal(*db, files.front()).outcome,
              journals::ImportOutcome::already_imported);
    // The report over every day draws what it drew before.
    EXPECT_EQ(page_figures(*db), page_figures(*reference));
    // Over the pruned days alone, every application's histograms draw what they drew before
    // the prune; only one task's readings are gone.
    const journals::ReportContent early =
        journals::report_content(*db, {"", first_day, prune_before});
    const journals::ReportContent unpruned =
        journals::report_content(*reference, {"", first_day, prune_before});
    EXPECT_EQ(early.summary.journals, 12);
    ASSERT_EQ(early.charts.size(), unpruned.charts.size());
    // Counts charts with data, so that the comparisons cannot pass merely because both reports are
    // empty.
    int drawn = 0;
    for (size_t i = 0; i < early.charts.size(); ++i) {
        const journals::Chart& chart = early.charts[i];
        ASSERT_EQ(chart.id, unpruned.charts[i].id);
        // The reference must have data here, which shows that the chart is empty because of the
        // prune and not because of the window.
        if (chart.id == "readings") {
            EXPECT_FALSE(chart.has_data());
            EXPECT_TRUE(unpruned.charts[i].has_data());
            continue;
        }
        EXPECT_EQ(chart.has_data(), unpruned.charts[i].has_data()) << chart.id;
        // Labels carry the bins, so equal labels mean equal bins. The values themselves were
        // compared over all days by `page_figures`.
        EXPECT_EQ(chart.labels, unpruned.charts[i].labels) << chart.id;
        drawn += chart.has_data();
    }
    EXPECT_GT(drawn, 0);

    // Pruning again with the same date finds nothing: journals already pruned are not counted a
    // second time.
    EXPECT_EQ(journals::prune_journals(*db, prune_before).journals, 0);
}

// Importers and `prune` run at once: every journal is imported once, counted once in the
// summaries, and the pruned ones keep nothing but their summaries.
TEST_P(Prune, IsSafeWhileImportersRun) {
    {
        // The schema exists before the importers start, and this connection is closed at the end
        // of the block.
        std::unique_ptr<Database> db = journals::open_database(url);
        journals::create_schema(*db);
    }
    // Two importers, in opposite orders, in processes of their own.
    const std::string command = importers_command(url, files, 2, dir);
    // An empty status file means "still running". It is made before the launch so that the loop
    // has a file to read from its first round.
    write_file(dir.file("status"), "");
    const std::string script = dir.file("import.sh");
    // The exit status is written once the importers end or `timeout` stops them; `timeout` then
    // reports a nonzero status, which the check for "0\n" turns into a failure.
    write_file(script, "timeout 120 sh -c " + shell_quoted(command) + "; echo $? > " +
                           dir.file("status") + "\n");
    // The trailing `&` lets the call return while the importers work. Its 0 says that they were
    // launched, not that they succeeded.
    ASSERT_EQ(std::system(("sh " + shell_quoted(script) + " &").c_str()), 0);
    std::unique_ptr<Database> db = journals::open_database(url);
    long long pruned = 0;
    // Prune while they run, until both have ended (bounded by their timeout).
    for (int round = 0; round < 1200; ++round) {
        pruned += journals::prune_journals(*db, prune_before).journals;
        if (!read_file(dir.file("status")).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(read_file(dir.file("status")), "0\n");
    // Takes the old journals imported after the last round's prune. How the 12 spread over the
    // rounds varies from run to run, but their sum must not.
    pruned += journals::prune_journals(*db, prune_before).journals;
    EXPECT_EQ(pruned, 12);
    const int imported = imported_in_logs(dir, 2);
    EXPECT_EQ(imported, journal_count);
    // A journal summarized twice would push the sum above 24, one lost to a concurrent prune would
    // leave it below. Both values of `period` must hold the full count.
    EXPECT_EQ(one(*db, "SELECT sum(journals) FROM summary_days WHERE period = 0"),
              std::to_string(journal_count));
    EXPECT_EQ(one(*db, "SELECT sum(journals) FROM summary_days WHERE period = 1"),
              std::to_string(journal_count));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), std::to_string(12 * 3));
    EXPECT_EQ(page_figures(*db), page_figures(*reference));
}

INSTANTIATE_TEST_SUITE_P(Journal, Prune, ::testing::Values("sqlite", "postgresql"));

TEST(PruneCommand, NeedsADateAndAnExistingDatabase) {
    TempDir dir;
    const std::string program = SONDREL_JOURNAL_BINARY;
    const struct {
        std::string arguments;
        int status;
    } cases[] = {
        {"prune --db " + dir.file("none.db") + " --before 2024-01-01", 2},
        {"prune --db " + dir.file("none.db"), 2},
        {"prune --db " + dir.file("none.db") + " --before yesterday", 2},
    };
    for (const auto& c : cases) {
        // `std::system` returns a wait status, not the exit code: an exit with 2 has to be taken
        // out with `WEXITSTATUS`.
        const int status = std::system((program + " " + c.arguments + " > /dev/null 2>&1").c_str());
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.arguments;
    }
    // Opening a SQLite file normally creates it, so a refused command must stop before that and
    // leave nothing behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));
    std::unique_ptr<Database> db = journals::open_database(dir.file("j.db"));
    journals::create_schema(*db);
    write_file(dir.file("host1.out"), sample::task_journal(1, first_day));
    journals::import_journal(*db, dir.file("host1.out"));
    const int status = std::system((program + " prune --db " + dir.file("j.db") +
                                    " --before 2030-01-01 > " + dir.file("out") + " 2>&1")
                                       .c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Standard error goes to the same file, so the comparison also fails on any extra warning.
    EXPECT_EQ(read_file(dir.file("out")),
              "pruned 1 journals (3 tasks); their daily summaries stay\n");
}

}  // namespace
