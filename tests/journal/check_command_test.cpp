// The check as a command: messages as FILE:LINE:, and the exit status a validator reads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "record/whole_task_journal.h"
#include "support/temp_dir.h"

namespace {

using namespace whole_task;

// Gives the command's exit status, or -1 when it did not exit by itself, for instance after a
// signal. The arguments reach the shell unquoted, so paths must hold no spaces or special
// characters.
int run(const std::string& arguments, std::string& output) {
    TempDir dir;
    // The output redirection comes first, so that 2>&1 sends errors to the same file.
    const std::string command = std::string(SONDREL_JOURNAL_BINARY) + " " + arguments + " > " +
                                dir.file("stdout") + " 2>&1";
    const int status = std::system(command.c_str());
    output = read_file(dir.file("stdout"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JournalCheckCommand, ExitStatusTellsValidInvalidAndUnreadable) {
    TempDir dir;
    write_file(dir.file("good"), valid);
    // Cycle 3 now follows cycle 1.
    write_file(dir.file("bad"), replaced(valid, "cycle2\n", "cycle3\n"));
    std::string output;
    EXPECT_EQ(run("check " + dir.file("good"), output), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(run("check " + dir.file("good") + " " + dir.file("bad"), output), 1);
    EXPECT_EQ(output,
              dir.file("bad") + ":" + std::to_string(first_cycle2_line) +
                  ": cycle 3 follows cycle 1 in the same process run (cycles count by one)\n");
    // With an invalid and an unreadable file together, the unreadable one decides the status.
    EXPECT_EQ(run("check " + dir.file("bad") + " " + dir.file("missing"), output), 2);
    EXPECT_NE(output.find(dir.file("missing") + ": cannot read"), std::string::npos) << output;
    EXPECT_EQ(run("check " + dir.path(), output), 2) << output;
    // "--" ends the options: a journal may be called anything.
    write_file(dir.file("--db"), valid);
    // The second --db is a plain file name too, looked up in the current directory, where it is
    // missing.
    EXPECT_EQ(run("check -- " + dir.file("--db") + " --db", output), 2) << output;
    EXPECT_EQ(output, "--db: cannot read: No such file or directory\n");
}

}  // namespace
