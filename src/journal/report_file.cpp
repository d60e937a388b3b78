// Writing the report's files so that a reader never sees half of one.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "journal/report_sections.h"
#include "platform/platform.h"

namespace journals {

namespace {

// The longest file name the systems the project runs on take (NAME_MAX).
constexpr size_t longest_file_name = 255;

// The name of a temporary file beside `name`: as much of `name` as leaves room for the random
// part, cut at a character boundary, so that any name that fits gives one that fits too.
std::string temporary_name(const std::string& name, const std::string& suffix) {
    size_t keep = std::min(name.size(), longest_file_name - 1 - suffix.size());
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + name.substr(0, keep) + suffix;
}

}  // namespace

// Writes `content` to a new file beside the page and renames it over the page, so a reader
// never sees half a page; the new file takes the permission bits and group of the page it
// replaces. The new file is created exclusively under a name nobody can guess: a file or
// symbolic link planted beside the output is never opened, let alone written through. A link
// at the output is followed: the file it points to is replaced and the link stays. A character
// device or FIFO at the output (/dev/stdout) is written to, never replaced; any other file that
// is not a regular file is refused. Returns "" or what failed.
std::string write_replacing(const std::string& out, const std::string& content) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = out;
    const fs::file_status status = fs::status(path, ec);
    const bool exists = fs::exists(status);
    if (exists && !fs::is_regular_file(status)) {
        if (!fs::is_character_file(status) && !fs::is_fifo(status))
            return fs::is_directory(status) ? "is a directory"
                                            : "is neither a regular file nor a character "
                                              "device or FIFO, and is not replaced";
        std::FILE* file = std::fopen(out.c_str(), "wb");
        if (!file) return std::strerror(errno);
        const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
        const int write_errno = errno;
        if (std::fclose(file) != 0 || !written) return std::strerror(written ? errno : write_errno);
        return "";
    }
    if (exists) {
        // The file a link points to is the page; the link stays.
        path = fs::canonical(path, ec);
        if (ec) return ec.message();
    }
    if (!path.has_filename()) return "names no file";
    const std::string directory = path.parent_path().string();
    const std::string name = path.filename().string();
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
        const std::string temporary =
            (directory.empty() ? fs::path(temporary_name(name, suffix))
                               : fs::path(directory) / temporary_name(name, suffix))
                .string();
        // "x": created here or not at all; an existing name, a symbolic link included, fails.
        std::FILE* file = std::fopen(temporary.c_str(), "wbx");
        if (!file) {
            if (errno == EEXIST) continue;
            return std::strerror(errno);
        }
        const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
        const int write_errno = errno;
        if (std::fclose(file) != 0 || !written) {
            const std::string why = std::strerror(written ? errno : write_errno);
            std::remove(temporary.c_str());
            return why;
        }
        if (exists) {
            if (const int error = platform::copy_file_access(path.string(), temporary)) {
                std::remove(temporary.c_str());
                return std::string("cannot keep the page's permissions and group: ") +
                       std::strerror(error);
            }
        }
        if (std::rename(temporary.c_str(), path.string().c_str()) != 0) {
            const std::string why = std::strerror(errno);
            std::remove(temporary.c_str());
            return why;
        }
        return "";
    }
    return "no free name for a temporary file";
}

}  // namespace journals
