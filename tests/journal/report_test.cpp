// The report page in a real headless browser: it loads from a file without errors and every
// chart is drawn with data.
#include "journal/report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <regex>
#include <string>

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

}  // namespace
