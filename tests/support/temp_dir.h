// A private temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

class TempDir {
  public:
    TempDir();
    // Inside `parent` instead of the system's temporary directory.
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string file(const std::string& relative) const;

  private:
    std::string path_;
};

// Small file helpers for tests.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// The text as one single-quoted shell word.
std::string shell_quoted(const std::string& text);

// Changes the working directory for the life of the object.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();

  private:
    std::string previous_;
};
