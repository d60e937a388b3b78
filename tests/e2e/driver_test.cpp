// The whole program as a subprocess in test mode against Debian's real BOINC client: a short
// task of three two-second cycles runs from start-up to boinc_finish.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/journal_lines.h"
#include "e2e/support/real_client.h"
#include "record/check.h"
#include "support/temp_dir.h"

namespace {

TEST(ProgramRun, ShortTaskAgainstTheRealClientWritesItsCyclesAndFinishes) {
    TempDir parent;
    RealClient client(parent.file("client"));
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";
    TempDir slot;

    // Bounded in time: timeout ends the program should it hang.
    const std::string command = client.test_mode_command(slot.path(), "-c 2 -n 3 > run.log 2>&1");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(slot.file("run.log"));

    const std::vector<std::string> journal = lines_of(read_file(slot.file("out")));
    // The project's check accepts what the task wrote.
    EXPECT_EQ(journals::format_problems("out", journals::check_file(slot.file("out"))), "");
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(after_prefix(journal[0]).rfind("method 3;", 0), 0u) << journal[0];
    EXPECT_EQ(journal[1], "Longueur_wu;6");
    EXPECT_EQ(journal[2], "Credit_cycle;7.000000;3");

    // These lines appear in this order, with others between them.
    struct Expected {
        const char* text;
        bool prefixed;
    };
    const Expected in_order[] = {{"cycle1", true},
                                 {"hostid;1", false},
                                 {"p_model;cpu;5;4", false},
                                 {"cycle2", true},
                                 {"cycle3", true}};
    size_t next = 3;
    for (const Expected& expected : in_order) {
        while (next < journal.size() &&
               !(expected.prefixed ? is_prefixed(journal[next], expected.text)
                                   : journal[next] == expected.text))
            ++next;
        EXPECT_LT(next, journal.size()) << "missing or out of order: " << expected.text;
        ++next;
    }
    for (const std::string& line : journal) {
        EXPECT_FALSE(is_prefixed(line, "cycle4")) << line;
        // The real client here reports only the CPU, so no GPU block runs: no GPU records
        // and none of the detection's lines.
        EXPECT_NE(line.rfind("GPU;", 0), 0u) << line;
        EXPECT_EQ(line.find("library"), std::string::npos) << line;
    }

    EXPECT_EQ(lines_of(read_file(slot.file("checkpoint"))).at(0), "3");

    const std::string errors = read_file(slot.file("stderr.txt"));
    for (const char* failure : {"Erreur", "failed", "can't connect", "Mise en veille"})
        EXPECT_EQ(errors.find(failure), std::string::npos) << errors;
}

}  // namespace
