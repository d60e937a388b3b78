// Start-up's restoration of a task from its checkpoint, its cache's mark and its journal:
// whichever file is behind, missing or unreadable, the task goes on from the cycle its tables
// describe, and the journal is kept unless the task is new.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "frame/journal.h"
#include "frame/startup.h"
#include "frame/state.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

// A file that exists and cannot be read, whoever runs the test: a link to itself (a directory on
// Windows).
const std::string unreadable = "<unreadable>";

struct RestoreCase {
    const char* name;
    std::optional<std::string> checkpoint;
    std::optional<std::string> cache;  // "{task}" stands for the task's own name
    std::string journal_before;
    int counter;
    int64_t cycle_start;
    std::string journal_after;
    const char* message;  // expected on standard error, or null for none
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class Restore : public ::testing::TestWithParam<RestoreCase> {
  protected:
    void SetUp() override {
        reset_process_state();
        task_files.output_path = dir.file("out");
        task_files.checkpoint_path = dir.file("checkpoint");
        task_files.cache_path = dir.file("cache");
        task_files.task = task_files.output_path;
    }

    void place(const std::string& path, const std::optional<std::string>& content) {
        if (!content) return;
        if (*content == unreadable) {
#ifdef _WIN32
            std::filesystem::create_directory(path);  // opening it is refused
#else
            std::filesystem::create_symlink(path, path);
#endif
            return;
        }
        std::string text = *content;
        for (size_t at; (at = text.find("{task}")) != std::string::npos;)
            text.replace(at, 6, task_files.task);
        write_file(path, text);
    }

    TempDir dir;
    ScopedCwd cwd{dir.path()};  // the task's slot
};

TEST_P(Restore, GoesOnFromTheCycleTheTablesDescribe) {
    const RestoreCase& c = GetParam();
    place(task_files.checkpoint_path, c.checkpoint);
    place(task_files.cache_path, c.cache);
    write_file(task_files.output_path, c.journal_before);

    testing::internal::CaptureStderr();
    int open_errno = 0;
    ASSERT_EQ(restore_task(open_errno), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    journal.printf("next\n");
    journal.flush();

    EXPECT_EQ(progress.cycle_counter, c.counter);
    EXPECT_EQ(progress.cycle_start, c.cycle_start);
    EXPECT_EQ(read_file(task_files.output_path), c.journal_after);
    if (c.message)
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    else
        EXPECT_EQ(errors, "");
}

const std::string tables = "Delai\tr1\tv\nLast_new_wu\t5\n";

// A mark's journal line naming a journal of `length` bytes that starts with `start`.
std::string journal_line(int64_t length, const std::string& start) {
    char line[64];
    std::snprintf(line, sizeof line, "Task_journal\t%lld\t%016llx\n",
                  static_cast<long long>(length),
                  static_cast<unsigned long long>(journal_head_digest(start, length)));
    return line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restore,
    ::testing::Values(
        RestoreCase{"NewTask", std::nullopt, std::nullopt, "another task's\n", 0, 0, "next\n",
                    nullptr},
        RestoreCase{"CacheOfTodaysFormat", "4\n400\n1\n", tables, "old\n", 4, 400, "old\nnext\n",
                    nullptr},
        // Killed between the cache and the checkpoint: the cache is a cycle ahead.
        RestoreCase{"CacheMarkAheadOfTheCheckpoint", "3\n300\n1\n",
                    tables + "Task\t4\t400\t{task}\n", "old\n", 4, 400, "old\nnext\n", nullptr},
        RestoreCase{"CacheMarkBeforeTheFirstCheckpoint", std::nullopt,
                    tables + "Task\t1\t100\t{task}\n", "old\n", 1, 100, "old\nnext\n", nullptr},
        // The cache is read as written: a 0x1A byte or a CR in a value ends nothing.
        RestoreCase{"CacheWithControlBytes", "3\n300\n1\n",
                    "Delai\tr1\ta\x1a"
                    "b\r\nDelai\tr2\tc\r\nLast_new_wu\t5\nTask\t4\t400\t{task}\n",
                    "old\n", 4, 400, "old\nnext\n", nullptr},
        // Start-up asks the client whether that task is still to be run (none answers here).
        RestoreCase{"AnotherTasksMark", "3\n300\n1\n", tables + "Task\t9\t900\t/other/out\n",
                    "old\n", 3, 300, "old\nnext\n", " can't connect to localhost"},
        RestoreCase{"NewTaskBesideAnotherTasksMark", std::nullopt,
                    tables + "Task\t9\t900\t/other/out\n", "old\n", 0, 0, "next\n",
                    " can't connect to localhost"},
        // A checkpoint held by another program: the journal is kept, and the mark still tells.
        RestoreCase{"CheckpointUnreadableWithMark", unreadable, tables + "Task\t4\t400\t{task}\n",
                    "old\n", 4, 400, "old\nnext\n", " Erreur lecture checkpoint ("},
        RestoreCase{"CheckpointUnreadableWithoutMark", unreadable, std::nullopt, "old\n", 0, 0,
                    "old\nnext\n", " Erreur lecture checkpoint ("},
        RestoreCase{"TornLastRecord", "2\n200\n1\n", std::nullopt, "a\nb;1\n04:16:0", 2, 200,
                    "a\nb;1\nnext\n", nullptr},
        // Killed during the end of the task: its block goes, to be written once more.
        RestoreCase{"InterruptedEndOfTask", "5\n500\n1\n",
                    tables + "Task\t5\t500\t{task}\nTask_ending\t6\nTask_end_line\tEND\n",
                    "a\nb;1\nEND\nEN", 5, 500, "a\nb;1\nnext\n", nullptr},
        RestoreCase{"InterruptedEndOfTaskBeforeItsBlock", "5\n500\n1\n",
                    tables + "Task\t5\t500\t{task}\nTask_ending\t6\nTask_end_line\tEND\n",
                    "a\nb;1\n", 5, 500, "a\nb;1\nnext\n", nullptr},
        // The mark says how long its task's journal had grown: a journal that long or longer is
        // that task's; a shorter one (or none) was started afresh under the same path.
        RestoreCase{"OwnMarkWithItsJournal", "3\n300\n1\n",
                    tables + "Task\t4\t400\t{task}\nTask_journal\t4\n", "old\n", 4, 400,
                    "old\nnext\n", nullptr},
        RestoreCase{"FinishedTasksMarkBesideAFreshJournal", std::nullopt,
                    tables + "Task\t3\t300\t{task}\nTask_journal\t40\nTask_ending\t40\n"
                             "Task_end_line\tEND\n",
                    "header\n", 0, 0, "next\n", nullptr},
        RestoreCase{"RunningTasksMarkBesideAShorterJournal", std::nullopt,
                    tables + "Task\t2\t200\t{task}\nTask_journal\t40\n", "header\n", 0, 0, "next\n",
                    nullptr},
        // A mark names its journal by its start as well: the same start, grown since, is that
        // task's; another file put in its place, whatever its length, is not, and is neither
        // cut back nor given the end block. A mark without the digest goes by the length.
        RestoreCase{"OwnMarkWithItsGrownJournal", "3\n300\n1\n",
                    tables + "Task\t4\t400\t{task}\n" + journal_line(4, "old\n"), "old\nmore\n", 4,
                    400, "old\nmore\nnext\n", nullptr},
        RestoreCase{"OwnMarkBesideAnotherJournalOfItsLength", "3\n300\n1\n",
                    tables + "Task\t4\t400\t{task}\n" + journal_line(4, "old\n"), "new\n", 3, 300,
                    "new\nnext\n", nullptr},
        RestoreCase{"OldMarkLineGoesByTheLengthAlone", "3\n300\n1\n",
                    tables + "Task\t4\t400\t{task}\nTask_journal\t4\n", "new\nlonger\n", 4, 400,
                    "new\nlonger\nnext\n", nullptr},
        RestoreCase{"InterruptedEndOfTaskNamingItsJournal", "5\n500\n1\n",
                    tables + "Task\t5\t500\t{task}\n" + journal_line(6, "a\nb;1\n") +
                        "Task_ending\t6\nTask_end_line\tEND\n",
                    "a\nb;1\nEND\nEN", 5, 500, "a\nb;1\nnext\n", nullptr},
        RestoreCase{"InterruptedEndOfTaskBesideALongerStrangeFile", "5\n500\n1\n",
                    tables + "Task\t5\t500\t{task}\n" + journal_line(6, "a\nb;1\n") +
                        "Task_ending\t6\nTask_end_line\tEND\n",
                    "x\ny;1\nEND\nother\n", 5, 500, "x\ny;1\nEND\nother\nnext\n", nullptr},
        RestoreCase{"FinishedTasksMarkBesideALongerStrangeFile", std::nullopt,
                    tables + "Task\t3\t300\t{task}\n" + journal_line(40, std::string(40, 'a')) +
                        "Task_ending\t40\nTask_end_line\tEND\n",
                    std::string(50, 'b') + "\n", 0, 0, "next\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Without its journal a mark describes nothing this task wrote.
TEST_F(Restore, OwnMarkWithoutItsJournalIsANewTask) {
    write_file(task_files.cache_path,
               tables + "Task\t3\t300\t" + task_files.task + "\nTask_ending\t0\n");
    int open_errno = 0;
    ASSERT_EQ(restore_task(open_errno), 0);
    EXPECT_EQ(progress.cycle_counter, 0);
    EXPECT_FALSE(found_mark.ending);
    EXPECT_EQ(collection.Delai.at("r1"), "v");
}

TEST_F(Restore, OwnMarkIsKeptForTheDriverAndAnotherOneIsNot) {
    write_file(task_files.output_path, "old\n");
    write_file(task_files.cache_path, tables + "Task\t4\t400\t" + task_files.task +
                                          "\nTask_active\tcpu;A;a|A;x86;;1 CPUs\n");
    int open_errno = 0;
    ASSERT_EQ(restore_task(open_errno), 0);
    EXPECT_EQ(found_mark.active_tasks, std::vector<std::string>{"cpu;A;a|A;x86;;1 CPUs"});
    EXPECT_EQ(collection.Delai.at("r1"), "v");

    reset_process_state();
    task_files =
        TaskFiles{dir.file("out"), dir.file("checkpoint"), dir.file("cache"), "/another/task/out"};
    ASSERT_EQ(restore_task(open_errno), 0);
    EXPECT_TRUE(found_mark.task.empty());
    EXPECT_TRUE(found_mark.active_tasks.empty());
    EXPECT_EQ(collection.Delai.at("r1"), "v");
}

// A cache that exists and could not be read keeps what earlier tasks gathered: no checkpoint
// of this process run replaces it.
TEST_F(Restore, CacheThatCannotBeReadIsNeverReplaced) {
#ifdef _WIN32
    std::filesystem::create_directory(task_files.cache_path);
    const int reason = EISDIR;
#else
    std::filesystem::create_symlink(task_files.cache_path, task_files.cache_path);
    const int reason = ELOOP;
#endif
    testing::internal::CaptureStderr();
    int open_errno = 0;
    ASSERT_EQ(restore_task(open_errno), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(" Erreur lecture cache ("), std::string::npos) << errors;
    EXPECT_EQ(task_files.cache_unreadable, reason);

    ScopedCwd cwd(dir.path());
    progress.cycle_counter = 1;
    EXPECT_EQ(write_checkpoint(), 1);
    EXPECT_EQ(write_checkpoint(), 1);
    EXPECT_TRUE(std::filesystem::is_symlink(task_files.cache_path) ||
                std::filesystem::is_directory(task_files.cache_path));
    // The checkpoint stays at the cycle the cache describes: none.
    EXPECT_EQ(read_file(task_files.checkpoint_path), "0\n0\n0\n");
}

TEST(TaskName, TheResultNameElseTheOutputFilesFullPath) {
    EXPECT_EQ(task_name_for("wu_12_0", "../../projects/p/out_0"), "wu_12_0");
    EXPECT_EQ(task_name_for("", "/slots/3/out"), "/slots/3/out");
    TempDir dir;
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(task_name_for("", "out"), std::filesystem::current_path().string() + "/out");
}

}  // namespace
