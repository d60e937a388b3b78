/*
 * Gives a test its own directory and the helpers to fill it, read it and work inside it. TempDir
 * and ScopedCwd tie a change to an object's life: the constructor creates or enters a directory,
 * and the destructor removes it or goes back. read_file and write_file work in binary, so line
 * ends pass unchanged.
 */
#include "support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
    const std::filesystem::path base = parent;
#ifdef _WIN32
    // No mkdtemp: a random name, taken only when this call is the one that creates it.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::filesystem::path candidate =
            base / ("sondrel-test-" + std::to_string(random()) + std::to_string(random()));
        // create_directory gives false for a directory that already exists, so one made by another
        // run is not taken over and later removed.
        if (std::filesystem::create_directory(candidate)) path_ = candidate.string();
    }
    if (path_.empty()) throw std::runtime_error("no temporary directory could be created");
#else
    std::string pattern = (base / "sondrel-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

ScopedCwd::ScopedCwd(const std::string& dir) : previous_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() { std::filesystem::current_path(previous_); }
