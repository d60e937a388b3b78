#include "journal/journal_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "journal/sha256.h"

namespace journals {

namespace {

constexpr size_t raw_chunk = 64 * 1024;

// The bytes of the file as they are, from the file or from memory; with a hash, each byte read
// also passes through it.
class RawInput {
  public:
    explicit RawInput(std::FILE* file) : file_(file) {}
    explicit RawInput(std::string_view bytes) : rest_(bytes) {}

    size_t read(char* into, size_t room) {
        size_t n = 0;
        if (file_) {
            n = std::fread(into, 1, room, file_);
            if (n == 0 && std::ferror(file_)) error_ = errno;
        } else {
            n = rest_.copy(into, room);
            rest_.remove_prefix(n);
        }
        if (hash) hash->update(into, n);
        return n;
    }
    int error() const { return error_; }

    Sha256* hash = nullptr;

  private:
    std::FILE* file_ = nullptr;
    std::string_view rest_;
    int error_ = 0;
};

// A journal's bytes: the file's own, or what its gzip stream inflates to, up to the limit.
class JournalSource : public ByteSource {
  public:
    JournalSource(RawInput& raw, uint64_t limit) : raw_(raw), limit_(limit) {
        // A journal begins with a time, a gzip stream with its two magic bytes.
        while (size_ < 2) {
            const size_t n = raw_.read(buffer_.get() + size_, raw_chunk - size_);
            if (n == 0) break;
            size_ += n;
        }
        gzip_ = is_gzip(std::string_view(buffer_.get(), size_));
        if (!gzip_) return;
        // 16 + the largest window: a gzip wrapper and nothing else.
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
            fail(2, "cannot inflate the gzip stream: out of memory");
            return;
        }
        inflating_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(buffer_.get());
        stream_.avail_in = static_cast<uInt>(size_);
    }
    ~JournalSource() override {
        if (inflating_) inflateEnd(&stream_);
    }

    size_t read(char* into, size_t room) override {
        if (gzip_) return inflate_into(into, room);
        if (given_ < size_) {
            const size_t n = std::min(room, size_ - given_);
            std::memcpy(into, buffer_.get() + given_, n);
            given_ += n;
            return n;
        }
        return raw_.read(into, room);
    }

    End end() const override {
        if (raw_.error()) return {2, std::string("cannot read: ") + std::strerror(raw_.error())};
        return end_;
    }

    bool gzip() const { return gzip_; }
    // The archive did not inflate whole: its bytes are no journal's.
    bool broken() const { return end_.status != 0; }

  private:
    size_t inflate_into(char* into, size_t room) {
        if (done_) return 0;
        // One byte beyond the limit is asked for, so that a journal of exactly the limit passes.
        const uint64_t allowed = limit_ - produced_ + 1;
        stream_.next_out = reinterpret_cast<Bytef*>(into);
        stream_.avail_out = static_cast<uInt>(std::min<uint64_t>(room, allowed));
        const uInt asked = stream_.avail_out;
        for (;;) {
            if (stream_.avail_in == 0 && !raw_end_) refill();
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                done_ = true;
                after_the_stream();
                break;
            }
            if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
                fail(1, std::string("the gzip stream is corrupt (") +
                            (stream_.msg ? stream_.msg : "bad data") + ")");
                return 0;
            }
            if (rc == Z_MEM_ERROR) {
                fail(2, "cannot inflate the gzip stream: out of memory");
                return 0;
            }
            if (stream_.avail_out < asked) break;
            if (stream_.avail_in == 0 && raw_end_) {
                fail(1, "the gzip stream is truncated: its end is missing");
                return 0;
            }
        }
        const size_t n = asked - stream_.avail_out;
        produced_ += n;
        if (produced_ > limit_) {
            fail(1, "the gzip stream inflates to more than " + std::to_string(limit_) +
                        " bytes, the most a journal holds");
            return 0;
        }
        return n;
    }

    void refill() {
        size_ = raw_.read(buffer_.get(), raw_chunk);
        raw_end_ = size_ == 0;
        stream_.next_in = reinterpret_cast<Bytef*>(buffer_.get());
        stream_.avail_in = static_cast<uInt>(size_);
    }

    // The client writes one gzip member and nothing after it.
    void after_the_stream() {
        if (stream_.avail_in == 0) refill();
        if (stream_.avail_in == 0) return;
        const std::string_view after(reinterpret_cast<const char*>(stream_.next_in),
                                     stream_.avail_in);
        fail(1, is_gzip(after) ? "a second gzip member follows the first: a journal is "
                                 "compressed whole, into one"
                               : "bytes follow the end of the gzip stream");
    }

    // The bytes stop here; the rest of the file still passes through the hash, which names an
    // archive that does not inflate whole.
    void fail(int status, std::string why) {
        end_ = {status, std::move(why)};
        done_ = true;
        if (raw_.hash)
            while (raw_.read(buffer_.get(), raw_chunk) > 0) {
            }
    }

    RawInput& raw_;
    uint64_t limit_;
    std::unique_ptr<char[]> buffer_ = std::unique_ptr<char[]>(new char[raw_chunk]);
    size_t size_ = 0, given_ = 0;  // the bytes in the buffer; those handed out (plain)
    bool gzip_ = false, inflating_ = false, done_ = false, raw_end_ = false;
    z_stream stream_{};
    uint64_t produced_ = 0;
    End end_;
};

CheckResult cannot_read(const std::string& why) {
    CheckResult result;
    result.status = 2;
    result.problems.push_back({0, "cannot read: " + why});
    result.problem_count = 1;
    return result;
}

CheckResult check_raw(RawInput& raw, const RecordVisitor& visit, size_t max_problems, bool identify,
                      uint64_t limit) {
    Sha256 file_hash, journal_hash;
    if (identify) raw.hash = &file_hash;
    JournalSource source(raw, limit);
    // A plain journal's bytes are its own: one hash is enough.
    if (!source.gzip()) raw.hash = nullptr;
    CheckResult result = check_source(source, visit, max_problems,
                                      identify ? ByteObserver([&](const char* data, size_t size) {
                                          journal_hash.update(data, size);
                                      })
                                               : ByteObserver());
    if (identify && result.status != 2)
        result.identity = source.broken() ? file_hash.hex() : journal_hash.hex();
    return result;
}

}  // namespace

bool is_gzip(std::string_view start) {
    return start.size() >= 2 && start[0] == '\x1f' && start[1] == '\x8b';
}

CheckResult check_journal(const std::string& path, const RecordVisitor& visit, size_t max_problems,
                          bool identify, uint64_t limit) {
    if (const std::string why = not_a_regular_file(path); !why.empty()) return cannot_read(why);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return cannot_read(std::strerror(errno));
    RawInput raw(file);
    CheckResult result = check_raw(raw, visit, max_problems, identify, limit);
    std::fclose(file);
    return result;
}

CheckResult check_journal_bytes(std::string_view bytes, size_t max_problems, uint64_t limit) {
    RawInput raw(bytes);
    return check_raw(raw, nullptr, max_problems, false, limit);
}

}  // namespace journals
