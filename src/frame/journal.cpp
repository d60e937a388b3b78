#include "frame/journal.h"

#include <cstdarg>

#include "error_numbers.h"
#include "filesys.h"
#include "frame/text.h"

Journal journal;

namespace {
constexpr size_t kInitialBuffer = 64 * 1024;
}

int Journal::open(const char* path, const char* mode) {
    close();
    FILE* stream = boinc_fopen(path, mode);
    if (!stream) return ERR_FOPEN;
    adopt(stream);
    return 0;
}

void Journal::adopt(FILE* stream) {
    close();
    stream_ = stream;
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
    size_t written = std::fwrite(buffer_.data(), 1, buffer_.size(), stream_);
    if (written == buffer_.size()) {
        buffer_.clear();
        std::fflush(stream_);
        return;
    }
    // A full disk or a failed write keeps the records that did not reach the file.
    buffer_.erase(0, written);
    std::clearerr(stream_);
}
