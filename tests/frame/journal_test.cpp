#include "frame/journal.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "error_numbers.h"
#include "platform/platform.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_process_state();
        path = dir.file("out");
        ASSERT_EQ(journal.open(path.c_str(), "wb"), 0);
    }

    TempDir dir;
    std::string path;
};

TEST_F(JournalTest, RecordsReachTheFileOnlyAtAFlush) {
    journal.printf("%lld;upload;%s\n", 1700000000LL, "desc;1.000000;2");
    journal.write_text("message line with %s kept as text\n");
    EXPECT_EQ(read_file(path), "");
    journal.flush();
    EXPECT_EQ(read_file(path),
              "1700000000;upload;desc;1.000000;2\nmessage line with %s kept as text\n");
    EXPECT_EQ(journal.pending(), 0u);
    journal.flush();  // nothing new: the file does not change
    EXPECT_EQ(read_file(path),
              "1700000000;upload;desc;1.000000;2\nmessage line with %s kept as text\n");
}

TEST_F(JournalTest, RecordLongerThanAnyBufferIsKeptWhole) {
    const std::string text(250'000, 'a');
    journal.printf("%lld;occupation;%s\n", 5LL, text.c_str());
    journal.flush();
    EXPECT_EQ(read_file(path), "5;occupation;" + text + "\n");
}

TEST_F(JournalTest, AppendModeKeepsAndWriteModeEmptiesTheFile) {
    journal.printf("first\n");
    journal.flush();
    ASSERT_EQ(journal.open(path.c_str(), "ab"), 0);
    journal.printf("second\n");
    journal.flush();
    EXPECT_EQ(read_file(path), "first\nsecond\n");
    ASSERT_EQ(journal.open(path.c_str(), "wb"), 0);
    journal.flush();
    EXPECT_EQ(read_file(path), "");
}

// The journal's first bytes, which the cache's mark names it by: the file's own start when it
// is reopened, then what is written, up to journal_head_length bytes; a new journal starts empty.
TEST_F(JournalTest, HeadHoldsTheFilesFirstBytes) {
    journal.printf("first\n");
    journal.flush();
    EXPECT_EQ(journal.head(), "first\n");
    ASSERT_EQ(journal.open(path.c_str(), "ab"), 0);
    EXPECT_EQ(journal.head(), "first\n");
    const std::string longer(journal_head_length, 'x');
    journal.printf("%s\n", longer.c_str());
    journal.flush();
    EXPECT_EQ(journal.head(), read_file(path).substr(0, journal_head_length));
    ASSERT_EQ(journal.open(path.c_str(), "ab"), 0);
    EXPECT_EQ(journal.head(), read_file(path).substr(0, journal_head_length));
    journal.printf("after\n");
    journal.flush();
    EXPECT_EQ(read_file(path), "first\n" + longer + "\nafter\n");  // still written at the end
    EXPECT_EQ(journal.head().size(), journal_head_length);
    ASSERT_EQ(journal.open(path.c_str(), "wb"), 0);
    EXPECT_EQ(journal.head(), "");
}

// The digest covers the journal's first journal_head_length bytes at most: it stays the same as
// the journal grows past them, and changes with any byte before.
TEST(JournalHeadDigest, CoversTheStartUpToItsLength) {
    const std::string start(journal_head_length, 'a');
    const uint64_t whole = journal_head_digest(start, journal_head_length);
    EXPECT_EQ(journal_head_digest(start + "more", journal_head_length + 4), whole);
    std::string changed = start;
    changed[journal_head_length - 1] = 'b';
    EXPECT_NE(journal_head_digest(changed, journal_head_length), whole);
    EXPECT_NE(journal_head_digest(start, 10), whole);
    EXPECT_EQ(journal_head_digest("ab", 2), journal_head_digest("abc", 2));
    EXPECT_NE(journal_head_digest("ab", 2), journal_head_digest("ba", 2));
}

// Something cuts a new task's journal while the task runs: the next records follow what is
// left, with no gap of NUL bytes where the cut part was.
TEST_F(JournalTest, ANewJournalCutWhileInUseGoesOnAtItsNewEnd) {
    journal.printf("first record\n");
    journal.flush();
    write_file(path, "");
    journal.printf("second\n");
    journal.flush();
    EXPECT_EQ(read_file(path), "second\n");
}

// The journal removed while the task runs (by hand, a cleaner) is there again at the next
// flush, whole, and goes on from there.
TEST_F(JournalTest, AJournalRemovedWhileInUseIsWrittenAgainWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows lets no one remove a file the C runtime holds open";
#endif
    journal.printf("first record\n");
    journal.flush();
    ASSERT_EQ(platform::remove_file(path), 0);
    journal.printf("second\n");
    testing::internal::CaptureStderr();
    journal.flush();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Journal supprime pendant la tache"),
              std::string::npos);
    EXPECT_EQ(read_file(path), "first record\nsecond\n");
    journal.printf("third\n");
    journal.flush();
    EXPECT_EQ(read_file(path), "first record\nsecond\nthird\n");
}

TEST_F(JournalTest, OpenFailureReturnsTheFileOpenCode) {
    EXPECT_EQ(journal.open(dir.path().c_str(), "wb"), ERR_FOPEN);
    EXPECT_EQ(journal.open(dir.file("missing/out").c_str(), "ab"), ERR_FOPEN);
}

// A stream that accepts `room` bytes and no more, like a disk that fills up. It reports the
// count that got through, as glibc's own file streams do after a failed write(2).
#ifdef __GLIBC__
struct FillingSink {
    std::string data;
    size_t room = 0;
};

ssize_t sink_write(void* cookie, const char* buffer, size_t size) {
    auto* sink = static_cast<FillingSink*>(cookie);
    size_t n = size < sink->room ? size : sink->room;
    sink->data.append(buffer, n);
    sink->room -= n;
    return static_cast<ssize_t>(n);
}

#endif

TEST_F(JournalTest, ShortWriteKeepsTheUnwrittenBytesForTheNextFlush) {
#ifndef __GLIBC__
    GTEST_SKIP() << "a stream that takes only part of a write needs glibc's fopencookie";
#else
    FillingSink sink;
    sink.room = 10;
    cookie_io_functions_t functions{nullptr, sink_write, nullptr, nullptr};
    FILE* stream = fopencookie(&sink, "w", functions);
    ASSERT_NE(stream, nullptr);
    journal.adopt(stream);

    journal.printf("%s cycle%d\n", "12:00:00 (1):", 1);
    journal.printf("hostid;%d\n", 42);
    const std::string all = "12:00:00 (1): cycle1\nhostid;42\n";
    journal.flush();
    EXPECT_EQ(sink.data, all.substr(0, 10));
    EXPECT_EQ(journal.pending(), all.size() - 10);

    journal.flush();  // still full: nothing is lost, nothing is written twice
    EXPECT_EQ(journal.pending(), all.size() - 10);

    sink.room = 1000;
    journal.printf("edd;%s;%s\n", "id", "adapter");
    journal.flush();
    EXPECT_EQ(sink.data, all + "edd;id;adapter\n");
    EXPECT_EQ(journal.pending(), 0u);
    journal.open(path.c_str(), "wb");  // lets go of the stream before the sink goes away
#endif
}

TEST_F(JournalTest, FullDiskKeepsEveryRecord) {
    if (journal.open("/dev/full", "wb") != 0) GTEST_SKIP() << "no /dev/full";
    journal.printf("%lld;run;%s;%d\n", 7LL, "r1;desc", 3);
    journal.flush();
    EXPECT_EQ(journal.pending(), std::string("7;run;r1;desc;3\n").size());
    journal.open(path.c_str(), "wb");
}

struct ReopenCase {
    const char* name;
    std::string before;
    std::string after;  // once reopened for appending and "next\n" written
};

void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.name; }

class JournalReopen : public JournalTest, public ::testing::WithParamInterface<ReopenCase> {};

// A kill or a full disk in the middle of a write can leave the file ending inside a record:
// reopened for appending, the journal cuts that record off, so every line stays whole.
TEST_P(JournalReopen, KeepsOnlyWholeLines) {
    write_file(path, GetParam().before);
    ASSERT_EQ(journal.open(path.c_str(), "ab"), 0);
    EXPECT_EQ(journal.end_offset(), static_cast<int64_t>(read_file(path).size()));
    journal.printf("next\n");
    journal.flush();
    EXPECT_EQ(read_file(path), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReopen,
    ::testing::Values(ReopenCase{"WholeLines", "a;1\nb;2\n", "a;1\nb;2\nnext\n"},
                      ReopenCase{"TornLastRecord", "a;1\nb;2\n04:16:0", "a;1\nb;2\nnext\n"},
                      ReopenCase{"NoLineFeedAtAll", "04:16:04:16", "next\n"},
                      ReopenCase{"Empty", "", "next\n"},
                      // The search for the last line feed crosses the blocks it reads.
                      ReopenCase{"LongTornRecord", "a;1\n" + std::string(10000, 'x'),
                                 "a;1\nnext\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalTest, EndOffsetCountsTheFileAndTheBuffer) {
    journal.printf("first\n");
    EXPECT_EQ(journal.end_offset(), 6);
    journal.flush();
    journal.printf("second\n");
    EXPECT_EQ(journal.end_offset(), 13);
    EXPECT_EQ(journal.pending_text(), "second\n");
}

}  // namespace
