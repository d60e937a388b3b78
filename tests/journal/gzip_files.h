// Journals gzip'd as BOINC's client does it with <gzip_when_done/> (zlib's gzopen "wb" and
// gzwrite: one member, default level), and archives crafted from them.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gzip_files {

// Writes `bytes` gzip'd to `path` as the client does, and gives the file's bytes.
inline std::string write_gzipped(const std::string& path, const std::string& bytes) {
    gzFile out = gzopen(path.c_str(), "wb");
    if (!out) return "";
    gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(out);
    return read_file(path);
}

inline std::string gzipped(const std::string& bytes) {
    TempDir dir;
    return write_gzipped(dir.file("gz"), bytes);
}

// A small archive of `size` zero bytes: one that inflates far beyond what it weighs.
inline std::string write_bomb(const std::string& path, uint64_t size) {
    gzFile out = gzopen(path.c_str(), "wb9");
    if (!out) return "";
    const std::vector<char> zeros(1 << 20, '\0');
    for (uint64_t left = size; left > 0;) {
        const unsigned n = static_cast<unsigned>(std::min<uint64_t>(left, zeros.size()));
        gzwrite(out, zeros.data(), n);
        left -= n;
    }
    gzclose(out);
    return read_file(path);
}

// The bytes with one byte's bits flipped.
inline std::string flipped(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(~bytes[at]);
    return bytes;
}

}  // namespace gzip_files
