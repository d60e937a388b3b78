/*
 * Parses a text line by line as journal records and gathers each failure with its line number,
 * counted from 1.
 */
#include "support/record_lines.h"

#include <sstream>

#include "record/records.h"

std::string record_problems(const std::string& text) {
    std::string problems;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        journals::Record record;
        std::string error;
        if (!journals::parse_record(line, record, error))
            problems += "line " + std::to_string(number) + ": " + error + "\n";
    }
    // getline also accepts a last line without a line feed, so that is tested apart.
    if (!text.empty() && text.back() != '\n') problems += "no line end after the last record\n";
    return problems;
}
