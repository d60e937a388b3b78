// Reading journal lines in the end-to-end tests.
#pragma once

#include <string>
#include <vector>

// The text after the message prefix "HH:MM:SS (pid): ", or "" for a line without it.
std::string after_prefix(const std::string& line);
bool is_prefixed(const std::string& line, const std::string& key_word);
// The ";"-separated fields of a line; a line without ";" is one field.
std::vector<std::string> fields_of(const std::string& line);
// The numbers of the `cycle` records, in journal order.
std::vector<int> cycles_in(const std::vector<std::string>& lines);

// A line of the cache: key word, key and value, separated by tabs.
struct CacheEntry {
    std::string word, key, value;
};
CacheEntry cache_entry_of(const std::string& line);
