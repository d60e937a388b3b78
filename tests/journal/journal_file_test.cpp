// Journals as the client uploads them when the output template asks for <gzip_when_done/>:
// gzip'd whole under the file's own name. They are judged as their bytes are and named by them;
// an archive that does not inflate whole, or inflates beyond the largest journal, is refused.
#include "journal/journal_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gzip_files.h"
#include "journal/sha256.h"
#include "sample_journals.h"
#include "support/temp_dir.h"

namespace {

using gzip_files::flipped;
using gzip_files::gzipped;

const std::string journal = sample::task_journal(1, 1'700'000'000);

std::string sha256(const std::string& bytes) {
    journals::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hex();
}

int run(const std::string& arguments, std::string& output) {
    TempDir dir;
    const std::string command = std::string(SONDREL_JOURNAL_BINARY) + " " + arguments + " > " +
                                dir.file("stdout") + " 2>&1";
    const int status = std::system(command.c_str());
    output = read_file(dir.file("stdout"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Valid or not, a journal gzip'd says what it says plain, and has the same identity.
TEST(GzipJournal, IsJudgedAndNamedAsItsBytesAre) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string torn = journal;
    torn.pop_back();
    const std::vector<Case> cases = {
        {"valid", journal},
        {"torn", torn},
        {"out of order", "Longueur_wu;120\n" + journal},
        {"empty", ""},
        {"a line too long", journal + std::string(200'000, 'x') + "\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("plain"), c.text);
        gzip_files::write_gzipped(dir.file("gzip"), c.text);
        const journals::CheckResult plain =
            journals::check_journal(dir.file("plain"), nullptr, 50, true);
        const journals::CheckResult gzip =
            journals::check_journal(dir.file("gzip"), nullptr, 50, true);
        EXPECT_EQ(gzip.status, plain.status);
        EXPECT_EQ(journals::format_problems("out", gzip), journals::format_problems("out", plain));
        EXPECT_EQ(gzip.bytes, c.text.size());
        EXPECT_EQ(gzip.lines, plain.lines);
        EXPECT_EQ(gzip.identity, sha256(c.text));
        EXPECT_EQ(plain.identity, sha256(c.text));
    }
}

// Each archive is refused, with why, before anything its lines show; it is named by its own
// bytes, since it holds no whole journal. The check command exits 1 (BOINC's validator marks
// the result invalid).
TEST(GzipJournal, AnArchiveThatDoesNotInflateWholeIsRefused) {
    const std::string whole = gzipped(journal);
    ASSERT_TRUE(journals::is_gzip(whole));
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"cut in the middle", whole.substr(0, whole.size() / 2), "the gzip stream is truncated"},
        {"its trailer cut", whole.substr(0, whole.size() - 4), "the gzip stream is truncated"},
        {"its header alone", whole.substr(0, 10), "the gzip stream is truncated"},
        {"a wrong checksum", flipped(whole, whole.size() - 8),
         "the gzip stream is corrupt (incorrect data check)"},
        {"a wrong length", flipped(whole, whole.size() - 1),
         "the gzip stream is corrupt (incorrect length check)"},
        {"an unknown method", flipped(whole, 2), "the gzip stream is corrupt"},
        {"corrupt data", flipped(whole, 10), "the gzip stream is corrupt"},
        {"a second member", whole + gzipped("12:00:00 (42): method 3;2400\n"),
         "a second gzip member follows the first"},
        {"a second copy", whole + whole, "a second gzip member follows the first"},
        {"a line feed after it", whole + "\n", "bytes follow the end of the gzip stream"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("out"), c.bytes);
        const journals::CheckResult result =
            journals::check_journal(dir.file("out"), nullptr, 50, true);
        EXPECT_EQ(result.status, 1);
        ASSERT_FALSE(result.problems.empty());
        EXPECT_EQ(result.problems[0].line, 0);
        EXPECT_EQ(result.problems[0].what.rfind(c.says, 0), 0u) << result.problems[0].what;
        EXPECT_EQ(result.identity, sha256(c.bytes));
        std::string output;
        EXPECT_EQ(run("check " + dir.file("out"), output), 1);
        EXPECT_EQ(output.rfind(dir.file("out") + ": " + c.says, 0), 0u) << output;
    }
}

// A journal of exactly the limit inflates; one byte more is refused, and nothing beyond the
// limit is inflated however much the archive holds.
TEST(GzipJournal, InflatesUpToTheLimitAndNoFurther) {
    TempDir dir;
    gzip_files::write_gzipped(dir.file("journal"), journal);
    EXPECT_EQ(
        journals::check_journal(dir.file("journal"), nullptr, 50, false, journal.size()).status, 0);
    const journals::CheckResult over =
        journals::check_journal(dir.file("journal"), nullptr, 50, false, journal.size() - 1);
    EXPECT_EQ(over.status, 1);
    ASSERT_FALSE(over.problems.empty());
    EXPECT_EQ(over.problems[0].what, "the gzip stream inflates to more than " +
                                         std::to_string(journal.size() - 1) +
                                         " bytes, the most a journal holds");

    // 256 MiB in about a quarter of a megabyte, against the limit the client holds a journal to.
    const std::string bomb = gzip_files::write_bomb(dir.file("bomb"), uint64_t(256) << 20);
    ASSERT_LT(bomb.size(), 400'000u);
    const journals::CheckResult refused =
        journals::check_journal(dir.file("bomb"), nullptr, 50, true);
    EXPECT_EQ(refused.status, 1);
    ASSERT_FALSE(refused.problems.empty());
    EXPECT_EQ(refused.problems[0].what,
              "the gzip stream inflates to more than 100000000 bytes, the most a journal holds");
    EXPECT_LE(refused.bytes, journals::journal_size_limit);
    EXPECT_EQ(refused.identity, sha256(bomb));
}

}  // namespace
