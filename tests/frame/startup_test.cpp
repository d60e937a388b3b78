// Start-up as the client runs it: the real program in a fresh working directory, stopped by
// its PID once the journal holds its header records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_rpc_server.h"
#include "support/program.h"
#include "support/record_lines.h"
#include "support/temp_dir.h"

namespace {

// 127.0.0.1:1 has no GUI RPC server, so the first cycle the program may begin finds no client.
const std::vector<std::string> no_client = {"-p", "1"};

struct ProgramRun {
    int pid = 0;
    bool exited = false;  // ended by itself (else stopped by the test)
    int status = 0;       // exit status when `exited`
};

// Starts the program in `dir` and waits, at most 20 s, until it ends by itself or `out` holds a
// Credit_cycle record; then stops it.
ProgramRun run_program(const std::string& dir, std::vector<std::string> args,
                       bool add_no_client = true,
                       const std::string& launch_stderr = "launch_stderr.txt") {
    if (add_no_client) args.insert(args.end(), no_client.begin(), no_client.end());
    ProgramRun run;
    Program program;
    if (!start_program(SONDREL_BINARY, args, dir, launch_stderr, program)) {
        run.exited = true;
        run.status = 127;
        return run;
    }
    run.pid = program.pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (program_ended(program, 20, run.status)) {
            run.exited = true;
            kill_program(program);
            return run;
        }
        std::string out = read_file(dir + "/out");
        if (out.find("Credit_cycle;") != std::string::npos && out.back() == '\n') break;
    }
    kill_program(program);
    return run;
}

// A message file of the program, whose lines end in CR LF on Windows, with bare line feeds.
std::string read_log(const std::string& path) {
    std::string text = read_file(path);
    std::erase(text, '\r');
    return text;
}

// The three header records of one process run, as the journal must hold them.
std::string header_pattern(int pid, int length, const std::string& credit, int count) {
    return "\\d\\d:\\d\\d:\\d\\d \\(" + std::to_string(pid) + "\\): method 3;\\d+\n" +
           "Longueur_wu;" + std::to_string(length) + "\n" + "Credit_cycle;" + credit + ";" +
           std::to_string(count) + "\n";
}

std::string text_up_to_header_end(const std::string& out, size_t from = 0) {
    size_t credit = out.find("Credit_cycle;", from);
    if (credit == std::string::npos) return out;
    return out.substr(0, out.find('\n', credit) + 1);
}

TEST(StartTask, FirstStartWritesTheHeaderRecordsAtTheTopOfANewJournal) {
    TempDir dir;
    write_file(dir.file("out"), "left over from another task\n");
    ProgramRun run = run_program(dir.path(), {"-t", dir.path(), "-c", "30", "-n", "10"});
    ASSERT_FALSE(run.exited) << "status " << run.status << "\n" << read_log(dir.file("stderr.txt"));
    const std::string head = text_up_to_header_end(read_file(dir.file("out")));
    EXPECT_TRUE(std::regex_match(head, std::regex(header_pattern(run.pid, 300, "7.000000", 10))))
        << head;
    EXPECT_EQ(record_problems(head), "");
    EXPECT_NE(read_log(dir.file("launch_stderr.txt")).find(" initialisation\n"), std::string::npos);
}

// The initialisation line reaches stderr.txt, the file the client reports, once: the Linux
// client starts its tasks with standard error already on stderr.txt, which the BOINC runtime
// opens again; the Windows client starts them with none, and only the runtime's file is kept
// (there the line is the first of the report, which scripts/test-windows-client.sh checks).
struct FirstLineCase {
    const char* launch_stderr;  // where the program's standard error goes before the runtime
    size_t launch_lines;        // initialisation lines expected there, if it is not stderr.txt
};

class FirstStderrLine : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstStderrLine, IsTheInitialisationLineOnceInStderrTxt) {
    TempDir dir;
    ProgramRun run = run_program(dir.path(), {"-t", dir.path(), "-c", "30", "-n", "10"}, true,
                                 GetParam().launch_stderr);
    ASSERT_FALSE(run.exited) << "status " << run.status << "\n" << read_log(dir.file("stderr.txt"));
    const auto count = [](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(" initialisation\n"); at != std::string::npos;
             at = text.find(" initialisation\n", at + 1))
            ++n;
        return n;
    };
    const std::string err = read_log(dir.file("stderr.txt"));
    EXPECT_EQ(count(err), 1u) << err;
    if (std::string(GetParam().launch_stderr) != "stderr.txt")
        EXPECT_EQ(count(read_log(dir.file(GetParam().launch_stderr))), GetParam().launch_lines);
}

INSTANTIATE_TEST_SUITE_P(StartTask, FirstStderrLine,
                         ::testing::Values(FirstLineCase{"stderr.txt", 1},
                                           FirstLineCase{"launch_stderr.txt", 1}),
                         [](const ::testing::TestParamInfo<FirstLineCase>& info) {
                             return std::string(info.param.launch_stderr) == "stderr.txt"
                                        ? std::string("StartedOnStderrTxt")
                                        : std::string("StartedOnAnotherFile");
                         });

// Nothing there yet is a new task, not an unreadable one: its first cycle saves the cache and
// the checkpoint.
TEST(StartTask, ANewTaskSavesItsCacheAndCheckpointFromTheFirstCycle) {
    TempDir dir;
    FakeRpcServer client;
    Program program;
    ASSERT_TRUE(
        start_program(SONDREL_BINARY,
                      {"-t", dir.path(), "-c", "1", "-n", "2", "-p", std::to_string(client.port())},
                      dir.path(), "launch_stderr.txt", program));
    int status = -1;
    const bool ended = program_ended(program, 60000, status);
    kill_program(program);
    ASSERT_TRUE(ended);
    EXPECT_EQ(status, 0) << read_log(dir.file("stderr.txt"));
    EXPECT_EQ(read_log(dir.file("stderr.txt")).find("checkpoint failed"), std::string::npos);
    EXPECT_NE(read_file(dir.file("cache")).find("\nTask\t"), std::string::npos);
    EXPECT_EQ(lines_of(read_file(dir.file("checkpoint"))).at(0), "2");
}

TEST(StartTask, RestartAppendsToTheJournal) {
    TempDir dir;
    const std::string earlier = "earlier run\n12:00:00 (1): cycle1\n";
    write_file(dir.file("out"), earlier);
    write_file(dir.file("checkpoint"), "1\n1700000000\n1700000000\n");
    ProgramRun run = run_program(dir.path(), {"-t", dir.path()});
    ASSERT_FALSE(run.exited) << "status " << run.status;
    const std::string out = read_file(dir.file("out"));
    ASSERT_EQ(out.compare(0, earlier.size(), earlier), 0) << out;
    const std::string head = text_up_to_header_end(out, earlier.size()).substr(earlier.size());
    EXPECT_TRUE(std::regex_match(head, std::regex(header_pattern(run.pid, 10800, "7.000000", 180))))
        << head;
}

TEST(StartTask, CheckpointWithoutJournalCreatesIt) {
    TempDir dir;
    write_file(dir.file("checkpoint"), "2\n1700000000\n");  // cut short: the rest reads as 0
    ProgramRun run = run_program(dir.path(), {"-t", dir.path(), "-g", "1.25", "-n", "4"});
    ASSERT_FALSE(run.exited) << "status " << run.status;
    const std::string head = text_up_to_header_end(read_file(dir.file("out")));
    EXPECT_TRUE(std::regex_match(head, std::regex(header_pattern(run.pid, 240, "1.250000", 4))))
        << head;
}

TEST(StartTask, OutputThatCannotBeOpenedEndsWithStatusOne) {
#ifdef _WIN32
    GTEST_SKIP() << "the expected texts are those of the GNU C library's strerror";
#endif
    TempDir dir;
    std::filesystem::create_directory(dir.file("out"));
    ProgramRun run = run_program(dir.path(), {"-t", dir.path()});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    // boinc_init has sent standard error to the task's error file by then.
    const std::string err = read_log(dir.file("stderr.txt"));
    const std::string prefix = "\\d\\d:\\d\\d:\\d\\d \\(" + std::to_string(run.pid) + "\\):";
    EXPECT_TRUE(std::regex_search(
        err, std::regex(prefix + " output open failed:\n" + prefix +
                        " resolved name out, retval Unknown error -108\nopen: Is a directory\n")))
        << err;
}

TEST(StartTask, OptionsOutOfRangeEndWithStatusOneBeforeAnythingIsWritten) {
    const std::vector<std::vector<std::string>> cases = {
        {"-p", "97266"}, {"-p", "-1"}, {"-c", "2147483647"}, {"-c", "99999999999"}};
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        TempDir dir;
        std::vector<std::string> all = {"-t", dir.path()};
        all.insert(all.end(), args.begin(), args.end());
        ProgramRun run = run_program(dir.path(), all, false);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("checkpoint")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("cache")));
        const std::string err = read_log(dir.file("launch_stderr.txt"));
        const std::string prefix = "\\d\\d:\\d\\d:\\d\\d \\(" + std::to_string(run.pid) + "\\): ";
        EXPECT_TRUE(std::regex_match(
            err, std::regex(prefix + "(Valeur invalide pour l'option " + args[0] + " : " + args[1] +
                            " \\(.*\\)|Duree de tache hors limites : .*)\n")))
            << err;
    }
}

}  // namespace
