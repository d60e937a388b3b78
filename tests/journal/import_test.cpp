// Importing journals into SQLite and into a real PostgreSQL server started by the test: the
// same rows in both, nothing added by a second import, invalid journals refused whole, and
// importers running at once on one server.
#include "journal/import.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sample_journals.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using journals::Database;

std::string one(Database& db, const std::string& sql) {
    std::vector<journals::Row> rows = db.query(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "NULL";
    return *rows[0][0];
}

// The figures a researcher would first ask for, as text so both back ends compare equal.
std::vector<std::string> summary(Database& db) {
    return {
        one(db, "SELECT count(*) FROM journals"),
        one(db, "SELECT count(*) FROM tasks"),
        one(db, "SELECT count(*) FROM readings"),
        one(db, "SELECT count(*) FROM hosts"),
        one(db, "SELECT count(*) FROM gpus"),
        one(db, "SELECT count(*) FROM applications"),
        one(db, "SELECT CAST(sum(input_bytes) AS BIGINT) FROM tasks"),
        one(db, "SELECT CAST(sum(app_bytes) AS BIGINT) FROM tasks"),
        one(db, "SELECT CAST(sum(output_bytes) AS BIGINT) FROM tasks"),
        one(db, "SELECT CAST(sum(final_elapsed * 100) AS BIGINT) FROM tasks"),
        one(db, "SELECT sum(run_count) FROM tasks"),
        one(db, "SELECT sum(deadline - received) FROM tasks"),
        one(db, "SELECT sum(working_set) FROM readings"),
        one(db, "SELECT sum(cpu) FROM readings"),
        one(db, "SELECT CAST(sum(slot_kib * 100) AS BIGINT) FROM readings"),
        one(db, "SELECT sum(count) FROM new_work_units"),
    };
}

// Each journal's applications are its own claim: two per journal.
const std::vector<std::string> expected_for_two_hosts = {
    "2", "6", "8", "2", "2", "4",
    // input: 1000 + 20000 per host; applications: 4096 for the two astro tasks of each host
    "42000", "16384", "3000",
    // elapsed: 3100.25 + 900 per host
    "800050",
    // runs: 3 + 2 + 1 per host
    "12",
    // deadline - received: 90000 + 9000 + 4200 per host
    "206400",
    // working sets: 1048575 + 2097151 + 3000000 + 500000 per host
    "13291452",
    // CPU: 59 + 1500 per host (the GPU task has no CPU pairs)
    "3118",
    // slots: 1.5 + 2 + 4.25 per host
    "1550", "10"};

class Backends : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "sqlite") {
            url = dir.file("journals.db");
        } else {
            server = std::make_unique<PostgresServer>();
            if (!server->running()) GTEST_SKIP() << server->why_not();
            url = server->new_database("journals");
        }
        db = journals::open_database(url);
        journals::create_schema(*db);
        write_file(dir.file("host1.out"), sample::task_journal(1, 1'700'000'000));
        write_file(dir.file("host2.out"), sample::task_journal(2, 1'700'100'000));
    }

    TempDir dir;
    std::unique_ptr<PostgresServer> server;
    std::string url;
    std::unique_ptr<Database> db;
};

TEST_P(Backends, ImportGivesTheSameRowsAndASecondImportAddsNothing) {
    for (const char* file : {"host1.out", "host2.out"}) {
        journals::ImportResult result = journals::import_journal(*db, dir.file(file));
        EXPECT_EQ(result.outcome, journals::ImportOutcome::imported)
            << journals::format_problems(file, result.check);
        EXPECT_EQ(result.tasks, 3);
        EXPECT_EQ(result.readings, 4);
    }
    EXPECT_EQ(summary(*db), expected_for_two_hosts);

    // The same bytes under another name are the same journal.
    write_file(dir.file("copy.out"), read_file(dir.file("host1.out")));
    for (const char* file : {"host1.out", "copy.out", "host2.out"}) {
        EXPECT_EQ(journals::import_journal(*db, dir.file(file)).outcome,
                  journals::ImportOutcome::already_imported);
    }
    EXPECT_EQ(summary(*db), expected_for_two_hosts);

    // A task's row holds what its records said.
    std::vector<journals::Row> rows = db->query(
        "SELECT project, app, user_friendly_name, plan_class, received, deadline, resources, "
        "CAST(final_cpu * 10 AS BIGINT), run_count, finished_at FROM tasks WHERE name = $1",
        {std::string("wu_a1_0")});
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<std::string> expected = {"Alpha",      "astro",      "Astro Search", "",
                                               "1699996400", "1700086400", "1 CPUs",       "30005",
                                               "3",          "1700000060"};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(rows[0][i].value_or("NULL"), expected[i]);
}

TEST_P(Backends, InvalidJournalIsRefusedWholeAndRecordedWithItsReason) {
    std::string text = sample::task_journal(3, 1'700'200'000);
    // The last record loses its line end: every line before it is valid and imported first.
    text.pop_back();
    write_file(dir.file("torn.out"), text);
    journals::ImportResult result = journals::import_journal(*db, dir.file("torn.out"));
    EXPECT_EQ(result.outcome, journals::ImportOutcome::invalid);
    EXPECT_NE(
        journals::format_problems("torn.out", result.check).find("torn.out:33: last line is torn"),
        std::string::npos)
        << journals::format_problems("torn.out", result.check);
    EXPECT_TRUE(result.refusal_recorded);
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals"), "1");
    EXPECT_EQ(one(*db, "SELECT status || ': ' || reason FROM journals"),
              "refused: line 33: last line is torn: it has no line end");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), "0");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM hosts"), "0");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM readings"), "0");
}

TEST_P(Backends, ACycleRunAgainAfterARestartDoesNotCountItsTasksTwice) {
    // Killed after cycle 2 reached the file and before its checkpoint: the new process writes
    // its header and cycle 2 again, closing the same tasks once more.
    std::string text = sample::task_journal(5, 1'700'300'000);
    const size_t cycle2 = text.find("12:01:01 (42): cycle2\n");
    const size_t end = text.find(";New_wu;");
    const size_t end_line = text.rfind('\n', end) + 1;
    const std::string closings = text.substr(cycle2 + 22, end_line - cycle2 - 22);
    text.insert(end_line,
                "12:09:00 (77): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n"
                "12:09:01 (77): cycle2\nhostid;5\np_model;Fixture CPU;8;8\n" +
                    closings);
    write_file(dir.file("restarted.out"), text);
    journals::ImportResult result = journals::import_journal(*db, dir.file("restarted.out"));
    ASSERT_EQ(result.outcome, journals::ImportOutcome::imported)
        << journals::format_problems("restarted.out", result.check);
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), "3");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM readings"), "4");
    EXPECT_EQ(one(*db, "SELECT process_runs FROM journals"), "2");
}

int run(const std::string& arguments, std::string& output) {
    TempDir out;
    const std::string command = std::string(SONDREL_JOURNAL_BINARY) + " " + arguments + " > " +
                                out.file("stdout") + " 2>&1";
    const int status = std::system(command.c_str());
    output = read_file(out.file("stdout"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Status 0 unless a retry could cure the fault: BOINC's assimilator stops on any other status.
TEST_P(Backends, CommandReportsEachJournalAndFailsOnlyWhenARetryMayHelp) {
    write_file(dir.file("bad.out"), "Longueur_wu;120\n");
    std::string output;
    EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + dir.file("host1.out"), output), 0)
        << output;
    EXPECT_EQ(output, dir.file("host1.out") + ": imported (3 tasks, 4 readings)\n");
    EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + dir.file("host1.out") + " " +
                      dir.file("bad.out") + " " + dir.file("host2.out"),
                  output),
              0);
    EXPECT_EQ(output, dir.file("host1.out") + ": already imported, nothing added\n" +
                          dir.file("bad.out") +
                          ":1: the journal does not begin with its header (method 3 record), but "
                          "with a Longueur_wu record\n" +
                          dir.file("bad.out") + ": refused: the journal is invalid (recorded)\n" +
                          dir.file("host2.out") + ": imported (3 tasks, 4 readings)\n");
    EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + dir.file("missing.out"), output), 0);
    EXPECT_NE(output.find("refused: the journal is unreadable (recorded)"), std::string::npos)
        << output;
}

INSTANTIATE_TEST_SUITE_P(Journal, Backends, ::testing::Values("sqlite", "postgresql"));

TEST(PostgresImport, ImportersRunningAtOnceImportEachJournalOnce) {
    PostgresServer server;
    if (!server.running()) GTEST_SKIP() << server.why_not();
    const std::string url = server.new_database("together");
    TempDir dir;
    constexpr int journal_count = 8;
    std::vector<std::string> names;
    for (int host = 1; host <= journal_count; ++host) {
        names.push_back(dir.file("host" + std::to_string(host) + ".out"));
        write_file(names.back(), sample::task_journal(host, 1'700'000'000 + host * 1000));
    }
    // Four importers of the same files at once, each in its own order, on an empty database.
    std::string command;
    for (int i = 0; i < 4; ++i) {
        std::string order;
        for (int n = 0; n < journal_count; ++n) {
            order += ' ';
            order += names[i % 2 ? journal_count - 1 - n : n];
        }
        command += std::string(SONDREL_JOURNAL_BINARY) + " import --db " + shell_quoted(url) +
                   order + " > " + dir.file("log" + std::to_string(i)) + " 2>&1 & ";
    }
    command += "wait";
    ASSERT_EQ(std::system(("timeout 120 sh -c " + shell_quoted(command)).c_str()), 0);
    int imported = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string log = read_file(dir.file("log" + std::to_string(i)));
        for (size_t at = log.find(": imported"); at != std::string::npos;
             at = log.find(": imported", at + 1))
            ++imported;
        EXPECT_EQ(log.find("not imported"), std::string::npos) << log;
    }
    EXPECT_EQ(imported, journal_count);
    std::unique_ptr<Database> db = journals::open_database(url);
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals"), std::to_string(journal_count));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), std::to_string(3 * journal_count));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM hosts"), std::to_string(journal_count));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM applications"), std::to_string(2 * journal_count));
}

}  // namespace
