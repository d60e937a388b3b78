#include "frame/journal.h"

#include <cstdarg>

#include "error_numbers.h"
#include "filesys.h"
#include "frame/text.h"
#include "platform/platform.h"

Journal journal;

namespace {
constexpr size_t kInitialBuffer = 64 * 1024;
}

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
    if (append) cut_incomplete_last_line(path);
    FILE* stream = boinc_fopen(path, mode);
    if (!stream) return ERR_FOPEN;
    adopt(stream);
    double size = 0;
    if (append && platform::file_size(path, size)) length_ = static_cast<int64_t>(size);
    whole_length_ = length_;
    return 0;
}

void Journal::adopt(FILE* stream) {
    close();
    stream_ = stream;
    length_ = whole_length_ = 0;
    // Each flush is one write of the whole buffer; without stdio's own buffer, the count
    // fwrite returns is what reached the file.
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    buffer_.reserve(kInitialBuffer);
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

void Journal::flush() {
    if (!stream_ || buffer_.empty()) return;
    size_t written = platform::write_stream(stream_, buffer_.data(), buffer_.size());
    length_ += static_cast<int64_t>(written);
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
