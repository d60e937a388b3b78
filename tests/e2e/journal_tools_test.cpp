// The project's side on a journal of a real run: the program watches Debian's real BOINC
// client running demo tasks, and its journal is checked, imported into SQLite and into a real
// PostgreSQL server with the same result, imported again without change, and reported.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/link.h"
#include "common_defs.h"
#include "e2e/support/real_client.h"
#include "e2e/support/task_at_client.h"
#include "journal/import.h"
#include "journal/sha256.h"
#include "record/check.h"
#include "support/browser.h"
#include "support/postgres_server.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

// Runs the journal tool through the shell and returns its exit code, or -1 if the shell did not
// exit normally. Standard output and standard error both end up in `output`. The arguments go into
// the command as they are, so callers must quote paths with `shell_quoted`. A tool that hangs is
// stopped after 300 seconds, and `timeout` then gives 124, which fails the callers' checks for 0.
int run_tool(const std::string& arguments, std::string& output) {
    TempDir dir;
    const std::string command = "timeout 300 " + std::string(SONDREL_JOURNAL_BINARY) + " " +
                                arguments + " > " + dir.file("out") + " 2>&1";
    const int status = std::system(command.c_str());
    // Must be read before returning, since the file lies in a temporary directory local to this
    // call.
    output = read_file(dir.file("out"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (bounded) until the client executes at least `wanted` tasks.
void wait_for_executing_tasks(int port, size_t wanted) {
    // Comes before the port is set, for the same reason as in a fixture's SetUp: a reset
    // afterwards could lose it.
    reset_process_state();
    client_link.rpc_port = port;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // Running out of time is not reported here. The caller notices it later, when the journal
    // names too few tasks.
    while (std::chrono::steady_clock::now() < deadline) {
        size_t executing = 0;
        // A failed request leaves the count at 0, so it is simply tried again after the pause.
        if (client_link.get_active_results() == 0) {
            for (const RESULT* r : client_link.active_results.results)
                if (r->active_task && r->active_task_state == 1) ++executing;
        }
        if (executing >= wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Leaves no failure time behind from a poll that may have failed while the client was busy
    // starting.
    client_link.last_failure_time = 0;
}

// Condenses a database into a list of texts that can be compared with one from another database or
// from a later moment. The order matters to callers: element 0 is the number of journals and
// element 1 the number of tasks.
std::vector<std::string> summary(journals::Database& db) {
    std::vector<std::string> values;
    // The same SQL must run on SQLite and PostgreSQL. The casts give those sums one integer type,
    // so that both return the same text.
    for (const char* sql :
         {"SELECT count(*) FROM journals", "SELECT count(*) FROM tasks",
          "SELECT count(DISTINCT name) FROM tasks", "SELECT sum(run_count) FROM tasks",
          "SELECT CAST(sum(input_bytes) AS BIGINT) FROM tasks",
          "SELECT CAST(sum(app_bytes) AS BIGINT) FROM tasks",
          "SELECT CAST(sum(bytes) AS BIGINT) FROM app_files", "SELECT count(*) FROM readings",
          "SELECT sum(working_set) FROM readings", "SELECT count(*) FROM active_tasks",
          "SELECT sum(count) FROM new_work_units", "SELECT count(*) FROM hosts"}) {
        std::vector<journals::Row> rows = db.query(sql);
        // A sum over no rows is NULL in SQL; it becomes the word "NULL" so that it can be compared
        // like any other value.
        values.push_back(rows.empty() || !rows[0][0] ? "NULL" : *rows[0][0]);
    }
    return values;
}

TEST(JournalToolsOnARealRun, CheckImportIntoBothDatabasesAndReport) {
    TempDir parent;
    RealClient client(parent.file("client"), RealClientOptions{2, true});
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";
    // Three tasks must be executing before the program starts, because the journal is later
    // required to name at least three.
    wait_for_executing_tasks(client.port(), 3);
    const std::string slot = client.data_dir() + "/slots/sondrel";
    std::filesystem::create_directories(slot);
    const std::string command = client.test_mode_command(slot, "-c 2 -n 4 > run.log 2>&1");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(slot + "/run.log");
    const std::string journal = slot + "/out";

    std::string output;
    EXPECT_EQ(run_tool("check " + shell_quoted(journal), output), 0) << output;

    // The tasks the journal names, counted from its lines.
    std::set<std::string> named;
    // Lines that do not parse as records are passed over. The set keeps a task once, however many
    // records name it: one with a resources record and a run's end still counts as 1.
    for (const std::string& line : lines_of(read_file(journal))) {
        journals::Record record;
        std::string error;
        if (journals::parse_record(line, record, error) &&
            (record.kind == journals::RecordKind::resources ||
             record.kind == journals::RecordKind::run_end ||
             record.kind == journals::RecordKind::run_finished))
            named.insert(std::string(record.value(0)));
    }
    ASSERT_GE(named.size(), 3u);

    const std::string sqlite = parent.file("journals.db");
    ASSERT_EQ(run_tool("import --db " + shell_quoted(sqlite) + " " + shell_quoted(journal), output),
              0)
        << output;
    std::unique_ptr<journals::Database> lite = journals::open_database(sqlite);
    // This first import is the reference for every later comparison, on PostgreSQL as well as
    // after repeated imports.
    const std::vector<std::string> imported = summary(*lite);
    // Ties the import to the journal itself: each distinct task name must have given one row,
    // neither lost nor doubled.
    EXPECT_EQ(imported[1], std::to_string(named.size()));
    EXPECT_EQ(imported[0], "1");

    PostgresServer server;
    if (!server.running()) {
        // Records a failure without leaving the test, so the repeated SQLite import and the report
        // are still checked.
        ADD_FAILURE() << "PostgreSQL: " << server.why_not();
    } else {
        const std::string url = server.new_database("journals");
        ASSERT_EQ(
            run_tool("import --db " + shell_quoted(url) + " " + shell_quoted(journal), output), 0)
            << output;
        std::unique_ptr<journals::Database> pg = journals::open_database(url);
        EXPECT_EQ(summary(*pg), imported);
        // Importing again must succeed, say so in its output, and leave each figure of the summary
        // as it was.
        EXPECT_EQ(
            run_tool("import --db " + shell_quoted(url) + " " + shell_quoted(journal), output), 0);
        EXPECT_NE(output.find("already imported"), std::string::npos) << output;
        EXPECT_EQ(summary(*pg), imported);
    }
    EXPECT_EQ(run_tool("import --db " + shell_quoted(sqlite) + " " + shell_quoted(journal), output),
              0);
    // The connection opened before the second import is used again; its queries read what the
    // tool, a separate process, has left in the file.
    EXPECT_EQ(summary(*lite), imported);

    const std::string page = parent.file("report.html");
    ASSERT_EQ(
        run_tool("report --db " + shell_quoted(sqlite) + " --out " + shell_quoted(page), output), 0)
        << output;
    const PageRun run = render_page(page);
    // Without a browser only the checks of the rendered page are lost, as the database checks have
    // already run.
    if (!run.browser_found) GTEST_SKIP() << "no chromium installed (Debian package chromium)";
    ASSERT_TRUE(run.rendered) << run.log;
    EXPECT_NE(run.dom.find("data-errors=\"0\""), std::string::npos);
    EXPECT_NE(run.dom.find("data-ready=\"yes\""), std::string::npos);
    for (const ChartState& chart : charts_of(run.dom)) {
        // A chart can hold data and still draw nothing, so its points and its painted area are
        // checked separately.
        EXPECT_GT(chart.points, 0) << chart.id;
        EXPECT_GT(chart.painted, 1000) << chart.id;
    }
}

// The release's output template asks for <gzip_when_done/>: Debian's real client gzips the
// journal once the task has ended and uploads that. The validator and the assimilator take it as
// it comes, and the journal is named by its own bytes, so the same journal plain adds nothing.
TEST(JournalToolsOnARealRun, TheJournalTheClientGzipsIsCheckedAndImportedAsItsBytes) {
    TempDir parent;
    RealClientOptions options;
    options.demo_tasks = true;  // a cycle is written only while some project has a task
    options.sondrel_cycles = 3;
    options.gzip_when_done = true;
    RealClient client(parent.file("client"), options);
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";
    // The upload must be complete before the file is read. The wait ends with a failure after 120
    // seconds.
    ASSERT_TRUE(wait_for(
        [&] {
            return task_at_client(client.port(), sondrel_result_name).state ==
                   RESULT_FILES_UPLOADED;
        },
        120))
        << "the task's journal was not uploaded";
    const std::string uploaded = client.upload_dir() + "/" + sondrel_output_name;
    const std::string archive = read_file(uploaded);
    ASSERT_GE(archive.size(), 2u);
    // Every gzip file starts with these two bytes. The size check above makes sure there are two
    // to compare.
    EXPECT_EQ(archive.substr(0, 2), "\x1f\x8b") << "the uploaded journal is not gzip'd";

    std::string journal;
    gzFile in = gzopen(uploaded.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[65536];
    // `gzread` returns the number of unpacked bytes, 0 at the end and -1 on an error, so either of
    // the last two ends the loop. Text cut short by an error would not match the identity compared
    // at the end.
    for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) journal.append(buffer, n);
    gzclose(in);
    ASSERT_GT(journal.size(), archive.size());
    const std::string plain = parent.file("journal");
    write_file(plain, journal);

    std::string output;
    EXPECT_EQ(run_tool("validate " + shell_quoted(uploaded), output), 0) << output;
    const std::string sqlite = parent.file("journals.db");
    // The archive goes in first and the unpacked text second, so "already imported" for the second
    // shows that both are recognised as one journal.
    EXPECT_EQ(run_tool("assimilate --db " + shell_quoted(sqlite) + " 1 " + shell_quoted(uploaded),
                       output),
              0);
    EXPECT_NE(output.find(": imported ("), std::string::npos) << output;
    EXPECT_EQ(run_tool("import --db " + shell_quoted(sqlite) + " " + shell_quoted(plain), output),
              0);
    EXPECT_NE(output.find("already imported"), std::string::npos) << output;
    std::unique_ptr<journals::Database> db = journals::open_database(sqlite);
    std::vector<journals::Row> rows = db->query("SELECT identity, bytes, cycles FROM journals");
    // One row after two imports shows that the plain copy added nothing; it also makes reading
    // `rows[0]` below valid.
    ASSERT_EQ(rows.size(), 1u);
    journals::Sha256 hash;
    hash.update(journal.data(), journal.size());
    // The identity is the SHA-256 of the unpacked text, not of the archive, and the size is
    // likewise the unpacked one. A NULL column becomes an empty text, which fails the comparison
    // instead of being read as a value.
    EXPECT_EQ(rows[0][0].value_or(""), hash.hex());
    EXPECT_EQ(rows[0][1].value_or(""), std::to_string(journal.size()));
    // Matches the three cycles set in the options above.
    EXPECT_EQ(rows[0][2].value_or(""), "3");
}

}  // namespace
