// The journal check: the stream's order, and a table of corrupted journals, each rejected at
// the line where it goes wrong.
#include "record/check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "record/whole_task_journal.h"
#include "support/temp_dir.h"

namespace {

using namespace whole_task;

// Feeds journals, built from one valid text and its pieces, to the check and compares the status,
// line and wording that come back: 0 for an accepted journal, 1 for a corrupted one, 2 for a path
// that cannot be read. The table tests edit the valid text through replaced and hand it to
// check_text; the tests of special paths and of a large file go through check_file. Every result
// can be turned by problems into one printable text, which the tests search for a wording or show
// when an expectation fails.
std::string problems(const journals::CheckResult& result) {
    return journals::format_problems("out", result);
}

TEST(JournalCheck, AcceptsAWholeTaskAndRestarts) {
    // The three header lines again, with 77 in the parentheses where the first header has 42.
    // Placed after earlier cycles, they allow the next cycle record to repeat a number already
    // used: in the second journal below, cycle2 appears both before and after them.
    const std::string restart =
        "12:05:00 (77): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n";
    // A journal need not be that of a finished task: the third text stops after the p_model line
    // of the restarted cycle, without end_of_task, and must still be accepted with status 0.
    const std::vector<std::string> journals = {
        valid,
        // Killed in cycle 2 after its records reached the file: the cycle runs again.
        header + cycle1 + cycle2 + restart + "12:05:01 (77): cycle2\nhostid;1\np_model;cpu;5;4\n" +
            end_of_task,
        // Restarted before cycle 2 was written, with a host block without display or GPU.
        header + cycle1 + restart + "12:05:01 (77): cycle2\nhostid;1\np_model;cpu;5;4\n",
        // A GPU detection message of a wording not known here, in the host block.
        replaced(valid, "No ATI library found.\n",
                 "No ATI library found.\nGPU probe ended early\n"),
        // A task whose cycles found no client: cycle records only.
        header + "12:00:01 (42): cycle1\n12:01:01 (42): cycle2\n",
        // A task that waited for the cache another task held, at its start and at a restart.
        header + "12:00:00 (42): attente cache;sondrel_wu_r0;64\n" + cycle1 + restart +
            "12:05:00 (77): attente cache;sondrel_wu3_r0;8\n12:05:01 (77): cycle2\n",
    };
    for (const std::string& text : journals) {
        journals::CheckResult result = journals::check_text(text);
        EXPECT_EQ(result.status, 0) << problems(result) << text;
    }
}

// Journals the task writes for an honest client whose texts hold ";" or line feeds, or whose
// tasks finished unseen. `verbatim` counts the records that split in more than one way.
TEST(JournalCheck, AcceptsWhatTheTaskWritesForAnHonestClient) {
    // A description has five parts: model, project, application pair, platform and plan class, the
    // last one empty here. The ";" inside the model makes six parts of them, so the reader has to
    // work out which two belong together.
    const std::string semi_model = "Intel(R); Xeon;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
    // Six parts again, but here the extra ";" is in the application's name. The blank matters: "
    // Search" cannot be taken for a platform, while "Search" without it can, which is what makes
    // the verbatim case below ambiguous.
    const std::string semi_name = "cpu;Alpha;astro|Astro; Search;x86_64-pc-linux-gnu;";
    struct Case {
        const char* name;
        std::string text;
        long long verbatim;
    };
    // A count of 0 means that each record still reads in one way only. The case with 1 has two
    // readings of "astro|Astro;Search;x86_64-pc-linux-gnu;;1 CPUs; 1 GPU": the name is
    // "Astro;Search" with an empty plan class, or the name is "Astro", the platform "Search" and
    // the plan class "x86_64-pc-linux-gnu". The check accepts such a record but counts it.
    const std::vector<Case> cases = {
        {"a client's task read in more cycles than this task has: its lists came from the cache",
         replaced(valid, ";1048575;1048575\n", ";1;2;3;4;5;6;7;8\n"), 0},
        {"a task that finished before it was seen executing has no run record",
         replaced(valid, "1700000060;run;wu_a_0;" + d + ";3;1 CPUs;\n", ""), 0},
        {"two such tasks one after the other",
         replaced(valid, "1700000060;run;wu_a_0;" + d + ";3;1 CPUs;\n",
                  "1700000060;download;Alpha;astro|Astro Search;5.000000;\n"
                  "1700000060;conso|wu_x;" + d + ";7\n"),
         0},
        {"';' in the processor model",
         replaced(replaced(valid, "p_model;cpu;5;4", "p_model;Intel(R); Xeon;5;4"),
                  "active_project;Alpha;cpu;", "active_project;Alpha;Intel(R); Xeon;"),
         0},
        {"';' in the processor model of every description",
         [&] {
             std::string t = valid;
             // Changes every description, so that all records of the journal agree on the
             // processor model. Each search starts again from the beginning, so the loop ends only
             // because semi_model does not itself contain d.
             for (size_t at; (at = t.find(d)) != std::string::npos;)
                 t.replace(at, d.size(), semi_model);
             return t;
         }(),
         0},
        {"';' in a user-friendly name where it splits one way",
         replaced(replaced(valid, "1700000070;New_wu;Alpha;astro|Astro Search;5",
                           "1700000070;New_wu;Alpha;astro|Astro; Search;5"),
                  "1700000060;conso|wu_a;" + d, "1700000060;conso|wu_a;" + semi_name),
         0},
        {"';' in a resources text, after a description that splits one way",
         replaced(valid, ";1 CPUs\n", ";1 CPUs; 1 GPU\n"), 0},
        {"';' in a user-friendly name of a resources record, one way with a blank",
         replaced(valid, "1700000000;resources;wu_a_0;" + d + ";1 CPUs\n",
                  "1700000000;resources;wu_a_0;" + semi_name + ";1 CPUs\n"),
         0},
        {"';' in both a user-friendly name and a resources text: kept verbatim",
         replaced(valid, "1700000000;resources;wu_a_0;" + d + ";1 CPUs\n",
                  "1700000000;resources;wu_a_0;cpu;Alpha;astro|Astro;Search;"
                  "x86_64-pc-linux-gnu;;1 CPUs; 1 GPU\n"),
         1},
        {"a line feed in the processor model",
         replaced(valid, "p_model;cpu;5;4", "p_model;Intel\nXeon;5;4"), 0},
        {"a line feed in a resources text",
         replaced(valid, ";0.5 CPUs\nActivetask", ";0.5 CPUs\n+ 1 GPU\nActivetask"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journals::CheckResult result = journals::check_text(c.text);
        EXPECT_EQ(result.status, 0) << problems(result) << c.text;
        // Status 0 alone would not show whether a record was split into its fields or merely kept
        // as it stands, so the count is compared as well.
        EXPECT_EQ(result.verbatim, c.verbatim);
    }
}

// Only regular files are read: a device has no end and a FIFO may never be written.
TEST(JournalCheck, ReadsOnlyRegularFiles) {
    TempDir dir;
    // The directory itself is the one path tried on every system; a directory opens on some
    // systems but is no regular file.
    std::vector<std::string> paths = {dir.path()};
#ifndef _WIN32
    // Windows has neither /dev/zero nor FIFOs among its files.
    ASSERT_EQ(std::system(("mkfifo " + dir.file("fifo")).c_str()), 0);
    paths.insert(paths.begin(), {"/dev/zero", dir.file("fifo")});
#endif
    // A check that simply opened and read these paths would hang on the first two rather than
    // fail. Status 2 keeps a path that cannot be read apart from a journal that was read and found
    // wrong, which gives 1.
    for (const std::string& path : paths) {
        journals::CheckResult result = journals::check_file(path);
        EXPECT_EQ(result.status, 2) << path;
        EXPECT_NE(problems(result).find("cannot read"), std::string::npos) << problems(result);
    }
}

// Journal bytes never reach the terminal raw: an escape sequence in a record is quoted.
TEST(JournalCheck, MessagesQuoteTheJournalsBytes) {
    // On a terminal, ESC [2K erases the current line and the carriage return goes back to its
    // start, so printing these bytes raw would let a record overwrite the message about it. The
    // changed name also makes the record an unknown one, which is why a message quoting it exists
    // at all.
    journals::CheckResult result =
        journals::check_text(replaced(valid, "projet;", "\x1b[2K\rimported;"));
    EXPECT_EQ(result.status, 1);
    const std::string text = problems(result);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // Both control bytes come out as \x and two hexadecimal digits, 0x1b and 0x0d, while the
    // printable bytes between and after them stay as they are.
    EXPECT_NE(text.find("\\x1b[2K\\x0dimported"), std::string::npos) << text;
}

// One damaged journal with the first problem it must give: line is counted from 1 over the damaged
// text, not the valid one, and says is a part of the message, not the whole of it.
struct Corruption {
    const char* name;
    std::string text;
    long long line;
    const char* says;
};

TEST(JournalCheck, RejectsCorruptedJournalsAtTheirLine) {
    const std::vector<Corruption> corruptions = {
        {"torn last line", valid.substr(0, valid.size() - 5), activetask_line, "torn"},
        {"field missing", replaced(valid, ";1500.000000;3000.500000\n", ";1500.000000\n"),
         first_cycle2_line + 1, "upload record has 6 fields"},
        {"field missing in a GPU record",
         replaced(valid, "GPU;NVIDIA;0;GeForce;-1;20;1500", "GPU;NVIDIA;0;GeForce;20;1500"), 8,
         "GPU record"},
        {"non-numeric time", replaced(valid, "1700000060;conso", "17000x0060;conso"),
         first_cycle2_line + 3, "time is not a whole number"},
        {"non-numeric field", replaced(valid, ";59|50;", ";59|5O;"), first_cycle2_line + 4,
         "cpu_times"},
        {"text after the Activetask lines", valid + "1700000060;Dl_app;Alpha;a|A;1.000000;\n",
         activetask_line + 1, "text after the Activetask lines"},
        {"header in the middle without a restart",
         replaced(valid, "12:01:01 (42): cycle2\n", "Longueur_wu;120\n12:01:01 (42): cycle2\n"),
         first_cycle2_line, "outside a header"},
        {"header cut short",
         replaced(valid, "12:01:01 (42): cycle2\n",
                  "12:05:00 (77): method 3;2400\n12:01:01 (42): cycle2\n"),
         first_cycle2_line + 1, "header is incomplete"},
        {"no header", cycle1 + cycle2, 1, "does not begin with its header"},
        {"empty journal", "", 1, "empty journal"},
        {"cycle skipped", replaced(valid, "cycle2\n", "cycle3\n"), first_cycle2_line,
         "follows cycle 1"},
        {"host record away from its cycle",
         replaced(valid, "projet;http://alpha.example/;Alpha\n",
                  "projet;http://alpha.example/;Alpha\nhostid;1\n"),
         first_cycle2_line, "hostid record is not right after a cycle record"},
        {"delai without its resources",
         replaced(valid, "1700000000;resources;wu_a_0;" + d + ";1 CPUs\n", ""), 11,
         "not followed by its resources"},
        {"host id changing within the journal",
         valid + "12:05:00 (77): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n"
                 "12:05:01 (77): cycle2\nhostid;2\np_model;cpu;5;4\n",
         activetask_line + 5, "differs from the journal's host id 1"},
        {"line longer than the task can write",
         replaced(valid, ";1 CPUs\n", ";" + std::string(100'000, 'x') + "\n"), 11,
         "longer than any the task writes"},
        {"number beyond the range of a double",
         replaced(valid, ";3000.500000;3100.250000;\n", ";3000.500000;1e+999;\n"),
         first_cycle2_line + 6, "final_elapsed"},
        {"six-decimal number beyond the range of a double",
         replaced(valid, ";1500.000000;", ";" + std::string(400, '9') + ".000000;"),
         first_cycle2_line + 1, "output_bytes"},
        {"records of one cycle with two times",
         replaced(valid, "1700000060;occupation", "1700000061;occupation"), first_cycle2_line + 5,
         "carries the time 1700000061"},
        {"unknown record", replaced(valid, "projet;", "projects;"), 13, "unknown record"},
        {"message text outside the host block",
         replaced(valid, "projet;http://alpha.example/;Alpha\n",
                  "projet;http://alpha.example/;Alpha\nNo ATI library found.\n"),
         first_cycle2_line, "GPU message record is not in the host block"},
        {"unknown text outside the host block",
         replaced(valid, "projet;http://alpha.example/;Alpha\n",
                  "projet;http://alpha.example/;Alpha\nGPU probe ended early\n"),
         first_cycle2_line, "unknown record"},
        {"wait for the cache after a cycle",
         replaced(valid, "12:01:01 (42): cycle2\n",
                  "12:01:00 (42): attente cache;sondrel_wu_r0;64\n12:01:01 (42): cycle2\n"),
         first_cycle2_line, "attente cache record is not right after a header"},
        {"cycle record after the end of the task",
         replaced(valid, "Activetask", "12:09:00 (42): cycle3\nActivetask"), activetask_line,
         "after the end-of-task records"},
    };
    for (const Corruption& c : corruptions) {
        SCOPED_TRACE(c.name);
        journals::CheckResult result = journals::check_text(c.text);
        EXPECT_EQ(result.status, 1);
        // Stops this test before problems[0] is read from an empty vector. Only the first problem
        // is compared; later ones may exist and are not looked at.
        ASSERT_FALSE(result.problems.empty());
        EXPECT_EQ(result.problems[0].line, c.line) << problems(result);
        EXPECT_NE(result.problems[0].what.find(c.says), std::string::npos) << problems(result);
    }
}

TEST(JournalCheck, LongListsAndLargeFilesStreamThrough) {
    // A reading list of nearly the longest line the task can write, in a file of many cycles.
    const std::string big_header =
        "12:00:00 (42): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;20000\n";
    std::string readings;
    // 11,000 readings of 8 bytes make a list of 88,000 bytes, which must pass, while the
    // 100,000-byte text in the corruption table is refused as too long.
    for (int i = 0; i < 11'000; ++i) readings += ";1048575";
    std::string text = big_header + cycle1 + "12:01:01 (42): cycle2\n" +
                       "1700000060;conso|wu_a;" + d + readings + "\n1700000060;run;wu_a_0;" + d +
                       ";3;1 CPUs;\n";
    // Adds cycles 3 to 19999, which is 19,997 lines. With 3 header lines, the 10 of cycle1 and the
    // cycle2, conso and run lines, that gives the 20,013 expected below; a change to cycle1
    // changes that number too.
    for (int c = 3; c < 20000; ++c) text += "12:01:01 (42): cycle" + std::to_string(c) + "\n";
    TempDir dir;
    write_file(dir.file("out"), text);
    uint64_t observed = 0;
    // The callback gets the file in pieces whose sizes are added up, so the total shows whether
    // all bytes were handed on, however the reading is cut.
    journals::CheckResult result = journals::check_file(
        dir.file("out"), nullptr, 50, [&](const char*, size_t size) { observed += size; });
    EXPECT_EQ(result.status, 0) << problems(result);
    EXPECT_EQ(result.bytes, text.size());
    EXPECT_EQ(result.lines, 20013);
    EXPECT_EQ(observed, text.size());
}

}  // namespace
