// What the operator gives sondrel-journal: the project's configuration file, database URLs and
// the report's output file, each read the one way it means and refused otherwise.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "journal/database.h"
#include "journal/import.h"
#include "sample_journals.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs a shell command line; its exit status and what it printed.
int shell(const std::string& command, std::string& output) {
    TempDir out;
    const int status =
        std::system(("(" + command + ") > " + out.file("log") + " 2>&1").c_str());
    output = read_file(out.file("log"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names in a directory, but for SQLite's files beside a database while it is open.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".db-wal") && !name.ends_with(".db-shm")) names.insert(name);
    }
    return names;
}

// A project as BOINC lays it out: the program linked into bin/, a daemon's directory beside it.
struct Project {
    Project() {
        fs::create_directory(dir.file("bin"));
        fs::create_directory(dir.file("tmp_host"));
        fs::create_symlink(SONDREL_JOURNAL_BINARY, dir.file("bin/sondrel_assimilate"));
        write_file(journal, sample::task_journal(1, 1'700'000'000));
    }
    TempDir dir;
    TempDir elsewhere;
    const std::string journal = elsewhere.file("host1.out");
};

// The value of `db = ...` is read as a bare word before its comment, or in quotes; anything
// else is refused with the file and line, and no database of a stray name is made.
TEST(Configuration, ValuesAreParsedOrRefusedNeverTakenLiterally) {
    const struct {
        const char* line;
        const char* database;  // the file the journal goes into; empty when refused
        const char* says;
    } cases[] = {
        {"db = journals.db", "journals.db", "imported"},
        {"db = journals.db # where the journals go", "journals.db", "imported"},
        {"db=journals.db\t# tab before the comment", "journals.db", "imported"},
        {"db = \"journals.db\"", "journals.db", "imported"},
        {"db = 'journals.db'  # quoted, then a comment", "journals.db", "imported"},
        {"db = \"with space.db\"", "with space.db", "imported"},
        {"db = \"escaped \\\"quote\\\".db\"", "escaped \"quote\".db", "imported"},
        {"db = a#b.db", "a#b.db", "imported"},
        {"db = \"journals.db", "", "sondrel-journal.conf:2: the value of db is not taken: the "
                                   "quote is not closed"},
        {"db = \"journals.db\" trailing", "", "text after the closing quote"},
        {"db = journals\"x\".db", "", "a quote inside a bare value"},
        {"db = \"back\\slash.db\"", "", "a backslash in double quotes"},
        {"db =   # nothing", "", "no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Project project;
        write_file(project.dir.file("sondrel-journal.conf"),
                   std::string("# the journals' database\n") + c.line + "\n");
        std::string output;
        const int status = shell("cd " + project.dir.file("tmp_host") +
                                     " && env -u SONDREL_JOURNAL_DB ../bin/sondrel_assimilate 5 " +
                                     project.journal,
                                 output);
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        std::set<std::string> expected = {"bin", "tmp_host", "sondrel-journal.conf"};
        if (*c.database) {
            EXPECT_EQ(status, 0) << output;
            expected.insert(c.database);
        } else {
            EXPECT_EQ(status, 2) << output;
        }
        EXPECT_EQ(names_in(project.dir.path()), expected);
        EXPECT_TRUE(names_in(project.dir.file("tmp_host")).empty());
    }
}

// Called by a bare name through the PATH, the program finds its project from where the PATH
// found it, not from the current directory.
TEST(Configuration, ProjectFoundThroughThePath) {
    Project project;
    write_file(project.dir.file("sondrel-journal.conf"), "db = journals.db\n");
    // A decoy one directory up from the working directory.
    TempDir decoy;
    fs::create_directory(decoy.file("work"));
    write_file(decoy.file("sondrel-journal.conf"), "db = decoy.db\n");
    std::string output;
    EXPECT_EQ(shell("cd " + decoy.file("work") + " && env -u SONDREL_JOURNAL_DB PATH=" +
                        project.dir.file("bin") + ":/usr/bin:/bin sondrel_assimilate 5 " +
                        project.journal,
                    output),
              0)
        << output;
    EXPECT_TRUE(fs::exists(project.dir.file("journals.db"))) << output;
    EXPECT_FALSE(fs::exists(decoy.file("decoy.db")));
}

// A configuration file that is there but cannot be read is named with the reason, not taken
// for a missing one.
TEST(Configuration, UnreadableFileIsNamed) {
    Project project;
    fs::create_directory(project.dir.file("sondrel-journal.conf"));
    std::string output;
    EXPECT_EQ(shell("cd " + project.dir.file("tmp_host") +
                        " && env -u SONDREL_JOURNAL_DB ../bin/sondrel_assimilate 5 " +
                        project.journal,
                    output),
              2);
    EXPECT_NE(output.find("cannot read " + project.dir.file("sondrel-journal.conf")),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("no database: set SONDREL_JOURNAL_DB"), std::string::npos) << output;
}

// What is neither a postgresql:// URL nor a path is refused by every command, without a word
// of what follows its scheme or keyword, and no file of that name is made.
TEST(DatabaseUrl, OtherSchemesAndKeywordStringsAreRefusedWithoutThePassword) {
    const char* urls[] = {
        "postgresq://alice:s3cret@127.0.0.1:1/journals",
        "postgresql:/alice:s3cret@127.0.0.1:1/journals",
        "postgresql:alice:s3cret@localhost",
        "mysql://alice:s3cret@127.0.0.1/journals",
        "host=127.0.0.1 port=1 dbname=journals password=s3cret",
        "  password = s3cret host=127.0.0.1",
    };
    TempDir dir;
    write_file(dir.file("host1.out"), sample::task_journal(1, 1'700'000'000));
    ScopedCwd cwd(dir.path());
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        for (const std::string& command :
             {"import --db " + shell_quoted(url) + " host1.out",
              "report --db " + shell_quoted(url) + " --out report.html",
              "assimilate --db " + shell_quoted(url) + " 5 " + dir.file("host1.out")}) {
            std::string output;
            EXPECT_EQ(shell(std::string(SONDREL_JOURNAL_BINARY) + " " + command, output), 2)
                << command << ": " << output;
            EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
            EXPECT_NE(output.find("sondrel-journal: the database "), std::string::npos) << output;
        }
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"host1.out"});
        EXPECT_THROW(journals::open_database(url), journals::DatabaseError);
    }
    // A path is a SQLite database, whatever characters it holds.
    for (const char* path : {"./host=x.db", "plain.db", "./a:b.db"})
        EXPECT_EQ(journals::database_url_problem(path), "") << path;
}

class ReportOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir.file("host1.out"), sample::task_journal(1, 1'700'000'000));
        std::string output;
        ASSERT_EQ(shell(std::string(SONDREL_JOURNAL_BINARY) + " import --db " + db + " " +
                            dir.file("host1.out"),
                        output),
                  0)
            << output;
    }
    int report(const std::string& out, std::string& output) {
        return shell(std::string(SONDREL_JOURNAL_BINARY) + " report --db " + db + " --out " +
                         shell_quoted(out),
                     output);
    }
    TempDir dir;
    const std::string db = dir.file("journals.db");
};

// A page written again keeps the permission bits and the group it was given.
TEST_F(ReportOutput, KeepsTheModeAndGroupOfThePageItReplaces) {
    const std::string page = dir.file("report.html");
    write_file(page, "the previous page");
    // A group other than the process's own, that the process may give.
    const group* other = getgrnam(getuid() == 0 ? "nogroup" : "");
    gid_t gid = getgid();
    if (other) gid = other->gr_gid;
    ASSERT_EQ(::chown(page.c_str(), static_cast<uid_t>(-1), gid), 0);
    ASSERT_EQ(::chmod(page.c_str(), 0640), 0);
    std::string output;
    ASSERT_EQ(report(page, output), 0) << output;
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(read_file(page).rfind("<!DOCTYPE html>", 0), 0u);
}

// A link at the output is followed: to a regular file, that file is replaced and the link
// stays; to a character device, the page is written to the device, which stays a device, and
// no table is written beside it.
TEST_F(ReportOutput, LinksAndSpecialFilesAreWrittenThroughNeverReplaced) {
    write_file(dir.file("target.html"), "old");
    fs::create_symlink(dir.file("target.html"), dir.file("link.html"));
    fs::create_symlink("/dev/null", dir.file("null.html"));
    std::string output;
    ASSERT_EQ(report(dir.file("link.html"), output), 0) << output;
    EXPECT_TRUE(fs::is_symlink(dir.file("link.html")));
    EXPECT_EQ(read_file(dir.file("target.html")).rfind("<!DOCTYPE html>", 0), 0u);

    ASSERT_EQ(report(dir.file("null.html"), output), 0) << output;
    EXPECT_TRUE(fs::is_symlink(dir.file("null.html")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A link to the program's standard output, a pipe, as /dev/stdout is: the page goes down
    // the pipe. (The link lives here, so that a program that replaced it harms nothing else.)
    fs::create_symlink("/proc/self/fd/1", dir.file("stdout.html"));
    ASSERT_EQ(shell(std::string(SONDREL_JOURNAL_BINARY) + " report --db " + db + " --out " +
                        dir.file("stdout.html") + " | cat",
                    output),
              0);
    EXPECT_EQ(output.rfind("<!DOCTYPE html>", 0), 0u) << output.substr(0, 200);
    EXPECT_TRUE(fs::is_symlink(dir.file("stdout.html")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A directory is refused.
    EXPECT_EQ(report(dir.path(), output), 2);
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"host1.out", "journals.db", "link.html", "null.html",
                                     "stdout.html", "target.html", "link.csv"}));
}

// Any name the file system takes is a page name: the temporary file beside it stays within the
// longest file name too.
TEST_F(ReportOutput, NamesUpToTheLongestFileNameAreWritten) {
    for (size_t length : {size_t{200}, size_t{240}, size_t{255}}) {
        const std::string name = std::string(length - 5, 'r') + ".html";
        std::string output;
        ASSERT_EQ(report(dir.file(name), output), 0) << length << ": " << output;
        EXPECT_EQ(read_file(dir.file(name)).rfind("<!DOCTYPE html>", 0), 0u) << length;
        // Written again, over the first page.
        ASSERT_EQ(report(dir.file(name), output), 0) << length << ": " << output;
        fs::remove(dir.file(name));
        // The table beside it, named as the page, is within the longest name too.
        EXPECT_TRUE(fs::remove(dir.file(name.substr(0, name.size() - 5) + ".csv"))) << length;
    }
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"host1.out", "journals.db"}));
}

}  // namespace
