// A journal as it arrives from a host: as the task wrote it, or compressed by the client, which
// gzips an output file in place before uploading it when the output template asks for
// <gzip_when_done/> (one gzip member, under the file's own name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record/check.h"

namespace journals {

// The most bytes a journal holds: the output template's max_nbytes, to which the client holds
// the journal before it compresses it. A compressed journal is inflated up to this and no
// further, so a small archive never costs more than the largest journal.
constexpr uint64_t journal_size_limit = 100'000'000;

// Checks a journal file, plain or gzip'd, in one read of its bytes (as check_file() does a
// plain one). A gzip'd journal is refused (status 1) when it is not one whole gzip member whose
// content is at most `limit` bytes: corrupt, truncated, followed by more bytes, or larger.
// With `identify`, the result's identity is the SHA-256 of the journal's own bytes, the same
// for the journal plain and compressed; for an archive that does not inflate whole, of the
// file's bytes as they are.
CheckResult check_journal(const std::string& path, const RecordVisitor& visit = nullptr,
                          size_t max_problems = 50, bool identify = false,
                          uint64_t limit = journal_size_limit);

// The same for a journal's bytes in memory.
CheckResult check_journal_bytes(std::string_view bytes, size_t max_problems = 50,
                                uint64_t limit = journal_size_limit);

// Whether bytes begin as a gzip stream does.
bool is_gzip(std::string_view start);

}  // namespace journals
