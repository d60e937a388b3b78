// The platform's durable file operations: whole files flushed to disk, replacement in one step
// that never moves a file into a directory in the way nor gives up while another process briefly
// holds the file, reading a file as it was written, and the cut of a file's tail.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> seen;
size_t allowed_per_write = 0;  // 0: no limit

size_t recording_hook(const char* operation, const std::string&, size_t size, bool done) {
    if (!done) seen.push_back(operation);
    if (std::string(operation) == "write" && allowed_per_write != 0 && size > allowed_per_write)
        return allowed_per_write;
    return size;
}

class DurableFiles : public ::testing::Test {
  protected:
    void TearDown() override {
        platform::file_operation_hook = nullptr;
        allowed_per_write = 0;
        platform::replace_retry_ms = 5000;
    }
    TempDir dir;
};

TEST_F(DurableFiles, WriteFileDurablyWritesFlushesAndCloses) {
    seen.clear();
    platform::file_operation_hook = recording_hook;
    write_file(dir.file("f"), "a much longer earlier content");
    ASSERT_EQ(platform::write_file_durably(dir.file("f"), "new\n"), 0);
    EXPECT_EQ(read_file(dir.file("f")), "new\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"create", "write", "sync"}));
}

TEST_F(DurableFiles, ShortWritesGoOnUntilTheWholeTextIsWritten) {
    platform::file_operation_hook = recording_hook;
    allowed_per_write = 3;
    const std::string text = "0123456789abcdef\n";
    ASSERT_EQ(platform::write_file_durably(dir.file("f"), text), 0);
    EXPECT_EQ(read_file(dir.file("f")), text);
}

struct FailureCase {
    const char* name;
    const char* target;  // relative to the test directory
    int expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriteFailure : public DurableFiles, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailure, ReturnsTheSystemsErrorNumber) {
    std::filesystem::create_directory(dir.file("a_directory"));
    EXPECT_EQ(platform::write_file_durably(dir.file(GetParam().target), "x"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailure,
                         ::testing::Values(FailureCase{"Directory", "a_directory", EISDIR},
                                           FailureCase{"MissingDirectory", "missing/f", ENOENT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DurableFiles, DiskFullIsAFailure) {
    platform::file_operation_hook = [](const char* operation, const std::string&, size_t size,
                                       bool) {
        return std::string(operation) == "write" ? 0 : size;
    };
    EXPECT_EQ(platform::write_file_durably(dir.file("f"), "x"), ENOSPC);
}

TEST_F(DurableFiles, ReplaceFilePutsTheNewFileInPlaceAndSyncsTheDirectory) {
    write_file(dir.file("old"), "old");
    write_file(dir.file("new"), "new");
    seen.clear();
    platform::file_operation_hook = recording_hook;
    ASSERT_EQ(platform::replace_file(dir.file("new"), dir.file("old")), 0);
    EXPECT_EQ(read_file(dir.file("old")), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
#ifdef _WIN32
    // MoveFileExA's write-through flushes the rename itself.
    EXPECT_EQ(seen, (std::vector<std::string>{"rename"}));
#else
    EXPECT_EQ(seen, (std::vector<std::string>{"rename", "sync directory"}));
#endif
}

TEST_F(DurableFiles, ReplaceFileNeverMovesIntoADirectory) {
    write_file(dir.file("new"), "new");
    for (const char* target : {"empty_dir", "full_dir"}) {
        SCOPED_TRACE(target);
        std::filesystem::create_directory(dir.file(target));
        if (std::string(target) == "full_dir") write_file(dir.file("full_dir/kept"), "x");
        EXPECT_EQ(platform::replace_file(dir.file("new"), dir.file(target)), EISDIR);
        EXPECT_EQ(read_file(dir.file("new")), "new");
        EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(target) + "/new")));
    }
    EXPECT_EQ(platform::replace_file(dir.file("missing"), dir.file("x")), ENOENT);
}

std::string read_stream(std::FILE* stream) {
    std::string text;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
    return text;
}

// What the program wrote comes back byte for byte: no end at a 0x1A byte, no CR taken away.
TEST_F(DurableFiles, OpenForReadingGivesTheBytesAsWritten) {
    const std::string text = std::string("a\tb\r\nc\x1a") + "d\r\n\nend\n";
    ASSERT_EQ(platform::write_file_durably(dir.file("f"), text), 0);
    int error = -1;
    std::FILE* stream = platform::open_for_reading(dir.file("f"), error);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_stream(stream), text);
    std::fclose(stream);
}

// Only a file that is not there reads as absent; one that is there and cannot be opened is not.
TEST_F(DurableFiles, OpenForReadingTellsAMissingFileFromAnUnreadableOne) {
    std::filesystem::create_directory(dir.file("directory"));
    const struct {
        const char* path;
        bool absent;
    } cases[] = {{"missing", true}, {"missing_dir/file", true}, {"directory", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int error = 0;
        EXPECT_EQ(platform::open_for_reading(dir.file(c.path), error), nullptr);
        if (c.absent) {
            EXPECT_EQ(error, ENOENT);
        } else {
            EXPECT_NE(error, 0);
            EXPECT_NE(error, ENOENT);
        }
    }
}

// A file open through open_for_reading can still be removed by another process (and so,
// where the system allows it, replaced) while the reader goes on reading the text it opened.
TEST_F(DurableFiles, AFileOpenForReadingCanBeRemovedUnderTheReader) {
    write_file(dir.file("cache"), "old");
    int error = 0;
    std::FILE* reader = platform::open_for_reading(dir.file("cache"), error);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(platform::remove_file(dir.file("cache")), 0);
    EXPECT_EQ(read_stream(reader), "old");
    std::fclose(reader);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cache")));
}

// Another task reading the shared cache, a virus scanner or an older reader that does not share
// the file for deletion, and that lets go of it soon, delays the replacement instead of failing
// it; one that never lets go fails it once the retry time is over, leaving both files as they
// were.
TEST_F(DurableFiles, ReplacementWaitsForAReaderThatLetsGoSoon) {
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "reader of open_for_reading" : "reader of fopen");
        write_file(dir.file("cache"), "old");
        write_file(dir.file("new"), "new");
        int error = 0;
        std::FILE* holder = shared ? platform::open_for_reading(dir.file("cache"), error)
                                   : std::fopen(dir.file("cache").c_str(), "rb");
        ASSERT_NE(holder, nullptr);
        std::thread release([holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::fclose(holder);
        });
        error = platform::replace_file(dir.file("new"), dir.file("cache"));
        release.join();
        EXPECT_EQ(error, 0);
        EXPECT_EQ(read_file(dir.file("cache")), "new");
    }
}

TEST_F(DurableFiles, ReplacementGivesUpOnAHolderThatNeverLetsGo) {
    write_file(dir.file("cache"), "old");
    write_file(dir.file("new"), "new");
    std::FILE* holder = std::fopen(dir.file("cache").c_str(), "rb");
    ASSERT_NE(holder, nullptr);
    platform::replace_retry_ms = 200;
    const int error = platform::replace_file(dir.file("new"), dir.file("cache"));
    std::fclose(holder);
#ifdef _WIN32
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(read_file(dir.file("cache")), "old");
    EXPECT_EQ(read_file(dir.file("new")), "new");
#else
    EXPECT_EQ(error, 0) << "POSIX replaces a file whoever holds it open";
#endif
}

TEST_F(DurableFiles, TruncateAndRemove) {
    write_file(dir.file("f"), "whole\nhalf");
    ASSERT_EQ(platform::truncate_file(dir.file("f"), 6), 0);
    EXPECT_EQ(read_file(dir.file("f")), "whole\n");
    ASSERT_EQ(platform::remove_file(dir.file("f")), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("f")));
    EXPECT_EQ(platform::remove_file(dir.file("f")), ENOENT);
    EXPECT_EQ(platform::truncate_file(dir.file("f"), 0), ENOENT);
}

}  // namespace
