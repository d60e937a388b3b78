// Whose word a journal's host and day are: the host BOINC's database gives the canonical result,
// the journal's own host id kept beside it as a claim; the day the project received it, never
// the times the journal writes. The lookup runs against a real MariaDB holding BOINC's own
// tables; the import on both journal databases.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "journal/boinc_project.h"
#include "journal/import.h"
#include "journal/schema.h"
#include "journal/prune.h"
#include "journal/report.h"
#include "journal/summaries.h"
#include "sample_journals.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using journals::Database;

std::string one(Database& db, const std::string& sql, const std::vector<journals::Value>& p = {}) {
    const std::vector<journals::Row> rows = db.query(sql, p);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "NULL";
    return *rows[0][0];
}

// Sets a file's modification time, as the upload handler's clock left it.
void set_modified(const std::string& path, long long seconds) {
    namespace fs = std::filesystem;
    const auto when =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    fs::last_write_time(path, when);
}

// No day a 64-bit time falls in overflows the calendar: each lies in its month, whose first
// day is a first, and the next month begins 28 to 31 days later. Where std::chrono's years
// reach, the dates are std::chrono's.
TEST(Calendar, EveryDayOfA64BitTimeLiesInItsMonth) {
    const long long times[] = {0,
                               -1,
                               86'399,
                               86'400,
                               951'782'400,      // 2000-02-29
                               4'107'542'400,    // 2100-03-01
                               253'402'300'799,  // 9999-12-31T23:59:59
                               253'402'300'800,
                               999'999'999'999,
                               999'999'999'999'999'999,
                               -999'999'999'999'999'999,
                               LLONG_MAX,
                               LLONG_MIN};
    for (const long long t : times) {
        SCOPED_TRACE(t);
        const long long day = journals::day_of(t);
        // The day's first second, which may lie beyond a 64-bit time.
        const __int128 start = static_cast<__int128>(day) * journals::seconds_per_day;
        EXPECT_TRUE(start <= t && t < start + journals::seconds_per_day);
        const long long month = journals::month_of(day);
        EXPECT_LE(month, day);
        EXPECT_GT(month, day - 31);
        EXPECT_EQ(journals::civil_date(month).day, 1);
        const long long next = journals::next_month(month);
        EXPECT_GE(next - month, 28);
        EXPECT_LE(next - month, 31);
        EXPECT_EQ(journals::civil_date(next).day, 1);
        const journals::CivilDate date = journals::civil_date(day);
        EXPECT_EQ(journals::day_of_date(date.year, date.month, date.day), day);
    }
    // The date of 999999999999999999 s, far beyond the years std::chrono::year holds.
    const journals::CivilDate far = journals::civil_date(journals::day_of(999'999'999'999'999'999));
    EXPECT_EQ(far.year, 31'688'740'476LL);
    EXPECT_EQ(far.month, 10);
    EXPECT_EQ(far.day, 23);
    for (long long day = -11'000'000; day < 11'000'000; day += 7'919) {
        const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
        const journals::CivilDate date = journals::civil_date(day);
        ASSERT_EQ(date.year, static_cast<int>(ymd.year())) << day;
        ASSERT_EQ(date.month, static_cast<int>(static_cast<unsigned>(ymd.month()))) << day;
        ASSERT_EQ(date.day, static_cast<int>(static_cast<unsigned>(ymd.day()))) << day;
    }
}

class Origins : public ::testing::TestWithParam<const char*> {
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
    }

    // A journal of `host` whose own times begin at `base`, received at `received` by the
    // upload handler's clock.
    std::string journal(const std::string& name, int host, long long base, long long received) {
        const std::string path = dir.file(name);
        write_file(path, sample::task_journal(host, base));
        set_modified(path, received);
        return path;
    }

    journals::ReportContent report(std::optional<long long> since = {},
                                   std::optional<long long> until = {}) {
        return journals::report_content(*db, {"", since, until});
    }

    TempDir dir;
    std::unique_ptr<PostgresServer> server;
    std::string url;
    std::unique_ptr<Database> db;
};

constexpr long long day_seconds = journals::seconds_per_day;
constexpr long long received_day = 19'700;  // 2023-12-09

std::string readings_title(const journals::ReportContent& content) {
    for (const journals::Chart& c : content.charts)
        if (c.id == "readings") return c.title;
    return "";
}

// A journal counts on the day the project received it. One that dates itself in the future, or
// whose host's clock runs ahead, neither picks the drawn readings nor lands on a day of its own
// choosing, whatever calendar its times would overflow.
TEST_P(Origins, JournalsCountOnTheDayTheProjectReceivedThem) {
    const long long noon = received_day * day_seconds + 43'200;
    for (int host = 1; host <= 3; ++host) {
        const std::string path = journal("honest" + std::to_string(host), host, noon - 7'200, noon);
        ASSERT_EQ(journals::import_journal(*db, path).outcome, journals::ImportOutcome::imported);
    }
    // Received the day before, dated 2100, year 10000 and 999999999999999999 s.
    const long long future[] = {4'102'444'800, 253'402'300'800, 999'999'999'999'900'000};
    for (int i = 0; i < 3; ++i) {
        const std::string path =
            journal("future" + std::to_string(i), 90 + i, future[i], noon - day_seconds);
        const journals::ImportResult imported = journals::import_journal(*db, path);
        ASSERT_EQ(imported.outcome, journals::ImportOutcome::imported)
            << journals::format_problems(path, imported.check);
    }
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE received_at = $1",
                  {std::to_string(noon - day_seconds)}),
              "3");

    // The drawn task is one of the latest received day's, and each window counts its days.
    const journals::ReportContent all = report();
    EXPECT_EQ(all.summary.journals, 6);
    // A finished task (wu_a or wu_c; wu_b never finishes) of an honest host (1 to 3), none of
    // the future-dated journals' (hosts 90 to 92).
    EXPECT_TRUE(
        std::regex_match(readings_title(all), std::regex("Readings of task wu_[ac][123]_0")))
        << readings_title(all);
    const struct {
        std::optional<long long> since, until;
        long long journals;
    } windows[] = {
        {noon, {}, 3},
        {{}, noon - day_seconds / 2, 3},
        {noon - day_seconds, noon - day_seconds + 1, 3},
        {4'102'444'800, {}, 0},
        {{}, 946'684'800, 0},               // before 2000
        {946'684'800, 1'600'000'000, 0},    // 2000 to 2020
        {1'704'067'200, 1'735'689'600, 0},  // the whole of 2024
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(std::to_string(w.since.value_or(-1)) + " " +
                     std::to_string(w.until.value_or(-1)));
        EXPECT_EQ(report(w.since, w.until).summary.journals, w.journals);
    }
    // Prune goes by the same day: the future-dated journals' detail goes with their day's.
    EXPECT_EQ(journals::prune_journals(*db, noon - day_seconds / 2).journals, 3);
}

// The file's modification time stands for the receipt when no database says it, but never one
// after the import; BOINC's received time, when given, is the day whatever the file says.
TEST_P(Origins, ReceivedTimeComesFromBoincElseTheFileElseNow) {
    const long long noon = received_day * day_seconds + 43'200;
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    journals::Origin boinc;
    boinc.host = 7, boinc.user = 3, boinc.received = noon - 5 * day_seconds;
    const struct {
        const char* name;
        int host;
        long long modified;
        journals::Origin origin;
        long long at_least, at_most;
    } cases[] = {
        {"by_file", 1, noon, {}, noon, noon},
        {"by_boinc", 2, noon, boinc, noon - 5 * day_seconds, noon - 5 * day_seconds},
        {"file_in_future", 3, 4'102'444'800, {}, now, now + 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = journal(c.name, c.host, noon - 7'200, c.modified);
        ASSERT_EQ(journals::import_journal(*db, path, c.origin).outcome,
                  journals::ImportOutcome::imported);
        const long long received =
            std::stoll(one(*db, "SELECT received_at FROM journals WHERE file_name = $1",
                           {journals::stored_text(path)}));
        EXPECT_GE(received, c.at_least);
        EXPECT_LE(received, c.at_most);
    }
}

// BOINC's host keys every row of the journal; the journal's own host id stays beside it as a
// claim, and a claim BOINC's host belies is counted on the page. A journal that claims another
// host's id changes none of that host's figures.
TEST_P(Origins, HostsAreBoincsAndTheClaimStaysBeside) {
    const long long noon = received_day * day_seconds + 43'200;
    journals::Origin host3;
    host3.host = 3, host3.user = 30, host3.received = noon;
    ASSERT_EQ(journals::import_journal(*db, journal("own", 3, noon - 7'200, noon), host3).outcome,
              journals::ImportOutcome::imported);
    const journals::ReportContent before = report();
    // Host 77's upload says it is host 3.
    journals::Origin host77;
    host77.host = 77, host77.user = 70, host77.received = noon;
    ASSERT_EQ(
        journals::import_journal(*db, journal("forged", 3, noon - 3'600, noon), host77).outcome,
        journals::ImportOutcome::imported);
    EXPECT_EQ(one(*db,
                  "SELECT host_id || ' ' || claimed_host_id || ' ' || user_id || ' ' || "
                  "host_source FROM journals WHERE user_id = 70"),
              "77 3 70 boinc");
    for (const char* table : {"hosts", "gpus", "displays"})
        EXPECT_EQ(one(*db, std::string("SELECT count(*) FROM ") + table +
                               " t JOIN journals j ON j.id = t.journal_id WHERE j.user_id = 70 "
                               "AND t.host_id <> 77"),
                  "0")
            << table;
    const journals::ReportContent after = report();
    EXPECT_EQ(after.summary.hosts, 2);
    EXPECT_EQ(after.summary.mismatched, 1);
    EXPECT_EQ(after.summary.claimed, 0);
    EXPECT_EQ(before.summary.hosts, 1);
    // The candidates for the drawn task are one per BOINC host: host 3's stays its own.
    EXPECT_EQ(one(*db, "SELECT count(DISTINCT host_id) FROM summary_candidates"), "2");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM summary_candidates WHERE host_id = 3"), "1");

    // Imported by hand, without BOINC's database: the claim stands, marked as such.
    ASSERT_EQ(journals::import_journal(*db, journal("by_hand", 5, noon - 1'800, noon)).outcome,
              journals::ImportOutcome::imported);
    EXPECT_EQ(one(*db,
                  "SELECT host_id || ' ' || claimed_host_id || ' ' || host_source FROM "
                  "journals WHERE user_id IS NULL AND status = 'imported'"),
              "5 5 claimed");
    const journals::ReportContent by_hand = report();
    EXPECT_EQ(by_hand.summary.claimed, 1);
    EXPECT_EQ(by_hand.summary.mismatched, 1);
    const std::string page = journals::render_report(*db, {});
    EXPECT_NE(page.find("1 journals claimed another host than the one BOINC received them from"),
              std::string::npos);
    EXPECT_NE(page.find("1 journals were imported without BOINC's database"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Journal, Origins, ::testing::Values("sqlite", "postgresql"));

// The path of BOINC 7.20.5's sources as scripts/fetch-third-party.sh verifies them; "" when it
// cannot give them.
std::string boinc_sources() {
    TempDir out;
    const std::string command = std::string(SONDREL_SOURCE_DIR) +
                                "/scripts/fetch-third-party.sh boinc > " + out.file("path") +
                                " 2> " + out.file("log");
    if (std::system(command.c_str()) != 0) return "";
    const std::vector<std::string> lines = lines_of(read_file(out.file("path")));
    return lines.empty() ? "" : lines.back();
}

// A BOINC project around a real MariaDB holding BOINC's own tables: its config.xml, cgi-bin/
// and bin/, where the daemons run.
class BoincDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << server.why_not();
        const std::string sources = boinc_sources();
        if (sources.empty())
            GTEST_SKIP() << "no BOINC sources (scripts/fetch-third-party.sh boinc)";
        bool ok = false;
        server.sql("", "CREATE DATABASE boinc_test;", &ok);
        ASSERT_TRUE(ok);
        const std::string output =
            server.sql("boinc_test", read_file(sources + "/db/schema.sql"), &ok);
        ASSERT_TRUE(ok) << output;
        // A password that would break a statement or a command line built from it.
        server.sql("",
                   "CREATE USER 'boincadm'@'127.0.0.1' IDENTIFIED BY '" + escaped(password) +
                       "'; GRANT SELECT ON boinc_test.* TO 'boincadm'@'127.0.0.1';",
                   &ok);
        ASSERT_TRUE(ok);
        // Two hosts' results of one work unit each; the second is the canonical one of its
        // work unit only (the first of work unit 1).
        server.sql("boinc_test",
                   "SET SESSION sql_mode = '';"
                   "INSERT INTO workunit (id, name, canonical_resultid) VALUES (1, 'wu1', 11), "
                   "(2, 'wu2', 22), (3, 'wu3', 0);"
                   "INSERT INTO result (id, workunitid, hostid, userid, received_time, name) "
                   "VALUES (11, 1, 301, 31, 1702123200, 'wu1_0'), (22, 2, 302, 32, 1702209600, "
                   "'wu2_0'), (23, 2, 303, 33, 1702209700, 'wu2_1');",
                   &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(std::system(
                      ("mkdir -p " + project.file("bin") + " " + project.file("cgi-bin")).c_str()),
                  0);
        write_config("127.0.0.1:" + std::to_string(server.port()), password);
        write_file(journal_file, sample::task_journal(302, 1'702'200'000));
    }

    static std::string escaped(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }

    static std::string xml_escaped(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '"')
                out += "&quot;";
            else
                out += c;
        }
        return out;
    }

    void write_config(const std::string& host, const std::string& passwd) {
        write_file(project.file("config.xml"),
                   "<boinc>\n<config>\n  <db_name>boinc_test</db_name>\n  <db_host>" +
                       xml_escaped(host) +
                       "</db_host>\n  <db_user>boincadm</db_user>\n  "
                       "<db_passwd>" +
                       xml_escaped(passwd) + "</db_passwd>\n</config>\n<daemons/>\n</boinc>\n");
    }

    // The assimilator as BOINC's script_assimilator runs it: in the project's bin/.
    int assimilate(const std::string& arguments, std::string& output,
                   const std::string& environment = "") {
        const std::string command = "cd " + shell_quoted(project.file("bin")) +
                                    " && env -u BOINC_PROJECT_DIR " + environment + " " +
                                    SONDREL_JOURNAL_BINARY + " assimilate --db " +
                                    shell_quoted(dir.file("journals.db")) + " " + arguments +
                                    " > " + dir.file("log") + " 2>&1";
        const int status = std::system(command.c_str());
        output = read_file(dir.file("log"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    MariadbServer server;
    TempDir dir, project;
    const std::string password = "p'w\"d;$(x)&<y>";
    const std::string journal_file = dir.file("wu2_0_0");
};

// The canonical result's host, user and received time come from the project's database, which
// config.xml names the way BOINC's daemons read it; a database that cannot say stops the
// assimilator (status 2), never with the password in its words, and nothing is imported on the
// journal's claim alone.
TEST_F(BoincDatabase, TheAssimilatorKeysTheHostByBoincsCanonicalResult) {
    struct Case {
        const char* what;
        std::string arguments;
        int status;
        const char* says;
    };
    const std::vector<Case> refused = {
        {"no canonical result", "3 " + journal_file, 2, "no canonical result of work unit 3"},
        {"no such work unit", "4 " + journal_file, 2, "no canonical result of work unit 4"},
        {"a result of another work unit", "--result 11 2 " + journal_file, 2,
         "no result 11 of work unit 2"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        std::string output;
        EXPECT_EQ(assimilate(c.arguments, output), c.status) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    // A wrong password, and a server that is not there: a retry may help.
    write_config("127.0.0.1:" + std::to_string(server.port()), "wrong");
    std::string output;
    EXPECT_EQ(assimilate("2 " + journal_file, output), 2) << output;
    EXPECT_NE(output.find("cannot connect to the project's database"), std::string::npos) << output;
    EXPECT_EQ(output.find("wrong"), std::string::npos) << output;
    // The local server through its socket: db_host "localhost", or empty, as BOINC takes them.
    server.sql("", "CREATE USER 'boincadm'@'localhost' IDENTIFIED BY '" + escaped(password) +
                       "'; GRANT SELECT ON boinc_test.* TO 'boincadm'@'localhost';");
    for (const char* host : {"localhost", ""}) {
        write_config(host, password);
        EXPECT_EQ(assimilate("2 " + journal_file, output,
                             "MYSQL_UNIX_PORT=" + shell_quoted(server.socket())),
                  0)
            << host << ": " << output;
        EXPECT_NE(output.find(": imported"), std::string::npos) << output;
        EXPECT_EQ(std::system(("rm " + dir.file("journals.db") + "*").c_str()), 0);
    }
    write_config("127.0.0.1:" + std::to_string(server.port()), password);
    EXPECT_EQ(assimilate("2 " + journal_file, output), 0) << output;
    auto db = journals::open_database(dir.file("journals.db"));
    EXPECT_EQ(one(*db,
                  "SELECT wu_id || ' ' || result_id || ' ' || host_id || ' ' || "
                  "claimed_host_id || ' ' || user_id || ' ' || host_source || ' ' || "
                  "received_at FROM journals"),
              "2 22 302 302 32 boinc 1702209600");
    // The result the daemon names, when it names one.
    write_file(dir.file("wu2_1_0"), sample::task_journal(9, 1'702'200'000));
    EXPECT_EQ(assimilate("--result 23 2 " + dir.file("wu2_1_0"), output), 0) << output;
    EXPECT_EQ(one(*db,
                  "SELECT host_id || ' ' || claimed_host_id FROM journals WHERE result_id = "
                  "23"),
              "303 9");
    // The project by BOINC_PROJECT_DIR, from any working directory; one that is none is named.
    EXPECT_EQ(std::system(("cd / && BOINC_PROJECT_DIR=" + shell_quoted(dir.path()) + " " +
                           SONDREL_JOURNAL_BINARY + " assimilate --db " +
                           shell_quoted(dir.file("journals.db")) + " 1 " + journal_file + " > " +
                           dir.file("log") + " 2>&1")
                              .c_str()),
              2 << 8);
    EXPECT_NE(read_file(dir.file("log")).find("BOINC_PROJECT_DIR names no project directory"),
              std::string::npos);

    server.stop();
    EXPECT_EQ(assimilate("1 " + journal_file, output), 2) << output;
    EXPECT_NE(output.find("cannot connect"), std::string::npos) << output;
    EXPECT_EQ(output.find(password), std::string::npos) << output;
    EXPECT_EQ(one(*db, "SELECT count(*) FROM journals WHERE wu_id = 1"), "0");
}

}  // namespace
