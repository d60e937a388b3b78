// A journal's identity is the SHA-256 of its bytes: the published test vectors, a file longer
// than one read buffer, and a file that cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "journal/sha256.h"
#include "support/temp_dir.h"

namespace {

std::string bytes_0_to_255(size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
}

TEST(Identity, IsTheSha256OfTheFileBytes) {
    const struct {
        const char* name;
        std::string content;
        const char* sha256;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"a million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Three reads of the reader's 1 MiB buffer, every byte value.
        {"3 MiB of every byte", bytes_0_to_255(12'289),
         "679361bf172a2b2f3d48919ee7b2b6fea9cf6e351005736ac7274ac8fde4e0f2"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir.file("journal"), c.content);
        EXPECT_EQ(journals::identity_of(dir.file("journal")), c.sha256) << c.name;
    }
    EXPECT_EQ(journals::identity_of(dir.file("missing")), "");
}

}  // namespace
