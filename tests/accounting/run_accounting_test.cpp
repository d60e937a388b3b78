/*
 * Checks how one executing cycle of a task is accounted: the run count grows, and when a reading
 * is due the slot size, working set and CPU times are added to text lists. Each test describes a
 * client data directory with FixtureWorld, writes it to disk, enters the world's own slot
 * directory and calls account_executing_task at chosen times. The interval between readings is
 * fixed at the first cycle and kept in collection, so tests that try several cases start each with
 * a fresh CollectionState.
 */
#include "accounting/run_accounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounting/correction.h"
#include "frame/clock.h"
#include "frame/state.h"
#include "host/host.h"
#ifndef _WIN32
#include "support/directory_chain.h"
#endif
#include "support/fixture_world.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

const char* const alpha_url = "http://alpha.example/";
// The last field is empty, so the text ends with a semicolon. A list entry is this text followed
// by ";value" for each reading, and a Run key is the task name, a semicolon and this text.
const char* const task_description = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
const int64_t start_time = 1700000000;

// Elements of a reading list after the description.
std::vector<std::string> readings(const TextTable& table, const std::string& name) {
    // Cuts the description off by its length, then splits the rest: ";59|30;61|30" gives "59|30"
    // and "61|30". A task without an entry gives an empty list, so a caller that must tell a
    // missing entry from an empty one has to look in the table itself.
    std::vector<std::string> elements;
    auto found = table.find(name);
    if (found == table.end()) return elements;
    std::string rest = found->second.substr(std::string(task_description).size());
    size_t start = 0;
    while (start < rest.size()) {
        EXPECT_EQ(rest[start], ';');
        size_t end = rest.find(';', start + 1);
        if (end == std::string::npos) end = rest.size();
        elements.push_back(rest.substr(start + 1, end - start - 1));
        start = end;
    }
    return elements;
}

class RunAccountingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_process_state();
        host.model = "Fixture CPU";
        world.add_project(alpha_url, "Alpha");
        world.add_app(alpha_url, "astro", "Astro Search");
        world.add_app_version(alpha_url, "astro", 714, "x86_64-pc-linux-gnu");
        world.add_workunit(alpha_url, "wu_1", "astro");
        WorldResult& task =
            world.add_result(alpha_url, "task_1", "wu_1", 714).executing(3, "1 CPUs");
        // Elapsed and remaining time add up to 39600 s, and a thousandth of that is the 39.6 s
        // interval the tests expect. Cycles 60 s apart therefore each take a reading.
        task.elapsed_time = 3600;
        task.estimated_cpu_time_remaining = 36000;
        // 1024 and 512 bytes make 1.5 KiB, with one file in a subdirectory so that the measure has
        // to descend.
        task.slot_files = {{"stdout.txt", 1024}, {"sub/state.bin", 512}};
        now = start_time;
    }

    // One executing cycle of task_1 at time `at`.
    void account_at(int64_t at) {
        // The RESULT is filled from the world at each call, so a change a test makes to task_1
        // between two calls is seen by the next cycle.
        now = at;
        RESULT result;
        world.fill_result(*world.result("task_1"), result);
        account_executing_task(result, "task_1", task_description,
                               slots_directory() + std::to_string(result.slot));
    }

    TempDir temp;
    FixtureWorld world{temp.file("boinc")};
};

TEST_F(RunAccountingTest, FirstExecutingCycleSetsIntervalAndTakesTheFirstReading) {
    world.result("task_1")->working_set_size_smoothed = 1048575.9;
    world.result("task_1")->current_cpu_time = 59.99;
    world.result("task_1")->checkpoint_cpu_time = 30.5;
    world.write_files();
    // Entering the world's own slot is what ties slots_directory() to this world; the test sets no
    // other path.
    ScopedCwd cwd(world.own_slot_dir());

    account_at(start_time);

    const std::string key = std::string("task_1;") + task_description;
    EXPECT_DOUBLE_EQ(collection.Run.at(key), 1.0);
    EXPECT_DOUBLE_EQ(collection.Ecart_releve.at("task_1"), 39.6);
    EXPECT_DOUBLE_EQ(collection.Prochain_releve.at("task_1"), start_time + 39.6);
    EXPECT_EQ(collection.Occupation.at("task_1"), std::string(task_description) + ";1.5");
    EXPECT_EQ(collection.Conso.at("task_1"), std::string(task_description) + ";1048575");
    EXPECT_EQ(collection.Check.at("task_1"), std::string(task_description) + ";59|30");
}

TEST_F(RunAccountingTest, ReadingIntervalsFollowTheTaskEstimate) {
    struct Case {
        const char* what;
        double elapsed, remaining;
        int cycles;
        std::vector<int> reading_cycles;  // cycles (from 0) that take a reading
    };
    // With 600 s and a reading at cycle 11 (660 s), the next is due after 1260 s. Cycle 21 falls
    // exactly on 1260 and is passed over, so cycle 22 takes it. Without an estimate the interval
    // is 0, and any later time exceeds it.
    const std::vector<Case> cases = {
        {"39.6 s: every 60 s cycle", 3600, 36000, 4, {0, 1, 2, 3}},
        // now + 600 must be strictly exceeded: the 11th cycle after a reading is the next one.
        {"600 s: eleven cycles apart", 0, 600000, 23, {0, 11, 22}},
        {"no estimate: every cycle", 0, 0, 3, {0, 1, 2}},
    };
    world.write_files();
    ScopedCwd cwd(world.own_slot_dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The interval is stored per task and not computed again, so without this the second case
        // would go on with the 39.6 s of the first.
        collection = CollectionState{};
        world.result("task_1")->elapsed_time = c.elapsed;
        world.result("task_1")->estimated_cpu_time_remaining = c.remaining;
        std::vector<int> taken;
        size_t count = 0;
        for (int cycle = 0; cycle < c.cycles; ++cycle) {
            account_at(start_time + 60 * cycle);
            size_t now_count = readings(collection.Conso, "task_1").size();
            // A reading shows only as growth of the list, so the size is compared with that of the
            // cycle before.
            if (now_count != count) taken.push_back(cycle);
            count = now_count;
        }
        EXPECT_EQ(taken, c.reading_cycles);
        EXPECT_EQ(readings(collection.Occupation, "task_1").size(), c.reading_cycles.size());
        EXPECT_EQ(readings(collection.Check, "task_1").size(), c.reading_cycles.size());
    }
}

// The new estimate of 1000000 s would give 1000 s, yet 39.6 stays. The late reading at +100 puts
// the next at +139.6, so +139 is too early. Had the schedule counted from the due time, the next
// would have been at +79.2 and the last call would have taken a third reading.
TEST_F(RunAccountingTest, IntervalIsNeverRecomputedAndScheduleCountsFromTheReading) {
    world.write_files();
    ScopedCwd cwd(world.own_slot_dir());
    account_at(start_time);
    world.result("task_1")->elapsed_time = 0;
    world.result("task_1")->estimated_cpu_time_remaining = 1000000;
    account_at(start_time + 100);  // late: the reading is due since start_time + 39.6
    EXPECT_DOUBLE_EQ(collection.Ecart_releve.at("task_1"), 39.6);
    EXPECT_DOUBLE_EQ(collection.Prochain_releve.at("task_1"), start_time + 100 + 39.6);
    account_at(start_time + 139);  // not yet due
    EXPECT_EQ(readings(collection.Conso, "task_1").size(), 2u);
}

// Ten cycles at 0.5 give 5.0: the run count grows by the factor each cycle.
TEST_F(RunAccountingTest, RunAddsTheCorrectionFactorOfEachCycle) {
    world.write_files();
    ScopedCwd cwd(world.own_slot_dir());
    correction_factor = 0.5;
    for (int cycle = 0; cycle < 10; ++cycle) account_at(start_time + 60 * cycle);
    EXPECT_DOUBLE_EQ(collection.Run.at(std::string("task_1;") + task_description), 5.0);
}

TEST_F(RunAccountingTest, SlotSizeIsInKibibytesInGeneralFormat) {
    struct Case {
        std::vector<WorldFile> files;
        const char* size_text;
    };
    // 10240000 bytes are 10000 KiB. 1073741824 bytes are 1048576 KiB, which six significant digits
    // turn into 1.04858e+06, so large sizes lose their last digits in the list.
    const std::vector<Case> cases = {
        {{{"a", 1024}, {"deep/er/b", 512}}, "1.5"},
        {{{"big.dat", 10240000}}, "10000"},
        {{{"huge.dat", 1073741824}}, "1.04858e+06"},
        {{}, "0"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].size_text);
        collection = CollectionState{};
        WorldResult& task = *world.result("task_1");
        // A slot of its own for each case keeps files written for an earlier case out of the
        // measure.
        task.slot = 10 + static_cast<int>(i);
        task.slot_files = cases[i].files;
        world.write_files();
        ScopedCwd cwd(world.own_slot_dir());
        account_at(start_time);
        EXPECT_EQ(readings(collection.Occupation, "task_1"),
                  std::vector<std::string>{cases[i].size_text});
    }
}

// The reading is still added, with "0" as its value, so a slot without files does not leave a gap
// in the list.
TEST_F(RunAccountingTest, MissingSlotDirectoryMeasuresZero) {
    world.result("task_1")->slot = 42;
    world.result("task_1")->slot_files.clear();
    world.write_files();
    ScopedCwd cwd(world.own_slot_dir());
    account_at(start_time);
    EXPECT_EQ(readings(collection.Occupation, "task_1"), std::vector<std::string>{"0"});
}

// The deep chain is made with POSIX calls (tests/support/directory_chain.cpp).
#ifndef _WIN32
// Another application may nest directories in its slot deeper than any measure goes: the slot
// then reads as one that cannot be read, and the rest of the reading is taken.
TEST_F(RunAccountingTest, ASlotTooDeepToMeasureWholeReadsZero) {
    TempDir scratch(tree_scratch_dir());
    // Hides the fixture's world, so the calls below work on the one in the scratch directory.
    FixtureWorld world{scratch.file("boinc")};
    world.add_project(alpha_url, "Alpha");
    world.add_app(alpha_url, "astro", "Astro Search");
    world.add_app_version(alpha_url, "astro", 714, "x86_64-pc-linux-gnu");
    world.add_workunit(alpha_url, "wu_1", "astro");
    WorldResult& task = world.add_result(alpha_url, "task_1", "wu_1", 714).executing(3, "1 CPUs");
    task.working_set_size_smoothed = 4096;
    task.slot_files = {{"stdout.txt", 1024}};
    world.write_files();
    // Made after write_files and beside stdout.txt in the same slot. That file alone would read
    // "1", so the "0" expected below means that a partial size is not reported.
    DirectoryChain chain(world.slot_dir(3) + "/sub", 10000, 1 << 20);
    ASSERT_TRUE(chain.ok());
    ScopedCwd cwd(world.own_slot_dir());
    RESULT result;
    world.fill_result(*world.result("task_1"), result);
    account_executing_task(result, "task_1", task_description, slots_directory() + "3");
    EXPECT_EQ(readings(collection.Occupation, "task_1"), std::vector<std::string>{"0"});
    EXPECT_EQ(readings(collection.Conso, "task_1"), std::vector<std::string>{"4096"});
}
#endif

// The three calls are 60 s apart, so each is due. Check has no entry after the first, one element
// after the second and two after the third: the model matters only when the list is begun.
TEST_F(RunAccountingTest, EmptyModelBeginsNoCheckListButExtendsAnExistingOne) {
    world.write_files();
    ScopedCwd cwd(world.own_slot_dir());
    host.model.clear();
    account_at(start_time);
    EXPECT_EQ(readings(collection.Occupation, "task_1").size(), 1u);
    EXPECT_EQ(readings(collection.Conso, "task_1").size(), 1u);
    EXPECT_FALSE(collection.Check.count("task_1"));

    host.model = "Fixture CPU";
    account_at(start_time + 60);
    EXPECT_EQ(readings(collection.Check, "task_1").size(), 1u);

    host.model.clear();
    account_at(start_time + 120);
    EXPECT_EQ(readings(collection.Check, "task_1").size(), 2u);
}

TEST_F(RunAccountingTest, HugeFiguresAreTruncatedWithoutOverflow) {
    world.write_files();
    ScopedCwd cwd(world.own_slot_dir());
    world.result("task_1")->working_set_size_smoothed = 6442450944.7;  // 6 GiB, beyond 32 bits
    // One past the largest signed 32-bit value, 2147483647, before the fraction is cut.
    world.result("task_1")->current_cpu_time = 2147483648.5;
    account_at(start_time);
    EXPECT_EQ(readings(collection.Conso, "task_1"), std::vector<std::string>{"6442450944"});
    EXPECT_EQ(readings(collection.Check, "task_1"), std::vector<std::string>{"2147483648|0"});
}

// The slot path used to live in a 512-byte buffer; a deep data directory must still work.
TEST_F(RunAccountingTest, SlotOfALongDataDirectoryIsMeasured) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows makes no directory past MAX_PATH the current one, as a task's slot is";
#endif
    // Each round adds 121 characters until the path has at least 700; the names stay short enough
    // for one path component.
    std::string deep = temp.path();
    while (deep.size() < 700) deep += "/" + std::string(120, 'd');
    FixtureWorld deep_world(deep + "/boinc");
    deep_world.add_project(alpha_url, "Alpha");
    deep_world.add_workunit(alpha_url, "wu_1", "astro");
    deep_world.add_result(alpha_url, "task_1", "wu_1", 714).executing(7).slot_files = {{"x", 3072}};
    deep_world.write_files();
    // Makes sure the path is long enough for the test to mean something.
    ASSERT_GT(deep_world.slot_dir(7).size(), 512u);
    ScopedCwd cwd(deep_world.own_slot_dir());

    RESULT result;
    deep_world.fill_result(*deep_world.result("task_1"), result);
    // The description is passed in ready-made, so this world needs no app or version. The one file
    // of 3072 bytes reads "3".
    account_executing_task(result, "task_1", task_description, slots_directory() + "7");
    EXPECT_EQ(readings(collection.Occupation, "task_1"), std::vector<std::string>{"3"});
}

}  // namespace
