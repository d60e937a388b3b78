/*
 * Splits journal and cache lines into the pieces the tests compare. Journal lines may carry a time
 * and pid prefix, which after_prefix strips for is_prefixed and cycles_in, while fields_of and
 * cache_entry_of cut the line as given.
 */
#include "e2e/support/journal_lines.h"

#include <cstdlib>
#include <sstream>

std::string after_prefix(const std::string& line) {
    // For "12:34:56 (78): cycle3" the mark is found at 12, so the text starts at 15 and is
    // "cycle3".
    const size_t at = line.find("): ");
    if (line.size() < 11 || line[2] != ':' || line[5] != ':' || at == std::string::npos) return "";
    return line.substr(at + 3);
}

bool is_prefixed(const std::string& line, const std::string& key_word) {
    return after_prefix(line) == key_word;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = line.find(';', start);
        // Empty fields are kept: "a;;b;" gives "a", "", "b" and "". On the last field substr
        // clamps the huge count to the line's end.
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

std::vector<int> cycles_in(const std::vector<std::string>& lines) {
    std::vector<int> cycles;
    for (const std::string& line : lines) {
        const std::string text = after_prefix(line);
        if (text.rfind("cycle", 0) == 0) cycles.push_back(std::atoi(text.c_str() + 5));
    }
    return cycles;
}

CacheEntry cache_entry_of(const std::string& line) {
    CacheEntry entry;
    std::istringstream in(line);
    std::getline(in, entry.word, '\t');
    std::getline(in, entry.key, '\t');
    std::getline(in, entry.value);
    return entry;
}
