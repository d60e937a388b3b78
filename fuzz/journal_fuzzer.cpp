// The journal reader of sondrel-journal: every byte of an uploaded journal comes from a host
// nobody vouches for. The input is a journal, plain or gzip'd as the client uploads it; it is
// checked as a whole and each of its lines parsed as a record, and what the reader says about
// it must hold together: a gzip'd journal is judged as its inflated bytes are, and an archive
// that does not inflate whole is refused.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal/journal_file.h"
#include "record/check.h"
#include "record/records.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "journal reader: %s\n", what);
    std::abort();
}

// Takes a parsed record's values apart as the import does.
void use_values(std::string_view line, const journals::Record& record) {
    const journals::RecordDescription& description = journals::description_of(record.kind);
    if (record.values.size() > description.fields.size()) fail("more values than fields");
    for (size_t i = 0; i < record.values.size(); ++i) {
        const std::string_view value = record.values[i];
        if (!value.empty() &&
            (value.data() < line.data() || value.data() + value.size() > line.data() + line.size()))
            fail("a value outside its line");
        switch (description.fields[i].kind) {
            case journals::Field::description:
                journals::split_description(value);
                break;
            case journals::Field::app_pair: {
                std::string_view app, name;
                journals::split_app_pair(value, app, name);
                break;
            }
            case journals::Field::integers:
            case journals::Field::sizes:
                for (std::string_view element : journals::split_list(value))
                    journals::to_number(element);
                break;
            case journals::Field::cpu_pairs:
                for (std::string_view element : journals::split_list(value))
                    journals::split_list(element, '|');
                break;
            case journals::Field::integer:
                if (journals::is_integer(value)) journals::to_integer(value);
                break;
            case journals::Field::fixed:
            case journals::Field::number:
                if (journals::is_number(value)) journals::to_number(value);
                break;
            default:
                break;
        }
    }
}

// A bound far below the real one keeps each input fast; the bound itself is what is held.
constexpr uint64_t inflate_limit = 1 << 20;

// The input inflated by zlib alone, when it is one whole gzip member within the bound.
bool inflate_whole(std::string_view input, std::string& out) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) fail("inflateInit2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK && out.size() <= inflate_limit) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0 && out.size() <= inflate_limit;
    inflateEnd(&stream);
    return whole;
}

void parse_lines(std::string_view input) {
    for (size_t begin = 0; begin < input.size();) {
        size_t end = input.find('\n', begin);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(begin, end - begin);
        journals::Record record;
        std::string error;
        if (journals::parse_record(line, record, error)) use_values(line, record);
        begin = end + 1;
    }
}

void hold_together(const journals::CheckResult& result) {
    if (result.status != 0 && result.status != 1) fail("bytes in memory judged unreadable");
    if (result.problems.size() > 8 + 1) fail("more problems kept than asked for");
    if (result.problem_count < result.problems.size()) fail("fewer problems counted than kept");
    if ((result.status == 0) != (result.problem_count == 0)) fail("status and problems disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const journals::CheckResult result = journals::check_journal_bytes(input, 8, inflate_limit);
    hold_together(result);
    if (!journals::is_gzip(input)) {
        parse_lines(input);
        const journals::CheckResult plain = journals::check_text(input, 8);
        if (plain.status != result.status || plain.problem_count != result.problem_count)
            fail("a plain journal judged otherwise as a file");
        return 0;
    }
    std::string inflated;
    if (!inflate_whole(input, inflated)) {
        if (result.status != 1) fail("an archive that does not inflate whole is not refused");
        return 0;
    }
    parse_lines(inflated);
    const journals::CheckResult plain = journals::check_text(inflated, 8);
    if (plain.status != result.status || plain.problem_count != result.problem_count ||
        plain.bytes != result.bytes)
        fail("a gzip'd journal judged otherwise than its bytes");
    return 0;
}
