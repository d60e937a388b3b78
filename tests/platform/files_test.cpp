// The platform's durable file operations: whole files flushed to disk, replacement in one step
// that never moves a file into a directory in the way, and the cut of a file's tail.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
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
