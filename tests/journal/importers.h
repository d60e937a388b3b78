// Importer processes running at once on the same journals, for the tests of concurrent imports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

// A shell command that runs `count` importers of the same files at once, every other one in the
// reverse order, each writing its output to `dir`/log0, log1...; and waits for them.
inline std::string importers_command(const std::string& url,
                                     const std::vector<std::string>& files, int count,
                                     TempDir& dir) {
    std::string command;
    for (int i = 0; i < count; ++i) {
        std::string order;
        for (size_t n = 0; n < files.size(); ++n)
            order += " " + files[i % 2 ? files.size() - 1 - n : n];
        command += std::string(SONDREL_JOURNAL_BINARY) + " import --db " + shell_quoted(url) +
                   order + " > " + dir.file("log" + std::to_string(i)) + " 2>&1 & ";
    }
    return command + "wait";
}

// How many journals the importers' logs say they imported; a log that says a journal was not
// imported fails the test.
inline int imported_in_logs(TempDir& dir, int count) {
    int imported = 0;
    for (int i = 0; i < count; ++i) {
        const std::string log = read_file(dir.file("log" + std::to_string(i)));
        for (size_t at = log.find(": imported"); at != std::string::npos;
             at = log.find(": imported", at + 1))
            ++imported;
        EXPECT_EQ(log.find("not imported"), std::string::npos) << log;
    }
    return imported;
}
