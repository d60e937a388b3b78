#include "frame/journal.h"

#include <algorithm>
#include <cstdarg>

#include "error_numbers.h"
#include "filesys.h"
#include "frame/messages.h"
#include "frame/text.h"
#include "platform/platform.h"

Journal journal;

namespace {
constexpr size_t initial_buffer = 64 * 1024;
constexpr char journal_restored_message[] = "%s Journal supprime pendant la tache, recree\n";

std::string replaced(std::string_view text, bool pair_half) {
    std::string field(text);
    for (char& c : field) {
        if (c == ';') {
            c = ',';
        } else if (c == '\n' || c == '\r') {
            c = ' ';
        } else if (pair_half && c == '|') {
            c = '/';
        }
    }
    return field;
}
}  // namespace

std::string journal_field(std::string_view text) { return replaced(text, false); }
std::string journal_pair_half(std::string_view text) { return replaced(text, true); }

bool cut_incomplete_last_line(const std::string& path) {
    double size = 0;
    if (!platform::file_size(path, size) || size == 0) return true;
    FILE* file = boinc_fopen(path.c_str(), "rb");
    if (!file) return false;
    // The last line feed is searched backwards, a block at a time.
    char block[4096];
    long end = static_cast<long>(size);
    long complete = 0;
    bool found = false;
    while (!found && end > 0) {
        const long start = end > long{sizeof block} ? end - long{sizeof block} : 0;
        const size_t count = static_cast<size_t>(end - start);
        if (std::fseek(file, start, SEEK_SET) != 0 || std::fread(block, 1, count, file) != count) {
            std::fclose(file);
            return false;
        }
        for (size_t i = count; i > 0; --i) {
            if (block[i - 1] == '\n') {
                complete = start + static_cast<long>(i);
                found = true;
                break;
            }
        }
        end = start;
    }
    std::fclose(file);
    if (complete == static_cast<long>(size)) return true;
    return platform::truncate_file(path, static_cast<uint64_t>(complete)) == 0;
}

int Journal::open(const char* path, const char* mode) {
    close();
    const bool append = mode[0] == 'a';
    if (append) {
        cut_incomplete_last_line(path);
    } else {
        // A new journal is emptied here and then written in append mode like a restarted one:
        // should something cut the file while the task runs, the next record lands at its new
        // end rather than at the old offset, past a gap of NUL bytes.
        FILE* emptied = boinc_fopen(path, mode);
        if (!emptied) return ERR_FOPEN;
        std::fclose(emptied);
    }
    // Readable too, so that a journal removed under the task can be written again from it.
    FILE* stream = boinc_fopen(path, "a+b");
    if (!stream) return ERR_FOPEN;
    adopt(stream);
    path_ = path;
    double size = 0;
    if (append && platform::file_size(path, size)) length_ = static_cast<int64_t>(size);
    whole_length_ = length_;
    if (append) {
        // The file's own start, read once; writes in append mode still go to its end.
        char block[journal_head_length];
        if (std::fseek(stream_, 0, SEEK_SET) == 0)
            head_.assign(block, std::fread(block, 1, sizeof block, stream_));
        std::clearerr(stream_);
        std::fseek(stream_, 0, SEEK_END);
    }
    return 0;
}

void Journal::adopt(FILE* stream) {
    close();
    stream_ = stream;
    path_.clear();
    length_ = whole_length_ = 0;
    head_.clear();
    // Each flush is one write of the whole buffer; without stdio's own buffer, the count
    // fwrite returns is what reached the file.
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    buffer_.reserve(initial_buffer);
}

void Journal::close() {
    if (!stream_) {
        buffer_.clear();
        return;
    }
    flush();
    std::fclose(stream_);
    stream_ = nullptr;
    buffer_.clear();  // a reopened journal starts with an empty buffer
}

void Journal::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_vprintf(buffer_, format, args);
    va_end(args);
}

void Journal::write_text(const char* text) { buffer_.append(text); }

void Journal::restore_removed_file() {
    if (path_.empty() || platform::path_exists(path_)) return;
    FILE* fresh = boinc_fopen(path_.c_str(), "a+b");
    if (!fresh) return;
    std::setvbuf(fresh, nullptr, _IONBF, 0);
    bool copied = std::fseek(stream_, 0, SEEK_SET) == 0;
    char block[65536];
    size_t got;
    while (copied && (got = std::fread(block, 1, sizeof block, stream_)) > 0)
        copied = platform::write_stream(fresh, block, got) == got;
    copied = copied && !std::ferror(stream_);
    std::clearerr(stream_);
    if (!copied) {
        // Left as it was: the records still reach the open file, and the next flush tries again.
        std::fclose(fresh);
        platform::remove_file(path_);
        return;
    }
    std::fclose(stream_);
    stream_ = fresh;
    message(journal_restored_message, msg_prefix().c_str());
}

void Journal::flush() {
    if (!stream_ || buffer_.empty()) return;
    restore_removed_file();
    size_t written = platform::write_stream(stream_, buffer_.data(), buffer_.size());
    length_ += static_cast<int64_t>(written);
    if (head_.size() < journal_head_length)
        head_.append(buffer_, 0, std::min(written, journal_head_length - head_.size()));
    if (written == buffer_.size()) {
        buffer_.clear();
        whole_length_ = length_;
        std::fflush(stream_);
        return;
    }
    // A full disk or a failed write keeps the records that did not reach the file.
    buffer_.erase(0, written);
    std::clearerr(stream_);
}

uint64_t journal_head_digest(std::string_view head, int64_t length) {
    const size_t count = static_cast<size_t>(std::clamp<int64_t>(
        length, 0, static_cast<int64_t>(std::min(head.size(), journal_head_length))));
    uint64_t digest = 14695981039346656037ULL;
    for (size_t i = 0; i < count; ++i) {
        digest ^= static_cast<unsigned char>(head[i]);
        digest *= 1099511628211ULL;
    }
    return digest;
}

bool file_head_digest(const std::string& path, int64_t length, uint64_t& digest) {
    const size_t wanted = static_cast<size_t>(
        std::clamp<int64_t>(length, 0, static_cast<int64_t>(journal_head_length)));
    int error = 0;
    FILE* file = platform::open_for_reading(path, error);
    if (!file) return false;
    char block[journal_head_length];
    const size_t got = std::fread(block, 1, wanted, file);
    std::fclose(file);
    if (got != wanted) return false;
    digest = journal_head_digest(std::string_view(block, got), length);
    return true;
}
