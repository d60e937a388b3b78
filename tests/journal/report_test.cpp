// The report page in a real headless browser: it loads from a file without errors and every
// chart is drawn with data.
#include "journal/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "journal/database.h"
#include "journal/import.h"
#include "journal/schema.h"
#include "older_layout.h"
#include "sample_journals.h"
#include "support/browser.h"
#include "support/temp_dir.h"

namespace {

TEST(Report, RendersEveryChartWithDataInHeadlessChromium) {
    TempDir dir;
    write_file(dir.file("host1.out"), sample::task_journal(1, 1'700'000'000));
    write_file(dir.file("host2.out"), sample::task_journal(2, 1'700'100'000));
    const std::string tool = SONDREL_JOURNAL_BINARY;
    const std::string db = dir.file("journals.db"), page = dir.file("report.html");
    ASSERT_EQ(std::system((tool + " import --db " + db + " " + dir.file("host1.out") + " " +
                           dir.file("host2.out") + " > /dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((tool + " report --db " + db + " --out " + page).c_str()), 0);

    // Self-contained: nothing is fetched from anywhere.
    const std::string html = read_file(page);
    EXPECT_FALSE(std::regex_search(html, std::regex("<(script|link|img)[^>]+(src|href)=")));

    const PageRun run = render_page(page);
    if (!run.browser_found) GTEST_SKIP() << "no chromium installed (Debian package chromium)";
    ASSERT_TRUE(run.rendered) << run.log;
    EXPECT_NE(run.dom.find("data-ready=\"yes\""), std::string::npos) << run.log;
    EXPECT_NE(run.dom.find("data-errors=\"0\""), std::string::npos) << run.dom;
    const std::vector<ChartState> charts = charts_of(run.dom);
    std::vector<std::string> ids;
    for (const ChartState& chart : charts) {
        ids.push_back(chart.id);
        EXPECT_GT(chart.points, 0) << chart.id;
        EXPECT_GT(chart.painted, 1000) << chart.id;
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"trend_counts", "trend_efficiency", "trend_elapsed",
                                        "elapsed", "efficiency", "working_set", "slot", "download",
                                        "upload", "margin", "runs", "gpus", "readings"}));
    // wu_a and wu_c of each host finished with 3 and 1 readings: the median is a task of 1.
    EXPECT_TRUE(std::regex_search(run.dom, std::regex("Readings of task wu_c[12]_0")))
        << run.dom.substr(0, 3000);
}

// The page is written to a new file beside the output and renamed over it: a link planted
// where a fixed temporary name would be is never followed, and nothing is left behind.
TEST(Report, NeverWritesThroughAFilePlantedBesideTheOutput) {
    TempDir dir;
    write_file(dir.file("host1.out"), sample::task_journal(1, 1'700'000'000));
    const std::string tool = SONDREL_JOURNAL_BINARY;
    const std::string db = dir.file("journals.db"), page = dir.file("report.html");
    ASSERT_EQ(std::system((tool + " import --db " + db + " " + dir.file("host1.out") +
                           " > /dev/null")
                              .c_str()),
              0);
    write_file(dir.file("victim"), "keep");
    write_file(page, "the previous page");
    std::filesystem::create_symlink(dir.file("victim"), page + ".tmp");

    ASSERT_EQ(std::system((tool + " report --db " + db + " --out " + page).c_str()), 0);
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
    EXPECT_EQ(read_file(page).rfind("<!DOCTYPE html>", 0), 0u);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"host1.out", "journals.db", "report.html",
                                            "report.html.tmp", "report.csv", "victim"}));
}

// A PostgreSQL URL in any case is a server to connect to, never a file name, and its password
// is never printed.
TEST(Report, ServerUrlInAnyCaseIsNotAFileAndItsPasswordStaysUnprinted) {
    TempDir dir;
    for (const char* scheme : {"postgresql", "PostgreSQL", "POSTGRES"}) {
        const std::string url =
            std::string(scheme) + "://sondrel:s3cret@127.0.0.1:1/journals?connect_timeout=5";
        const std::string command = std::string(SONDREL_JOURNAL_BINARY) + " report --db '" +
                                    url + "' --out " + dir.file("r.html") + " 2> " +
                                    dir.file("err");
        const int status = std::system(command.c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2) << scheme;
        const std::string err = read_file(dir.file("err"));
        EXPECT_EQ(err.find("no database"), std::string::npos) << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    }
}

TEST(Report, MissingDatabaseIsAnErrorAndNoPage) {
    TempDir dir;
    const std::string command = std::string(SONDREL_JOURNAL_BINARY) + " report --db " +
                                dir.file("none.db") + " --out " + dir.file("r.html") +
                                " 2> /dev/null";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(read_file(dir.file("r.html")), "");
}

// The report moves a database of an older layout as every other command does; where the
// database cannot be written it says what to run; a read-only database of this layout is read
// as it stands, with nothing written beside it.
TEST(Report, OlderLayoutsAreMovedAndReadOnlyDatabasesRead) {
    TempDir dir;
    const std::string tool = SONDREL_JOURNAL_BINARY;
    // Root writes any file: the report is run as nobody where the test runs as root.
    const std::string as_reader =
        geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    ::chmod(dir.path().c_str(), 0755);
    const std::string out = dir.file("out");
    std::filesystem::create_directory(out);
    ::chmod(out.c_str(), 0777);
    auto older = [](const std::string& path) {
        std::unique_ptr<journals::Database> raw = journals::open_database(path);
        for (const std::string& statement : older_layout_statements(false)) raw->execute(statement);
        raw->execute(
            "INSERT INTO journals (id, identity, file_name, status, bytes, lines, host_id, "
            "last_time, imported_at) VALUES (7, 'x', 'old.out', 'imported', 1, 1, 5, "
            "1700000000, 1700000100)");
    };
    auto layout_of = [](const std::string& path) {
        std::unique_ptr<journals::Database> db = journals::open_database(path);
        return journals::layout_version(*db);
    };

    older(dir.file("older.db"));
    EXPECT_EQ(std::system((tool + " report --db " + dir.file("older.db") + " --out " +
                           dir.file("older.html"))
                              .c_str()),
              0);
    EXPECT_EQ(layout_of(dir.file("older.db")), journals::schema_version);
    EXPECT_NE(read_file(dir.file("older.html")).find("<th>journals</th><td>1</td>"),
              std::string::npos);

    const std::string read_only = dir.file("read-only");
    std::filesystem::create_directory(read_only);
    older(read_only + "/older.db");
    write_file(dir.file("host1.out"), sample::task_journal(1, 1'700'000'000));
    ASSERT_EQ(std::system((tool + " import --db " + read_only + "/journals.db " +
                           dir.file("host1.out") + " > /dev/null")
                              .c_str()),
              0);
    for (const char* name : {"older.db", "journals.db"})
        ::chmod((read_only + "/" + name).c_str(), 0444);
    ::chmod(read_only.c_str(), 0555);
    const int older_status =
        std::system((as_reader + tool + " report --db " + read_only + "/older.db --out " + out +
                     "/older.html 2> " + out + "/older.err")
                        .c_str());
    EXPECT_EQ(WEXITSTATUS(older_status), 2);
    EXPECT_NE(read_file(out + "/older.err")
                  .find("Run this report once where the database can "
                        "be written"),
              std::string::npos)
        << read_file(out + "/older.err");
    const int status =
        std::system((as_reader + tool + " report --db " + read_only + "/journals.db --out " + out +
                     "/page.html 2> " + out + "/page.err")
                        .c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out + "/page.err");
    EXPECT_NE(read_file(out + "/page.html").find("<th>journals</th><td>1</td>"), std::string::npos);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(read_only))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"journals.db", "older.db"}));
    ::chmod(read_only.c_str(), 0755);
}

}  // namespace
