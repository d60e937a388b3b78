// Importing journals into SQLite and into a real PostgreSQL server started by the test: the
// same rows in both, nothing added by a second import, invalid journals refused whole, and
// importers running at once on one server.
#include "journal/import.h"
#include "journal/schema.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gzip_files.h"
#include "importers.h"
#include "journal/journal_file.h"
#include "journal/sha256.h"
#include "older_layout.h"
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

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Whatever the check accepts, the import stores, with the same values in both databases.
TEST_P(Backends, WhatTheCheckAcceptsIsStoredByteForByte) {
    struct Case {
        const char* name;
        std::string from, to;
        std::string sql;       // a query of the stored value
        std::string expected;  // the value as stored
    };
    const std::string eighteen = "123456789012345678";
    const std::vector<Case> cases = {
        {"invalid UTF-8 in a processor model", "p_model;Fixture CPU;", "p_model;Fixture\xff CPU;",
         "SELECT model FROM hosts", "Fixture\xff CPU"},
        {"NUL byte in a device text", "edd;PCI\\VEN_10DE;GeForce", std::string("edd;PCI\\VEN_10DE;Ge\0Force", 25),
         "SELECT device_text FROM displays", std::string("Ge\0Force", 8)},
        {"the characters that stand for bytes", "GeForce RTX 1;", "GeForce \xef\x9c\x80 1;",
         "SELECT name FROM gpus", "GeForce \xef\x9c\x80 1"},
        {"18 digits in the MHz", "method 3;2400", "method 3;" + eighteen, "SELECT mhz FROM journals",
         eighteen},
        {"18 digits in a GPU integer", ";1500\n", ";" + eighteen + "\n",
         "SELECT clock_mhz FROM gpus", eighteen},
        {"18 digits in a New_wu count", "Astro Search;5\n", "Astro Search;" + eighteen + "\n",
         "SELECT count FROM new_work_units", eighteen},
        {"18 digits in a run count", ";3;1 CPUs;\n", ";" + eighteen + ";1 CPUs;\n",
         "SELECT max(run_count) FROM tasks", eighteen},
        {"a number below the range of a double", ";3000.500000;3100.250000;\n",
         ";3000.500000;1e-400;\n", "SELECT CAST(final_elapsed AS BIGINT) FROM tasks WHERE name = "
                                   "'wu_a1_0'", "0"},
        {"300 digits before the six decimals", ";1000.000000;;",
         ";" + std::string(300, '1') + ".000000;;",
         "SELECT CAST(input_bytes / 1e298 AS BIGINT) FROM tasks WHERE name = 'wu_a1_0'", "11"},
    };
    const std::string base = sample::task_journal(1, 1'700'000'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir files;
        write_file(files.file("j.out"), replaced(base, c.from, c.to));
        db = journals::open_database(url);
        db->execute("DELETE FROM journals");
        for (const char* table : {"hosts", "displays", "gpus", "tasks", "new_work_units",
                                  "applications", "projects", "journal_projects", "app_files",
                                  "task_readings", "active_tasks"})
            db->execute(std::string("DELETE FROM ") + table);
        journals::ImportResult result = journals::import_journal(*db, files.file("j.out"));
        ASSERT_EQ(result.outcome, journals::ImportOutcome::imported)
            << journals::format_problems("j.out", result.check);
        EXPECT_EQ(journals::original_bytes(one(*db, c.sql)), c.expected);
    }
}

// A reading is stored as its value, whichever of the forms the check accepts the journal gives
// it in: a number already in its stored form is kept as it stands, any other written anew
// (leading zeros, "-0", a slot size whose shortest form is scientific or fixed).
TEST_P(Backends, ReadingsAreStoredAsTheirValuesWhateverTheirForm) {
    std::string journal = sample::task_journal(1, 1'700'000'000);
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = journal.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        journal.replace(at, from.size(), to);
    };
    replace(";1048575;2097151;3000000\n", ";007;-0;123456789012345678;-42;5\n");
    replace(";59|50;1500|1400\n", ";0012|-0;99|98\n");
    replace(";1.5;2;4.25\n", ";100000;0.50;1.23457e+06;20480.5;0.001\n");
    write_file(dir.file("forms.out"), journal);
    ASSERT_EQ(journals::import_journal(*db, dir.file("forms.out")).outcome,
              journals::ImportOutcome::imported);
    // The CPU pairs began late: they are the last two readings', and the first three have none.
    EXPECT_EQ(one(*db,
                  "SELECT readings || ' ' || slot_kib_from || ' ' || working_set_from || ' ' || "
                  "cpu_from FROM task_readings WHERE task = 'wu_a1_0'"),
              "[[1e+05,7],[0.5,0],[1234570,123456789012345678],[20480.5,-42,12,0],"
              "[0.001,5,99,98]] 0 0 3");
    std::vector<std::string> rows;
    for (const journals::Row& r :
         db->query("SELECT seq, CAST(slot_kib * 1000 AS BIGINT), working_set, cpu, checkpoint_cpu "
                   "FROM readings WHERE task = 'wu_a1_0' ORDER BY seq")) {
        std::string row;
        for (const journals::Value& v : r) row += (v ? *v : "NULL") + " ";
        rows.push_back(row);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"1 100000000 7 NULL NULL ", "2 500 0 NULL NULL ",
                                              "3 1234570000 123456789012345678 NULL NULL ",
                                              "4 20480500 -42 12 0 ", "5 1 5 99 98 "}));
    EXPECT_EQ(one(*db, "SELECT max_working_set FROM tasks WHERE name = 'wu_a1_0'"),
              "123456789012345678");
    EXPECT_EQ(one(*db, "SELECT CAST(max_slot_kib AS BIGINT) FROM tasks WHERE name = 'wu_a1_0'"),
              "1234570");
}

// The lists of a task line up at their end: a list that began late is missing from the first
// readings, whichever lists those are.
TEST_P(Backends, ListsThatBeganLateLineUpAtTheirEnd) {
    struct Case {
        const char* name;
        sample::ReadingLists lists;
        std::vector<std::string> rows;  // seq, slot KiB x 1000, working set, CPU, checkpoint CPU
    };
    const std::vector<Case> cases = {
        {"slots", {"1.5;2;3", "", ""}, {"1 1500 - - -", "2 2000 - - -", "3 3000 - - -"}},
        {"sets", {"", "7;8", ""}, {"1 - 7 - -", "2 - 8 - -"}},
        {"pairs", {"", "", "5|4;6|5"}, {"1 - - 5 4", "2 - - 6 5"}},
        {"slots_sets_pairs",
         {"1;2;3", "7;8", "5|4"},
         {"1 1000 - - -", "2 2000 7 - -", "3 3000 8 5 4"}},
        {"sets_pairs_slots", {"9", "7;8;9", "5|4;6|5"}, {"1 - 7 - -", "2 - 8 5 4", "3 9000 9 6 5"}},
        {"pairs_slots", {"4", "", "1|0;2|1"}, {"1 - - 1 0", "2 4000 - 2 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), sample::readings_journal(1, c.lists, c.name));
        ASSERT_EQ(journals::import_journal(*db, dir.file(c.name)).outcome,
                  journals::ImportOutcome::imported);
        std::vector<std::string> rows;
        for (const journals::Row& r : db->query(
                 "SELECT seq, CAST(slot_kib * 1000 AS BIGINT), working_set, cpu, checkpoint_cpu "
                 "FROM readings WHERE task = $1 ORDER BY seq",
                 {std::string(c.name) + "_0_0"})) {
            std::string row;
            for (const journals::Value& v : r) row += (row.empty() ? "" : " ") + v.value_or("-");
            rows.push_back(row);
        }
        EXPECT_EQ(rows, c.rows);
    }
}

// Whatever its reading lists hold, a journal takes at most twice its bytes in the database, and
// a readings-heavy journal of honest values about its own size: a reading is stored as the
// values it has, each in the digits the journal gave it.
TEST_P(Backends, AJournalTakesAtMostTwiceItsBytesWhateverItsListsHold) {
    struct Case {
        const char* name;
        sample::ReadingLists lists;
        double bound;
    };
    using sample::repeated;
    const std::vector<Case> cases = {
        {"one-digit slot sizes alone", {repeated("1", 49'000), "", ""}, 2},
        {"one-digit working sets alone", {"", repeated("1", 49'000), ""}, 2},
        {"one-digit CPU pairs alone", {"", "", repeated("1|1", 24'000)}, 2},
        {"one-digit slot sizes and working sets",
         {repeated("1", 49'000), repeated("1", 49'000), ""},
         2},
        {"every list of one-digit values",
         {repeated("1", 49'000), repeated("1", 49'000), repeated("1|1", 24'000)},
         2},
        {"honest readings",
         {repeated("204800.5", 2'000), repeated("734003200", 2'000),
          repeated("18000|17940", 2'000)},
         1.1},
    };
    auto stored_bytes = [&] {
        return std::stod(one(*db, GetParam() == std::string("sqlite")
                                      ? "SELECT page_count * page_size FROM pragma_page_count(), "
                                        "pragma_page_size()"
                                      : "SELECT pg_database_size(current_database())"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string journal = sample::readings_journal(20, c.lists, c.name);
        write_file(dir.file("lists.out"), journal);
        const double before = stored_bytes();
        const journals::ImportResult result = journals::import_journal(*db, dir.file("lists.out"));
        ASSERT_EQ(result.outcome, journals::ImportOutcome::imported)
            << journals::format_problems(c.name, result.check);
        const double ratio = (stored_bytes() - before) / static_cast<double>(journal.size());
        EXPECT_LE(ratio, c.bound) << journal.size() << " bytes of journal";
    }
}

TEST_P(Backends, TaskNamesEqualUpToANulByteStayTwoTasks) {
    std::string text = sample::task_journal(1, 1'700'000'000);
    text = replaced(text, ";resources;wu_a1_0;", std::string(";resources;wu_a1\0x;", 19));
    text = replaced(text, ";resources;wu_b1_0;", std::string(";resources;wu_a1\0y;", 19));
    write_file(dir.file("nul.out"), text);
    journals::ImportResult result = journals::import_journal(*db, dir.file("nul.out"));
    ASSERT_EQ(result.outcome, journals::ImportOutcome::imported)
        << journals::format_problems("nul.out", result.check);
    std::vector<journals::Row> rows = db->query("SELECT name FROM tasks ORDER BY name");
    std::vector<std::string> names;
    for (const journals::Row& row : rows) names.push_back(journals::original_bytes(*row[0]));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string("wu_a1\0x", 7),
                                               std::string("wu_a1\0y", 7), "wu_a1_0", "wu_b1_0",
                                               "wu_c1_0"}));
}

// A journal's claims about its host, GPUs, projects and applications are its own rows: a
// later journal claiming the same host id or project changes none of them.
TEST_P(Backends, OneJournalNeverRewritesAnothersClaims) {
    std::string forged = sample::task_journal(1, 1'700'500'000);
    forged = replaced(forged, "p_model;Fixture CPU;", "p_model;Forged CPU;");
    forged = replaced(forged, "projet;http://alpha.example/;", "projet;http://evil.example/;");
    forged = replaced(forged, "GeForce RTX 1;-1;21;1500", "GeForce RTX 1;-1;99;9");
    forged = replaced(forged, "New_wu;Alpha;astro|Astro Search;", "New_wu;Alpha;astro|Forged;");
    write_file(dir.file("forged.out"), forged);
    ASSERT_EQ(journals::import_journal(*db, dir.file("host1.out")).outcome,
              journals::ImportOutcome::imported);
    const std::string honest =
        "SELECT h.model, p.master_url, g.compute_units, a.user_friendly_name FROM journals j "
        "JOIN hosts h ON h.journal_id = j.id JOIN projects p ON p.journal_id = j.id JOIN gpus g "
        "ON g.journal_id = j.id JOIN applications a ON a.journal_id = j.id AND a.app = 'astro' "
        "WHERE j.id = (SELECT min(id) FROM journals)";
    auto claims = [&] {
        std::vector<journals::Row> rows = db->query(honest);
        return rows.empty() ? journals::Row{} : rows[0];
    };
    const journals::Row before = claims();
    ASSERT_EQ(journals::import_journal(*db, dir.file("forged.out")).outcome,
              journals::ImportOutcome::imported);
    EXPECT_EQ(claims(), before);
    EXPECT_EQ(before.at(0).value_or(""), "Fixture CPU");
    EXPECT_EQ(one(*db, "SELECT count(DISTINCT model) FROM hosts WHERE host_id = 1"), "2");
}

// The forms BOINC 7.20.5's script daemons really run, from a daemon's directory beside the
// project's bin/: `../bin/sondrel_validate FILES`, `../bin/sondrel_assimilate WU_ID FILES`
// and `../bin/sondrel_assimilate --error MASK WU_ID`, the database taken from the project.
TEST_P(Backends, DaemonFormsTakeWhatBoincGivesThem) {
    TempDir project;
    ASSERT_EQ(std::system(("mkdir " + project.file("bin") + " " + project.file("tmp_host") +
                           " && ln -s " + SONDREL_JOURNAL_BINARY + " " +
                           project.file("bin/sondrel_validate") + " && ln -s " +
                           SONDREL_JOURNAL_BINARY + " " + project.file("bin/sondrel_assimilate"))
                              .c_str()),
              0);
    // The scheme in any case; a SQLite path relative to the project.
    std::string configured = url;
    if (configured.rfind("postgresql://", 0) == 0) {
        configured = "PostgreSQL://" + configured.substr(13);
    } else {
        ASSERT_EQ(std::system(("cp " + url + " " + project.file("journals.db")).c_str()), 0);
        configured = "journals.db";
    }
    write_file(project.file("sondrel-journal.conf"), "# where journals go\ndb = " + configured + "\n");
    write_file(dir.file("bad.out"), "Longueur_wu;120\n");
    auto daemon = [&](const std::string& program, const std::string& arguments,
                      std::string& output) {
        TempDir out;
        const std::string command = "cd " + project.file("tmp_host") + " && env -u SONDREL_JOURNAL_DB ../bin/" +
                                    program + " " + arguments + " > " + out.file("log") + " 2>&1";
        const int status = std::system(command.c_str());
        output = read_file(out.file("log"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct Case {
        const char* program;
        std::string arguments;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"sondrel_validate", dir.file("host1.out"), 0, ""},
        {"sondrel_validate", dir.file("host1.out") + " 4711", 0, ""},
        {"sondrel_validate", dir.file("bad.out"), 1, "does not begin with its header"},
        {"sondrel_assimilate", "123 " + dir.file("host1.out"), 0, "imported (3 tasks"},
        {"sondrel_assimilate", "123 " + dir.file("host1.out"), 0, "already imported"},
        {"sondrel_assimilate", "124 " + dir.file("bad.out") + " 3600.000000", 0, "(recorded)"},
        {"sondrel_assimilate", "125 " + dir.file("missing.out"), 0, "unreadable (recorded)"},
        // The canonical result names no output file: BOINC's script assimilator gives the work
        // unit alone (with its runtime when asked for), and goes on only after a status of 0.
        {"sondrel_assimilate", "128", 0, "work unit 128: refused: the canonical result names no "
                                         "output file (recorded)"},
        {"sondrel_assimilate", "128", 0, "(recorded)"},
        {"sondrel_assimilate", "129 3600.000000", 0, "names no output file"},
        {"sondrel_assimilate", "", 0, "no work unit named: refused"},
        {"sondrel_assimilate", "--error 8 126", 0, "work unit 126: failed"},
        {"sondrel_assimilate", "--error 16 126", 0, "recorded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
        std::string output;
        EXPECT_EQ(daemon(c.program, c.arguments, output), c.status) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    db = journals::open_database(url.rfind("postgresql://", 0) == 0 ? url
                                                                    : project.file("journals.db"));
    EXPECT_EQ(one(*db, "SELECT wu_id FROM journals WHERE status = 'imported'"), "123");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE status = 'refused'"), "5");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE wu_id = 128"), "1");
    EXPECT_EQ(one(*db, "SELECT wu_id || ' ' || error_mask FROM failed_work_units"), "126 8");
    // Without a database the assimilator says so and fails: a restart after the fix succeeds.
    std::string output;
    ASSERT_EQ(std::system(("rm " + project.file("sondrel-journal.conf")).c_str()), 0);
    EXPECT_NE(daemon("sondrel_assimilate", "127 " + dir.file("host2.out"), output), 0);
    EXPECT_NE(output.find("sondrel-journal.conf"), std::string::npos) << output;
}

// The client gzips a journal before it uploads it: the archive is imported as the journal it
// holds, with the same rows and identity, so the journal plain or gzip'd is imported once.
TEST_P(Backends, AGzippedJournalIsTheJournalItHolds) {
    gzip_files::write_gzipped(dir.file("host1.gz"), read_file(dir.file("host1.out")));
    gzip_files::write_gzipped(dir.file("host2.gz"), read_file(dir.file("host2.out")));
    const journals::ImportResult result = journals::import_journal(*db, dir.file("host1.gz"));
    EXPECT_EQ(result.outcome, journals::ImportOutcome::imported)
        << journals::format_problems("host1.gz", result.check);
    EXPECT_EQ(result.tasks, 3);
    EXPECT_EQ(result.readings, 4);
    EXPECT_EQ(one(*db, "SELECT identity || ' ' || bytes FROM journals"),
              journals::identity_of(dir.file("host1.out")) + " " +
                  std::to_string(read_file(dir.file("host1.out")).size()));
    EXPECT_EQ(journals::import_journal(*db, dir.file("host1.out")).outcome,
              journals::ImportOutcome::already_imported);
    EXPECT_EQ(journals::import_journal(*db, dir.file("host2.out")).outcome,
              journals::ImportOutcome::imported);
    EXPECT_EQ(journals::import_journal(*db, dir.file("host2.gz")).outcome,
              journals::ImportOutcome::already_imported);
    EXPECT_EQ(summary(*db), expected_for_two_hosts);
}

// A crafted archive is refused once, with why, and the assimilator goes on (status 0); the
// validator calls it invalid.
TEST_P(Backends, ACraftedArchiveIsRefusedOnceAndTheAssimilatorGoesOn) {
    const std::string whole =
        gzip_files::write_gzipped(dir.file("whole.gz"), read_file(dir.file("host1.out")));
    write_file(dir.file("truncated.gz"), whole.substr(0, whole.size() - 3));
    write_file(dir.file("corrupt.gz"), gzip_files::flipped(whole, whole.size() - 8));
    write_file(dir.file("two.gz"), whole + whole);
    gzip_files::write_bomb(dir.file("bomb.gz"), journals::journal_size_limit + 1);
    const std::vector<std::pair<std::string, std::string>> archives = {
        {"truncated.gz", "the gzip stream is truncated"},
        {"corrupt.gz", "the gzip stream is corrupt"},
        {"two.gz", "a second gzip member follows the first"},
        {"bomb.gz", "the gzip stream inflates to more than 100000000 bytes"},
    };
    for (const auto& [file, says] : archives) {
        SCOPED_TRACE(file);
        std::string output;
        EXPECT_EQ(run("validate " + dir.file(file), output), 1) << output;
        for (const char* recorded : {"(recorded)", "(recorded before)"}) {
            EXPECT_EQ(
                run("assimilate --db " + shell_quoted(url) + " 300 " + dir.file(file), output), 0);
            EXPECT_NE(output.find(says), std::string::npos) << output;
            EXPECT_NE(output.find(std::string("refused: the journal is invalid ") + recorded),
                      std::string::npos)
                << output;
        }
        EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE reason LIKE '" + says + "%'"), "1");
    }
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals"), "4");
}

// A refusal is no verdict on the bytes for ever: importing them again checks them again, and a
// journal that now passes takes the refused row's place. A file that stays missing is recorded
// once, however often it is tried.
TEST_P(Backends, ARefusedJournalIsCheckedAgainAndAMissingFileRecordedOnce) {
    // The identity of host1's bytes, as a refusal under an earlier rule would have kept it.
    TempDir scratch;
    std::unique_ptr<Database> other = journals::open_database(scratch.file("scratch.db"));
    journals::create_schema(*other);
    const std::string identity =
        journals::import_journal(*other, dir.file("host1.out")).check.identity;
    ASSERT_EQ(identity.size(), 64u);
    db->execute(
        "INSERT INTO journals (identity, file_name, status, reason, bytes, lines, imported_at) "
        "VALUES ($1, 'host1.out', 'refused', 'line 3: an earlier rule', 0, 0, 1)",
        {identity});
    std::string output;
    EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + dir.file("host1.out"), output), 0);
    EXPECT_EQ(output, dir.file("host1.out") + ": imported (3 tasks, 4 readings)\n");
    EXPECT_EQ(one(*db, "SELECT status || ' ' || identity FROM journals"), "imported " + identity);

    const std::string late = dir.file("late.out");
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + late, output), 0);
        EXPECT_NE(output.find(attempt == 0 ? "unreadable (recorded)" : "unreadable (recorded before)"),
                  std::string::npos)
            << attempt << ": " << output;
    }
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE status = 'refused'"), "1");
    // The file arrives: it is imported, and its refusal while it was missing is gone.
    write_file(late, read_file(dir.file("host2.out")));
    EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + late, output), 0);
    EXPECT_EQ(output, late + ": imported (3 tasks, 4 readings)\n");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE status = 'refused'"), "0");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals"), "2");
}

// The number of tasks said is the number stored, past every number the import keeps in memory.
TEST_P(Backends, TheTasksSaidImportedAreTheTasksStored) {
    // Every task seen in both cycles: written again when its second cycle's records come.
    const std::string d = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
    auto pairs = [&](const std::string& time) {
        std::string text;
        for (int i = 0; i < 5000; ++i)
            text += time + ";delai;Alpha;astro|Astro Search;;1699996400;1700086400\n" + time +
                    ";resources;many_" + std::to_string(i) + ";" + d + ";1 CPUs\n";
        return text;
    };
    std::string journal = sample::task_journal(1, 1'700'000'000);
    const std::string cycle2 = "12:01:01 (42): cycle2\n";
    journal.insert(journal.find(cycle2) + cycle2.size(), pairs("1700000060"));
    journal.insert(journal.find("1700000000;active_project"), pairs("1700000000"));
    write_file(dir.file("many.out"), journal);
    std::string output;
    ASSERT_EQ(run("check " + dir.file("many.out"), output), 0) << output;
    EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + dir.file("many.out"), output), 0);
    EXPECT_EQ(output, dir.file("many.out") + ": imported (5003 tasks, 4 readings)\n");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), "5003");
}

// Text that no compression shortens: an index entry holds it at about its length.
std::string random_text(size_t length, unsigned seed) {
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .-_()";
    std::string text;
    unsigned long state = seed * 2654435761UL + 1;
    for (size_t i = 0; i < length; ++i) {
        state = state * 6364136223846793005UL + 1442695040888963407UL;
        text += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return text;
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Every name a journal gives rows by, at and beyond each limit of either database: the size
// of a PostgreSQL B-tree entry (2,704 bytes), the text size from which PostgreSQL moves a value
// out of its row (about 2 KB) and its page (8 KB), SQLite's page (4 KB), and as long as the
// task's lines let all of them be at once. What the check accepts, both store.
TEST_P(Backends, NamesOfAnyLengthTheCheckAcceptsAreStored) {
    const std::string journal = sample::task_journal(1, 1'700'000'000);
    for (size_t length : {2'000u, 2'704u, 2'705u, 3'300u, 4'096u, 8'192u, 8'193u, 30'000u}) {
        SCOPED_TRACE(length);
        const std::string task = random_text(length, 1), gpu = random_text(length, 2),
                          project = random_text(length, 3), app = random_text(length, 4),
                          device = random_text(length, 5);
        std::string text = replaced_all(journal, "wu_b1_0", task);
        text = replaced_all(text, "GeForce RTX 1", gpu);
        text = replaced_all(text, "Alpha", project);
        text = replaced_all(text, "astro|", app + "|");
        text = replaced_all(text, "PCI\\VEN_10DE", device);
        const std::string file = dir.file("long" + std::to_string(length) + ".out");
        write_file(file, text);
        journals::ImportResult result = journals::import_journal(*db, file);
        ASSERT_EQ(result.outcome, journals::ImportOutcome::imported)
            << journals::format_problems(file, result.check);
        EXPECT_EQ(result.tasks, 3);
        for (const auto& [sql, value] : std::vector<std::pair<std::string, std::string>>{
                 {"SELECT count(*) FROM tasks WHERE name = $1 AND received IS NOT NULL", task},
                 {"SELECT count(*) FROM task_readings WHERE task IN (SELECT name FROM tasks "
                  "WHERE project = $1)",
                  project},
                 {"SELECT count(*) FROM gpus WHERE name = $1", gpu},
                 {"SELECT count(*) FROM projects WHERE name = $1", project},
                 {"SELECT count(*) FROM journal_projects WHERE project = $1", project},
                 {"SELECT count(*) FROM applications WHERE app = $1", app},
                 {"SELECT count(*) FROM app_files WHERE app = $1", app},
                 {"SELECT count(*) FROM new_work_units WHERE app = $1", app},
                 {"SELECT count(*) FROM displays WHERE device_id = $1", device}}) {
            std::vector<journals::Row> rows = db->query(sql, {value});
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_NE(rows[0][0].value_or("0"), "0") << sql;
        }
    }
}

// A database of the layout whose keys were raw texts opens: its keyed tables are moved to
// keys of their texts, once, rows kept, and journals import into it as into a new one.
TEST_P(Backends, ADatabaseOfTheOlderLayoutIsMovedToKeys) {
    const bool postgres = std::string(GetParam()) == "postgresql";
    const std::string older = postgres ? server->new_database("older") : dir.file("older.db");
    {
        std::unique_ptr<Database> raw = journals::open_database(older);
        for (const std::string& statement : older_layout_statements(postgres))
            raw->execute(statement);
        // Texts as they are stored: one of a byte that is not UTF-8, and a long one that the
        // layout held (SQLite has no limit on an index entry).
        const std::string odd = journals::stored_text("wu_\xff\xe9t\xc3\xa9"),
                          name = postgres ? "wu_plain" : random_text(5'000, 9);
        raw->execute(
            "INSERT INTO journals (id, identity, file_name, status, bytes, lines, host_id, "
            "last_time) VALUES (7, 'x', 'old.out', 'imported', 1, 1, 5, 1700000000)");
        raw->execute(
            "INSERT INTO tasks (journal_id, name, project, app, user_friendly_name) VALUES (7, "
            "$1, 'Alpha', $2, 'Astro')",
            {name, odd});
        raw->execute("INSERT INTO tasks (journal_id, name) VALUES (7, $1)", {odd});
        raw->execute(
            "INSERT INTO task_readings (journal_id, task, readings) VALUES (7, $1, "
            "'[[1.5,100,null,null],[2,200,4,3]]')",
            {name});
        raw->execute("INSERT INTO applications (journal_id, project, app) VALUES (7, 'Alpha', $1)",
                     {odd});
        raw->execute(
            "INSERT INTO gpus (journal_id, vendor, device_num, name) VALUES (7, 'NVIDIA', 0, $1)",
            {odd});
        raw->execute(
            "INSERT INTO new_work_units (journal_id, time, project, app, count) VALUES (7, 5, "
            "'Alpha', $1, 3)",
            {odd});
        for (const char* table : {"displays", "projects"})
            raw->execute(std::string("INSERT INTO ") + table + " VALUES (7, $1, NULL" +
                             (std::string(table) == "displays" ? ", NULL)" : ")"),
                         {odd});
        raw->execute("INSERT INTO journal_projects VALUES (7, $1, NULL, NULL)", {odd});
        raw->execute("INSERT INTO app_files VALUES (7, 'Alpha', $1, 10, 5)", {odd});

        journals::create_schema(*raw);
        journals::create_schema(*raw);  // once moved, opening again changes nothing
        EXPECT_EQ(one(*raw, "SELECT count(*) FROM schema_version"), "1");
        EXPECT_EQ(one(*raw, "SELECT max(version) FROM schema_version"),
                  std::to_string(journals::schema_version));
        // The journals imported before the daily summaries have theirs added by the move.
        EXPECT_EQ(one(*raw, "SELECT journals || ' ' || tasks FROM summary_days"), "1 2");
        EXPECT_EQ(one(*raw, "SELECT count(*) FROM journals WHERE summarized IS NULL"), "0");
        using journals::row_key;
        const std::vector<std::pair<std::string, std::string>> keys = {
            {"SELECT key FROM tasks WHERE name = $1", row_key({name})},
            {"SELECT key FROM tasks WHERE name <> $1", row_key({odd})},
            {"SELECT app_key FROM tasks WHERE name = $1", row_key({"Alpha", odd})},
            {"SELECT key FROM task_readings WHERE task = $1", row_key({name})},
            {"SELECT key FROM applications WHERE $1 <> ''", row_key({"Alpha", odd})},
            {"SELECT key FROM gpus WHERE $1 <> ''", row_key({"NVIDIA", odd})},
            {"SELECT key FROM new_work_units WHERE $1 <> ''", row_key({"Alpha", odd})},
            {"SELECT key FROM displays WHERE $1 <> ''", row_key({odd})},
            {"SELECT key FROM projects WHERE $1 <> ''", row_key({odd})},
            {"SELECT key FROM journal_projects WHERE $1 <> ''", row_key({odd})},
            {"SELECT key FROM app_files WHERE $1 <> ''", row_key({"Alpha", odd})},
        };
        for (const auto& [sql, key] : keys) {
            std::vector<journals::Row> rows = raw->query(sql, {name});
            ASSERT_EQ(rows.size(), 1u) << sql;
            EXPECT_EQ(rows[0][0].value_or("NULL"), key) << sql;
        }
        // Readings stored as arrays of four values, null where a list was missing, read as
        // they were.
        std::vector<std::string> readings;
        for (const journals::Row& r : raw->query(
                 "SELECT seq, CAST(slot_kib * 10 AS BIGINT), working_set, cpu, checkpoint_cpu "
                 "FROM readings ORDER BY seq")) {
            std::string row;
            for (const journals::Value& v : r) row += (row.empty() ? "" : " ") + v.value_or("-");
            readings.push_back(row);
        }
        EXPECT_EQ(readings, (std::vector<std::string>{"1 15 100 - -", "2 20 200 4 3"}));
        EXPECT_EQ(one(*raw, "SELECT app_key FROM tasks WHERE project IS NULL"), "NULL");
    }
    db = journals::open_database(older);
    journals::create_schema(*db);
    for (const char* file : {"host1.out", "host2.out"}) {
        journals::ImportResult result = journals::import_journal(*db, dir.file(file));
        EXPECT_EQ(result.outcome, journals::ImportOutcome::imported)
            << journals::format_problems(file, result.check);
    }
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), "8");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM readings"), "10");
}

// Journals the task writes when the client's texts hold a line feed or ";": it writes the
// processor model, user-friendly names and GPU application names as the client gives them.
// Every value lands in its place; what cannot be placed for certain is kept verbatim and lends
// nothing to another record.
TEST_P(Backends, HonestTextsWithLineFeedsAndSemicolonsAreReadRight) {
    const std::string journal = sample::task_journal(1, 1'700'000'000);
    const std::string g = "Fixture CPU;Alpha;gpu_app|GPU App;x86_64-pc-linux-gnu;cuda";
    struct Case {
        const char* name;
        std::string text;
        long long verbatim;
    };
    const std::vector<Case> cases = {
        {"a line feed in a user-friendly name, met right after the GPU part",
         replaced_all(journal, "Astro Search", "Astro\nSearch"), 0},
        {"a line feed in the processor model",
         replaced_all(journal, "Fixture CPU", "Fixture\nCPU"), 0},
        {"a line feed in a GPU application's name",
         replaced_all(journal, "GPU App", "GPU\nApp"), 0},
        {"';' in the processor model", replaced_all(journal, "Fixture CPU", "Fixture;CPU"), 0},
        {"';' in a user-friendly name", replaced_all(journal, "Astro Search", "Astro;Search"), 0},
        {"a verbatim resources record after its delai, then a plain one of a task met before",
         replaced(journal, "12:01:01 (42): cycle2\n",
                  "12:01:01 (42): cycle2\n"
                  "1700000060;delai;Alpha;astro|A;S;;5555;6666\n"
                  "1700000060;resources;wu_y;cpu;Alpha;astro|A;S;x86_64-pc-linux-gnu;;1 CPUs; 1 "
                  "GPU\n"
                  "1700000060;resources;wu_c1_0;" + g + ";0.1 CPUs, 1 NVIDIA GPU\n"),
         1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("honest" + std::to_string(++n) + ".out");
        write_file(file, c.text);
        journals::ImportResult result = journals::import_journal(*db, file);
        EXPECT_EQ(result.outcome, journals::ImportOutcome::imported)
            << journals::format_problems(file, result.check);
        if (result.outcome != journals::ImportOutcome::imported) continue;
        EXPECT_EQ(result.check.verbatim, c.verbatim);
        const std::string id = one(*db, "SELECT max(id) FROM journals");
        auto task = [&](const std::string& name, const std::string& columns) {
            std::vector<journals::Row> rows = db->query(
                "SELECT " + columns + " FROM tasks WHERE journal_id = $1 AND name = $2",
                {id, name});
            std::string values;
            for (const journals::Value& v : rows.empty() ? journals::Row{} : rows[0])
                values += (values.empty() ? "" : " ") + v.value_or("NULL");
            return values;
        };
        EXPECT_EQ(task("wu_a1_0", "received, deadline, reading_count, max_working_set"),
                  "1699996400 1700086400 3 3000000");
        EXPECT_EQ(task("wu_b1_0", "received, deadline, resources"),
                  "1699998200 1700007200 0.5 CPUs");
        EXPECT_EQ(task("wu_c1_0", "received, deadline, reading_count, max_working_set"),
                  "1699999400 1700003600 1 500000");
        std::vector<journals::Row> active = db->query(
            "SELECT resources FROM active_tasks WHERE journal_id = $1", {id});
        ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(active[0][0].value_or("NULL"), "0.5 CPUs");
        EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks WHERE journal_id = " + id +
                               " AND (received IS NULL OR deadline IS NULL) AND name <> 'wu_y'"),
                  "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, Backends, ::testing::Values("sqlite", "postgresql"));

// A PostgreSQL database that cannot hold every text is refused when the program first
// connects, before it reads a journal; a UTF-8 database whose clients default to another
// encoding still receives the texts as they are.
TEST(PostgresImport, DatabasesNotInUtf8AreRefusedAndUtf8IsSpokenToTheRest) {
    PostgresServer server;
    if (!server.running()) GTEST_SKIP() << server.why_not();
    TempDir dir;
    std::string journal = sample::task_journal(1, 1'700'000'000);
    journal = replaced_all(journal, "Fixture CPU", "t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xff");
    write_file(dir.file("j.out"), journal);
    for (const char* encoding : {"EUC_JP", "LATIN1", "SQL_ASCII"}) {
        SCOPED_TRACE(encoding);
        const std::string name = "in_" + std::string(encoding);
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string url = server.new_database(lower, encoding);
        std::string output;
        // The journal named does not exist: a journal read would be recorded as unreadable.
        EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + dir.file("none.out"), output), 2);
        EXPECT_NE(output.find(std::string("has the encoding ") + encoding), std::string::npos)
            << output;
        EXPECT_NE(output.find("UTF8"), std::string::npos) << output;
        EXPECT_EQ(output.find("none.out"), std::string::npos) << output;
        EXPECT_THROW(journals::open_database(url), journals::DatabaseError);
    }
    const std::string url = server.new_database("utf8_latin_clients");
    server.execute("postgres", "ALTER DATABASE utf8_latin_clients SET client_encoding = 'LATIN1'");
    std::string output;
    EXPECT_EQ(run("import --db " + shell_quoted(url) + " " + dir.file("j.out"), output), 0)
        << output;
    std::unique_ptr<Database> db = journals::open_database(url);
    EXPECT_EQ(journals::original_bytes(one(*db, "SELECT model FROM hosts")),
              "t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xff");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks WHERE model LIKE 't\xc3\xa9 %'"), "3");
}

// Importers of different hosts' journals at once never wait on each other's rows, so none
// deadlocks; three rounds of six.
TEST(PostgresImport, SixImportersOfDifferentHostsNeverFail) {
    PostgresServer server;
    if (!server.running()) GTEST_SKIP() << server.why_not();
    const std::string url = server.new_database("six");
    TempDir dir;
    for (int round = 0; round < 3; ++round) {
        std::string command;
        for (int i = 0; i < 6; ++i) {
            const int host = round * 6 + i + 1;
            const std::string file = dir.file("h" + std::to_string(host) + ".out");
            write_file(file, sample::task_journal(host, 1'700'000'000 + host * 1000));
            command += std::string(SONDREL_JOURNAL_BINARY) + " import --db " + shell_quoted(url) +
                       " " + file + " > " + dir.file("log" + std::to_string(host)) + " 2>&1 & ";
        }
        command += "wait";
        ASSERT_EQ(std::system(("timeout 120 sh -c " + shell_quoted(command)).c_str()), 0);
        for (int i = 0; i < 6; ++i) {
            const std::string log = read_file(dir.file("log" + std::to_string(round * 6 + i + 1)));
            EXPECT_NE(log.find(": imported"), std::string::npos) << log;
        }
    }
    std::unique_ptr<Database> db = journals::open_database(url);
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE status = 'imported'"), "18");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), "54");
}

// A password is never printed, whatever the case of the scheme.
TEST(ImportCommand, PasswordsAreNeverPrinted) {
    TempDir dir;
    write_file(dir.file("j.out"), sample::task_journal(1, 1'700'000'000));
    for (const char* scheme : {"postgresql", "PostgreSQL", "POSTGRES"}) {
        std::string output;
        const std::string url =
            std::string(scheme) + "://someone:s3cr3t-word@127.0.0.1:1/none?connect_timeout=2";
        EXPECT_EQ(run("import --db " + shell_quoted(url) + " -- " + dir.file("j.out"), output), 2)
            << output;
        EXPECT_EQ(output.find("s3cr3t"), std::string::npos) << output;
        EXPECT_EQ(output.find("SQLite"), std::string::npos) << output;
    }
    EXPECT_EQ(journals::without_password("postgresql://u:pw@h:5432/db?password=x&sslmode=a"),
              "postgresql://u:***@h:5432/db?password=***&sslmode=a");
}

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
    const std::string command = importers_command(url, names, 4, dir);
    ASSERT_EQ(std::system(("timeout 120 sh -c " + shell_quoted(command)).c_str()), 0);
    const int imported = imported_in_logs(dir, 4);
    EXPECT_EQ(imported, journal_count);
    std::unique_ptr<Database> db = journals::open_database(url);
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals"), std::to_string(journal_count));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM tasks"), std::to_string(3 * journal_count));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM hosts"), std::to_string(journal_count));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM applications"), std::to_string(2 * journal_count));
}

}  // namespace
