// The slot walk on Windows reaches what the ANSI API cannot open: entries whose paths run past
// MAX_PATH, and directories named outside the ANSI code page. Before, both were left out of the
// slot's size without a word.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

// A tree made through the wide API with long paths, removed the same way, deepest first.
class WideTree {
  public:
    explicit WideTree(const std::string& root) {
        char full[MAX_PATH];
        const DWORD length = ::GetFullPathNameA(root.c_str(), MAX_PATH, full, nullptr);
        if (length == 0 || length >= MAX_PATH) return;
        root_ = L"\\\\?\\";
        for (const char* c = full; *c; ++c) root_ += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    }
    ~WideTree() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            it->second ? ::RemoveDirectoryW(it->first.c_str()) : ::DeleteFileW(it->first.c_str());
    }

    bool directory(const std::wstring& relative) {
        const std::wstring path = root_ + L"\\" + relative;
        if (!::CreateDirectoryW(path.c_str(), nullptr)) return false;
        made_.push_back({path, true});
        return true;
    }
    // A file of `bytes` bytes, none of them written.
    bool file(const std::wstring& relative, LONGLONG bytes) {
        const std::wstring path = root_ + L"\\" + relative;
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        made_.push_back({path, false});
        LARGE_INTEGER at;
        at.QuadPart = bytes;
        const bool sized = ::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
                           ::SetEndOfFile(handle);
        ::CloseHandle(handle);
        return sized;
    }
    bool ok() const { return !root_.empty(); }

  private:
    std::wstring root_;
    std::vector<std::pair<std::wstring, bool>> made_;  // path, whether a directory
};

TEST(DirectorySizeOnWindows, EntriesPastMaxPathAndNamesOutsideTheCodePageAreCounted) {
    TempDir dir;
    const std::string slot = dir.file("slot");
    WideTree tree(slot);
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.directory(L""));
    ASSERT_TRUE(tree.file(L"top", 10));

    // Four levels of 100-character names put the deepest file far past MAX_PATH.
    std::wstring deep;
    for (int level = 0; level < 4; ++level) {
        deep += (level ? L"\\" : L"") + std::wstring(100, static_cast<wchar_t>(L'a' + level));
        ASSERT_TRUE(tree.directory(deep));
    }
    ASSERT_GT(slot.size() + deep.size(), static_cast<size_t>(MAX_PATH));
    ASSERT_TRUE(tree.file(deep + L"\\far", 3000));

    // Japanese, which no Western ANSI code page can spell.
    const std::wstring named = L"\u65E5\u672C";
    ASSERT_TRUE(tree.directory(named));
    ASSERT_TRUE(tree.file(named + L"\\inside", 1000));

    double size = -1;
    ASSERT_TRUE(platform::directory_size(slot, size));
    EXPECT_EQ(size, 10 + 3000 + 1000);
    // The same slot named with backslashes and a trailing separator.
    std::string backslashed = slot + "\\";
    for (char& c : backslashed) c = c == '/' ? '\\' : c;
    ASSERT_TRUE(platform::directory_size(backslashed, size));
    EXPECT_EQ(size, 10 + 3000 + 1000);
}

}  // namespace
