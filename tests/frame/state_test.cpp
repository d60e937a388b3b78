/*
 * Checks how the collected tables, the task mark and the checkpoint become text, reach the disk
 * and are read back. Most tests fill the process-wide `collection`, write it with `cache_text` or
 * `write_cache`, or load text with `load_cache`, and compare the resulting text as a whole, so
 * that a stray or missing entry shows. `collection`, `found_mark`, `progress` and `task_files` are
 * globals shared by the tests, so the `StateTest` fixture resets them and points the cache at a
 * new directory before each of its tests. The failure tests put an obstacle where a file must go
 * and check what is left on disk. `write_checkpoint` writes the cache first and the checkpoint
 * second, and several tests rest on that order.
 */
#include "frame/state.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/process_state.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

// Loads `text` into the (fresh) process-wide collection through a real stream.
void load_text(const std::string& text) {
    FILE* stream = std::tmpfile();
    // A fatal assertion leaves `load_text` alone, not the test that called it, so the caller still
    // runs its own checks after a failure here.
    ASSERT_NE(stream, nullptr);
    // Written by size, not as a C string, so that NUL bytes inside a case reach the loader. The
    // rewind after it is needed: a stream must be repositioned between writing and reading.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::rewind(stream);
    load_cache(stream);
    std::fclose(stream);
}

// One entry in every table, chosen so that a table written under another's key word, out of
// order or in the wrong number format shows up in the text.
CollectionState one_of_each() {
    // The number types differ on purpose: whole values in real-valued tables, such as 42 in
    // `Size_file_result`, must come out as 42.000000, while the integer 3 in `Nb_file_result`
    // stays 3.
    CollectionState s;
    s.Delai["r1"] = "1700000000;1700500000";
    s.Check["r1"] = "desc;12.5";
    s.Conso["r1"] = "desc;2048";
    s.File["/p/in.dat"] = 1234.5;
    s.Upload["r1"] = "desc;99.000000;12";
    s.Download["r1"] = "proj;app;10.000000";
    s.Occupation["r1"] = "desc;4096";
    s.Result["r1"] = "cpu;proj;app|App;x86_64-pc-linux-gnu;mt";
    s.Duree["r1"] = "desc;1;2";
    s.Nb_file_result["r1"] = 3;
    s.Size_file_result["r1_0"] = 42;
    s.Dir["r1"] = "/var/lib/boinc/projects/p";
    s.Dl_app["app"] = "proj;app;100.000000";
    s.Project["http://p/"] = "proj";
    s.Ecart_releve["r1"] = 60;
    s.Prochain_releve["r1"] = 1700000060;
    s.New_wu["proj;app|App"] = 2;
    s.Last_new_wu = 1700000001;
    s.App["app"] = "App";
    s.Platform["app_712"] = "x86_64-pc-linux-gnu";
    s.Active_project = {"proj", "other"};
    s.Run["r1;desc"] = 2.5;
    return s;
}

// The cache text of `one_of_each`, one line per entry in the order the tables are written. It is
// spelled out by hand so that a changed key word, order or number format fails a test. The key
// word of `New_wu` has a space, not an underscore, and `Last_new_wu` has a value but no key. A new
// table needs an entry in both places.
const std::vector<std::string> one_of_each_lines = {
    "Delai\tr1\t1700000000;1700500000\n",
    "Check\tr1\tdesc;12.5\n",
    "Conso\tr1\tdesc;2048\n",
    "File\t/p/in.dat\t1234.500000\n",
    "Upload\tr1\tdesc;99.000000;12\n",
    "Download\tr1\tproj;app;10.000000\n",
    "Occupation\tr1\tdesc;4096\n",
    "Result\tr1\tcpu;proj;app|App;x86_64-pc-linux-gnu;mt\n",
    "Duree\tr1\tdesc;1;2\n",
    "Nb_file_result\tr1\t3\n",
    "Size_file_result\tr1_0\t42.000000\n",
    "Dir\tr1\t/var/lib/boinc/projects/p\n",
    "Dl_app\tapp\tproj;app;100.000000\n",
    "Project\thttp://p/\tproj\n",
    "Ecart_releve\tr1\t60.000000\n",
    "Prochain_releve\tr1\t1700000060.000000\n",
    "New wu\tproj;app|App\t2\n",
    "Last_new_wu\t1700000001\n",
    "App\tapp\tApp\n",
    "Platform\tapp_712\tx86_64-pc-linux-gnu\n",
    "Active_project\tproj\n",
    "Active_project\tother\n",
    "Run\tr1;desc\t2.500000\n",
};

class StateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tables and the mark are globals, so entries of an earlier test in the same process
        // would otherwise appear in this one's text. The path is set after the reset so that the
        // reset cannot undo it.
        reset_process_state();
        task_files.cache_path = dir.file("cache");
    }
    TempDir dir;
};

TEST_F(StateTest, CacheTextHasEverySectionInOrderWithItsLineFormat) {
    EXPECT_EQ(cache_text(one_of_each()), join_lines(one_of_each_lines));
}

TEST_F(StateTest, EmptyStateWritesOnlyLastNewWu) {
    // `Last_new_wu` is a single number, not a table, so its line is written even when it is 0;
    // empty tables leave no line at all.
    EXPECT_EQ(cache_text(CollectionState{}), "Last_new_wu\t0\n");
}

TEST_F(StateTest, CacheTextOrdersEntriesByKeyBytes) {
    CollectionState s;
    s.Delai["b"] = "2";
    // Byte order puts capitals first: B is 0x42, a is 0x61 and b is 0x62, so the entry added
    // second is written first.
    s.Delai["B"] = "1";
    s.Delai["a"] = "3";
    s.Active_project = {"z", "a", "z"};  // the list keeps its order and its duplicates
    EXPECT_EQ(cache_text(s),
              "Delai\tB\t1\nDelai\ta\t3\nDelai\tb\t2\nLast_new_wu\t0\n"
              "Active_project\tz\nActive_project\ta\nActive_project\tz\n");
}

// The cache's numbers carry the digits C's printf gives them, whatever the value: rounding at
// the sixth decimal, huge and tiny magnitudes, negative zero and values that are not finite.
TEST_F(StateTest, CacheNumbersAreThoseOfPrintf) {
    const double reals[] = {0.0,
                            -0.0,
                            0.5,
                            1e-7,
                            5e-7,
                            2.5e-6,
                            0.0000005001,
                            1234567.0000005,
                            0.1 + 0.2,
                            1e22,
                            1e300,
                            -1e-300,
                            9007199254740993.0,
                            1.0 / 3,
                            -2.0000005,
                            HUGE_VAL,
                            -HUGE_VAL,
                            std::nan("")};
    for (double value : reals) {
        CollectionState s;
        s.Size_file_result["k"] = value;
        s.Run["k;d"] = value;
        // Large enough for the longest value here: 1e300 takes 301 digits, a point and six
        // decimals, 308 characters before the closing NUL.
        char real[512];
        char run[512];
        std::snprintf(real, sizeof real, "%f", value);
        // The width 3 never pads: a finite number has at least eight characters, as in 0.000000,
        // and inf and nan have three. Both tables therefore show the same digits.
        std::snprintf(run, sizeof run, "%3f", value);
        EXPECT_EQ(cache_text(s), std::string("Size_file_result\tk\t") + real +
                                     "\nLast_new_wu\t0\nRun\tk;d\t" + run + "\n")
            << real;
    }
    for (int count : {0, -1, 2147483647, -2147483647 - 1}) {
        CollectionState s;
        s.Nb_file_result["k"] = count;
        // Widened to 64 bits before the sign changes, because negating the smallest int would
        // overflow; -2147483648 becomes 2147483648, which also shows that `Last_new_wu` is not cut
        // to 32 bits.
        s.Last_new_wu = -int64_t{count};
        EXPECT_EQ(cache_text(s), "Nb_file_result\tk\t" + std::to_string(count) + "\nLast_new_wu\t" +
                                     std::to_string(-int64_t{count}) + "\n");
    }
}

// A text is written as "%s" writes it: up to its first NUL.
TEST_F(StateTest, CacheTextsEndAtTheirFirstNul) {
    CollectionState s;
    // The length 8 counts the letter, the NUL and the six letters of "hidden". Without it the
    // string would be built only up to the NUL and the test would prove nothing.
    s.Delai[std::string("k\0hidden", 8)] = std::string("v\0hidden", 8);
    s.Active_project = {std::string("p\0hidden", 8)};
    EXPECT_EQ(cache_text(s), "Delai\tk\tv\nLast_new_wu\t0\nActive_project\tp\n");
}

TEST_F(StateTest, WriteThenLoadRestoresEveryEntry) {
    collection = one_of_each();
    ASSERT_EQ(write_cache(), 0);
    // No task is set here, so the file holds the tables alone, with no mark lines after them.
    EXPECT_EQ(read_file(task_files.cache_path), join_lines(one_of_each_lines));
    EXPECT_FALSE(
        std::filesystem::exists(task_files.cache_path + "." + std::to_string(platform::process_id()) + ".new"));

    // Loading adds to the tables, so they are emptied first; otherwise the entries still in memory
    // would hide one that the file lost.
    collection = CollectionState{};
    FILE* stream = std::fopen(task_files.cache_path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    load_cache(stream);
    std::fclose(stream);
    EXPECT_EQ(cache_text(collection), join_lines(one_of_each_lines));
    // Compared as values too: the composite keys must come back whole, semicolons and bars
    // included, and the numbers as numbers.
    EXPECT_EQ(collection.Run.at("r1;desc"), 2.5);
    EXPECT_EQ(collection.New_wu.at("proj;app|App"), 2);
    EXPECT_EQ(collection.Last_new_wu, 1700000001);
}

// `input` is the raw text of a cache file. `restored` is the complete text written back from the
// tables, so a line that should have been ignored shows up as an extra entry.
struct LoadCase {
    const char* name;
    std::string input;
    std::string restored;  // cache_text of what was loaded
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's bytes, so it must stay in the namespace of `LoadCase`.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// `StateTest` already derives from `::testing::Test`, so the parameter comes from
// `WithParamInterface`; `TestWithParam` would add a second `Test` base.
class LoadCacheCases : public StateTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadCacheCases, RestoresWhatTheLinesHold) {
    load_text(GetParam().input);
    EXPECT_EQ(cache_text(collection), GetParam().restored);
}

// The cases fix how a line is split: tabs before the key word or the key are skipped, one tab ends
// the key, and the rest is the value, tabs included. So "Delai, tab, tab, value" has the key
// "value" and no value, and is dropped. Key words match by exact case. Bad numbers do not drop an
// entry: 3x gives 3 and junk gives 0. In the last case the length 67 counts the NULs, and literals
// are split after a NUL so that a following digit such as 3 does not join the octal escape.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LoadCacheCases,
    ::testing::Values(
        LoadCase{"EmptyValueIsNotRestored", "Delai\tr1\t\n", "Last_new_wu\t0\n"},
        LoadCase{"EmptyKeyIsNotRestored", "Delai\t\tvalue\n", "Last_new_wu\t0\n"},
        LoadCase{"TabsInValueKept", "Result\tr1\ta\tb\t\tc\n",
                 "Result\tr1\ta\tb\t\tc\nLast_new_wu\t0\n"},
        LoadCase{"LeadingTabOfValueKept", "Delai\tr1\t\tv\n", "Delai\tr1\t\tv\nLast_new_wu\t0\n"},
        LoadCase{"LeadingTabsBeforeKeyWordSkipped", "\t\tDelai\t\tr1\tv\n",
                 "Delai\tr1\tv\nLast_new_wu\t0\n"},
        LoadCase{"KeysOutOfOrderAreSorted",
                 "Delai\tb\t2\nDelai\ta\t1\nDelai\tb\t3\nRun\tz\t1\nRun\ty\t2\n",
                 "Delai\ta\t1\nDelai\tb\t3\nLast_new_wu\t0\nRun\ty\t2.000000\nRun\tz\t1.000000\n"},
        LoadCase{"LaterDuplicateWins", "Delai\tr1\tfirst\nDelai\tr1\tsecond\n",
                 "Delai\tr1\tsecond\nLast_new_wu\t0\n"},
        LoadCase{"JunkAndBlankLinesIgnored",
                 "Nonsense\tk\tv\n\nDelai\nDelai\tonly_key\ndelai\tk\tv\nNew\twu\t3\n"
                 "Active_project\t\nLast_new_wu\nApp\tapp\tApp\n",
                 "Last_new_wu\t0\nApp\tapp\tApp\n"},
        LoadCase{"ActiveProjectDuplicatesKept", "Active_project\tp\nActive_project\tp\n",
                 "Last_new_wu\t0\nActive_project\tp\nActive_project\tp\n"},
        LoadCase{"LastNewWuZero", "Last_new_wu\t0\n", "Last_new_wu\t0\n"},
        LoadCase{"LastNewWuBeyond2038", "Last_new_wu\t4102444800\n", "Last_new_wu\t4102444800\n"},
        LoadCase{"RunValueAndCompositeKey", "Run\tx;y\t2.500000\n",
                 "Last_new_wu\t0\nRun\tx;y\t2.500000\n"},
        LoadCase{"NumbersConvertedLikeAtoiAndAtof",
                 "File\t/f\t1e3\nNb_file_result\tr\t3x\nNew wu\tp;a|A\tjunk\nEcart_releve\tr\tz\n",
                 "File\t/f\t1000.000000\nNb_file_result\tr\t3\nEcart_releve\tr\t0.000000\n"
                 "New wu\tp;a|A\t0\nLast_new_wu\t0\n"},
        LoadCase{"LastLineWithoutLineFeed", "Dir\tr1\t/d", "Dir\tr1\t/d\nLast_new_wu\t0\n"},
        // A line ends at its first NUL; the next line is read whole.
        LoadCase{"NulEndsItsLineOnly",
                 std::string("Delai\tr1\tab\0cd\nDelai\tr2\tv\nRun\tk\t1.5\0" "9\nDe\0lai\tr3\tw\n"
                             "Last_new_wu\t12\0" "3\n", 67),
                 "Delai\tr1\tab\nDelai\tr2\tv\nLast_new_wu\t12\nRun\tk\t1.500000\n"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// Loading merges: a key in the text replaces the old value, and keys it does not mention stay. A
// caller that wants the file's content alone must empty the tables first.
TEST_F(StateTest, LoadAddsToWhatTheTablesHold) {
    collection.Delai["kept"] = "1";
    collection.Delai["r1"] = "old";
    load_text("Delai\tr1\tnew\n");
    EXPECT_EQ(collection.Delai.at("kept"), "1");
    EXPECT_EQ(collection.Delai.at("r1"), "new");
}

TEST_F(StateTest, LongLineIsRestoredWhole) {
    // Cut after 99,999 bytes, the tail of this line would be read as a Delai entry of its own.
    const std::string head = "Check\tr1\t";
    // The head takes 9 bytes, so 99,990 x's bring the line to 99,999 bytes and the next one starts
    // the text that looks like a `Delai` entry. With its 16 bytes and the y's the value is 200,006
    // bytes long, so a reader with a fixed 100,000-byte buffer would need several reads for it.
    const std::string value =
        std::string(99'999 - head.size(), 'x') + "Delai\tinjected\tv" + std::string(100'000, 'y');
    collection.Check["r1"] = value;
    ASSERT_GT(value.size(), 200'000u);
    ASSERT_EQ(write_cache(), 0);

    collection = CollectionState{};
    FILE* stream = std::fopen(task_files.cache_path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    load_cache(stream);
    std::fclose(stream);
    ASSERT_EQ(collection.Check.size(), 1u);
    EXPECT_EQ(collection.Check.at("r1"), value);
    EXPECT_TRUE(collection.Delai.empty());
}

// The cache's temporary file: beside it, under this process's own name.
std::string own_cache_temp() {
    // The tests put their obstacles under this name, so it must match the one `write_cache`
    // builds. If the two drift apart the obstacle is never met, the write succeeds and the
    // expected failure does not come.
    return task_files.cache_path + "." + std::to_string(platform::process_id()) + ".new";
}

// The old cache must survive any failure to write the new one.
class CacheReplacement : public StateTest {
  protected:
    void SetUp() override {
        // The base goes first: it sets the cache path used on the next line and resets the tables,
        // which would wipe the entries filled in below.
        StateTest::SetUp();
        write_file(task_files.cache_path, old);
        collection = one_of_each();
    }
    void expect_old_cache_kept() {
        // The tables differ from the old text, so a cache replaced by mistake cannot pass the
        // comparison that follows.
        EXPECT_EQ(write_cache(), 1);
        EXPECT_EQ(read_file(task_files.cache_path), old);
    }
    const std::string old = "Delai\told\tvalue\nLast_new_wu\t5\n";
};

TEST_F(CacheReplacement, TemporaryFileCannotBeCreated) {
    // A directory cannot be opened for writing, so the write fails at its first step.
    std::filesystem::create_directory(own_cache_temp());
    expect_old_cache_kept();
}

TEST_F(CacheReplacement, DiskFullDuringTheWrite) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The device /dev/full can be opened, but writes to it fail for lack of space, so the failure
    // comes after the temporary file is open.
    std::filesystem::create_symlink("/dev/full", own_cache_temp());
    expect_old_cache_kept();
    // `is_symlink` looks at the link itself; `exists` would follow it to /dev/full and be true
    // even for a dangling name's healthy target. The failed write must remove its temporary name.
    EXPECT_FALSE(std::filesystem::is_symlink(own_cache_temp()));
}

TEST_F(CacheReplacement, DirectoryNotWritable) {
#ifdef _WIN32
    GTEST_SKIP() << "a directory's read-only attribute does not stop files being made in it";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    // Without write permission no entry can be created, renamed or deleted in the directory, yet
    // the old cache stays readable for the check. The mode is restored afterwards so that the
    // directory's content can be deleted again.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    expect_old_cache_kept();
    ::chmod(dir.path().c_str(), 0755);
#endif
}

TEST_F(CacheReplacement, CacheDirectoryMissing) {
    task_files.cache_path = dir.file("missing/cache");
    EXPECT_EQ(write_cache(), 1);
    // The missing parent directory must not be created on the way.
    EXPECT_FALSE(std::filesystem::exists(task_files.cache_path));
}

// A directory where the cache belongs is a failed write: nothing is moved into it.
TEST_F(CacheReplacement, DirectoryInPlaceOfTheCache) {
    // The fixture has put a file at this path, and it must go before a directory can take the
    // name.
    std::filesystem::remove(task_files.cache_path);
    write_file(dir.file("cache/kept"), "x");
    EXPECT_EQ(write_cache(), 1);
    std::vector<std::string> inside;
    for (const auto& entry : std::filesystem::directory_iterator(task_files.cache_path))
        inside.push_back(entry.path().filename().string());
    // A temporary file moved into the directory would be listed as a second entry.
    EXPECT_EQ(inside, std::vector<std::string>{"kept"});
    EXPECT_FALSE(std::filesystem::exists(own_cache_temp()));
}

// Two tasks of one project share the cache: neither writes into the other's temporary file.
TEST_F(CacheReplacement, AnotherProcessTemporaryFileIsLeftAlone) {
    write_file(task_files.cache_path + ".new", "half of another task's cache");
    write_file(task_files.cache_path + ".1.new", "half of another task's cache");
    ASSERT_EQ(write_cache(), 0);
    EXPECT_EQ(read_file(task_files.cache_path), cache_text(one_of_each()));
    EXPECT_EQ(read_file(task_files.cache_path + ".new"), "half of another task's cache");
    EXPECT_EQ(read_file(task_files.cache_path + ".1.new"), "half of another task's cache");
}

// A process killed while writing the cache leaves its temporary file; a live one (another task
// sharing the cache) is still writing its own.
TEST_F(CacheReplacement, TemporaryFilesOfKilledProcessesAreRemoved) {
    const int dead = ended_process_id();
    ASSERT_NE(dead, 0);
    const std::string of_dead = task_files.cache_path + "." + std::to_string(dead) + ".new";
    const std::string of_live = task_files.cache_path + "." + std::to_string(platform::process_id()) + ".new";
    // None of these names holds a number where the process id belongs: one has no id, one has x1,
    // and one is not a cache name at all. The clean-up must leave them, as it cannot tie them to
    // an ended process.
    const std::vector<std::string> others = {task_files.cache_path + ".new",
                                             task_files.cache_path + ".x1.new", dir.file("other")};
    for (const std::string& path : others) write_file(path, "x");
    write_file(of_dead, "half");
    // The test's own process id stands for the live task, since this process is certain to be
    // running during the clean-up.
    write_file(of_live, "half");
    remove_stale_cache_temps();
    EXPECT_FALSE(std::filesystem::exists(of_dead));
    EXPECT_TRUE(std::filesystem::exists(of_live));
    for (const std::string& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(read_file(task_files.cache_path), old);
}

// A cache that exists and could not be read at start-up holds earlier tasks' data: it is
// never replaced in that process run.
TEST_F(CacheReplacement, CacheThatCouldNotBeReadIsNeverReplaced) {
    // The field holds the error number of the failed read. With it set, `write_cache` returns 1
    // although nothing on disk stands in its way.
    task_files.cache_unreadable = EACCES;
    expect_old_cache_kept();
    EXPECT_FALSE(std::filesystem::exists(own_cache_temp()));
}

TEST_F(StateTest, MarkFollowsTheTablesAndOldReadersSkipIt) {
    TaskMark mark;
    mark.task = "/slots/3/out";
    mark.cycle_counter = 7;
    mark.cycle_start = 1700000420;
    mark.active_tasks = {"cpu;Alpha;astro|Astro;x86;;1 CPUs", "cpu;Beta;b|B;x86;mt;4 CPUs"};
    mark.resources = {{"r1;cpu;Alpha;astro|Astro;x86;", "1 CPUs"}};
    mark.ending = true;
    mark.journal_length = 4096;
    mark.end_block = {"1700000420;Dl_app;Alpha;astro|Astro;100.000000;",
                      "Activetask\tcpu;Alpha;astro|Astro;x86;;1 CPUs"};
    // The mark's lines begin with key words that belong to no table, which is why a reader that
    // knows only the tables passes over them. `journal_length` is written on the `Task_ending`
    // line; `journal_size`, left unset here, would have a `Task_journal` line of its own. The
    // second end line contains a tab itself, so the loader must take everything after the key word
    // as one text.
    const std::string text = mark_text(mark);
    EXPECT_EQ(text,
              "Task\t7\t1700000420\t/slots/3/out\n"
              "Task_active\tcpu;Alpha;astro|Astro;x86;;1 CPUs\n"
              "Task_active\tcpu;Beta;b|B;x86;mt;4 CPUs\n"
              "Task_resources\tr1;cpu;Alpha;astro|Astro;x86;\t1 CPUs\n"
              "Task_ending\t4096\n"
              "Task_end_line\t1700000420;Dl_app;Alpha;astro|Astro;100.000000;\n"
              "Task_end_line\tActivetask\tcpu;Alpha;astro|Astro;x86;;1 CPUs\n");
    // A mark that names no task writes nothing.
    EXPECT_EQ(mark_text(TaskMark{}), "");

    // The tables load as before, whatever the mark holds; the mark comes back whole.
    load_text(join_lines(one_of_each_lines) + text);
    EXPECT_EQ(cache_text(collection), join_lines(one_of_each_lines));
    EXPECT_EQ(mark_text(found_mark), text);
}

// The journal line carries the journal's length, then the digest of its start; a line
// without a readable digest (an older cache) keeps the length alone, and is written back so.
TEST_F(StateTest, MarksJournalLineKeepsItsLengthAndDigest) {
    // `written_back` differs from `line` where the digest cannot be read: the bad or empty field
    // is dropped along with its tab, not copied.
    struct Case {
        const char* line;
        int64_t size;
        std::optional<uint64_t> digest;
        const char* written_back;
    };
    const Case cases[] = {
        {"Task_journal\t4096\t0123456789abcdef\n", 4096, 0x0123456789abcdefULL,
         "Task_journal\t4096\t0123456789abcdef\n"},
        {"Task_journal\t40\n", 40, std::nullopt, "Task_journal\t40\n"},
        {"Task_journal\t40\tnot hex\n", 40, std::nullopt, "Task_journal\t40\n"},
        {"Task_journal\t40\t\n", 40, std::nullopt, "Task_journal\t40\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Nothing is reset between the cases, so each load must also clear what the previous mark
        // held: the second case expects no digest right after the first has stored one.
        load_text(join_lines(one_of_each_lines) + "Task\t7\t1700000420\t/slots/3/out\n" + c.line);
        EXPECT_EQ(found_mark.journal_size, c.size);
        EXPECT_EQ(found_mark.journal_digest, c.digest);
        EXPECT_EQ(mark_text(found_mark),
                  std::string("Task\t7\t1700000420\t/slots/3/out\n") + c.written_back);
    }
}

TEST_F(StateTest, CacheWithoutMarkLoadsNoMark) {
    load_text(join_lines(one_of_each_lines));
    EXPECT_EQ(cache_text(collection), join_lines(one_of_each_lines));
    // An empty `task` is how a cache without a mark is recognised after loading.
    EXPECT_TRUE(found_mark.task.empty());
    EXPECT_FALSE(found_mark.ending);
}

class CheckpointTest : public StateTest {
  protected:
    // The checkpoint and its temporary file are opened by bare names, so the process has to work
    // inside the test's directory. As a member of the derived class this is built after `dir` and
    // destroyed before it.
    ScopedCwd cwd{dir.path()};
};

TEST_F(CheckpointTest, WritesTheCacheWithItsMarkThenTheThreeLines) {
    progress = TaskProgress{12, 4102444800, 1700000000};
    collection.Delai["r1"] = "v";
    // Naming a task adds the mark to the cache. Its `Task` line repeats the checkpoint's first two
    // numbers, 12 and 4102444800, so the two files can be matched; the second number also needs
    // more than 32 bits.
    task_files.task = "/slot/out";
    ASSERT_EQ(write_checkpoint(), 0);
    EXPECT_EQ(read_file(dir.file("checkpoint")), "12\n4102444800\n1700000000\n");
    EXPECT_EQ(read_file(task_files.cache_path),
              "Delai\tr1\tv\nLast_new_wu\t0\nTask\t12\t4102444800\t/slot/out\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("temp")));

    FILE* stream = std::fopen("checkpoint", "r");
    ASSERT_NE(stream, nullptr);
    // Each call consumes one line, so the order of the calls decides which value is which.
    EXPECT_EQ(read_checkpoint_line(stream), 12);
    EXPECT_EQ(read_checkpoint_line(stream), 4102444800);
    EXPECT_EQ(read_checkpoint_line(stream), 1700000000);
    std::fclose(stream);
}

TEST_F(CheckpointTest, ReplacesAnEarlierCheckpoint) {
    write_file(dir.file("checkpoint"), "1\n2\n3\n");
    progress = TaskProgress{4, 5, 6};
    ASSERT_EQ(write_checkpoint(), 0);
    EXPECT_EQ(read_file(dir.file("checkpoint")), "4\n5\n6\n");
}

// Each file is flushed to disk before it is renamed into place, and the rename after: a power
// cut never leaves an empty file behind a completed rename. The cache goes first.
TEST_F(CheckpointTest, EachFileIsOnDiskBeforeItsRenameAndTheRenameAfter) {
    // Static, so that the lambda below can reach it without a capture. It is emptied first because
    // it keeps its content if the test is repeated in one process.
    static std::vector<std::string> operations;
    operations.clear();
    platform::file_operation_hook = [](const char* operation, const std::string& path, size_t size,
                                       bool done) {
        // Calls without `done` are left out of the list, and the size is handed back unchanged so
        // that the hook does not alter the writes.
        if (done)
            operations.push_back(std::string(operation) + " " +
                                 std::filesystem::path(path).filename().string());
        return size;
    };
    progress = TaskProgress{4, 5, 6};
    const int result = write_checkpoint();
    // Removed before the first assertion that can leave the test; otherwise the hook would stay
    // installed for the tests that follow.
    platform::file_operation_hook = nullptr;
    ASSERT_EQ(result, 0);
    const std::string temp = std::filesystem::path(own_cache_temp()).filename().string();
    const std::string directory = dir.path().substr(dir.path().rfind('/') + 1);
#ifdef _WIN32
    // Windows has no directory to flush: a rename is on disk with the directory's next write.
    EXPECT_EQ(operations, (std::vector<std::string>{"create " + temp, "write " + temp,
                                                    "sync " + temp, "rename cache", "create temp",
                                                    "write temp", "sync temp",
                                                    "rename checkpoint"}));
#else
    // The cache has a full path, so its directory is flushed under its own name; the checkpoint
    // has a bare name, so its directory is the current one, shown as a dot.
    EXPECT_EQ(operations, (std::vector<std::string>{
                              "create " + temp, "write " + temp, "sync " + temp, "rename cache",
                              "sync directory " + directory, "create temp", "write temp",
                              "sync temp", "rename checkpoint", "sync directory ."}));
#endif
}

// The checkpoint never gets ahead of the cache: whichever write fails, a restart finds both
// describing the same cycle.
struct CheckpointFailureCase {
    const char* name;
    // Sets up the obstacle after the earlier cache and checkpoint are in place and just before the
    // write under test.
    std::function<void(const TempDir&)> block;
    int result;
    // True where the failure comes after the cache step, so the new cache is already in place
    // while the old checkpoint stays.
    bool cache_written;
};

void PrintTo(const CheckpointFailureCase& c, std::ostream* os) { *os << c.name; }

class CheckpointFailure : public CheckpointTest,
                          public ::testing::WithParamInterface<CheckpointFailureCase> {};

TEST_P(CheckpointFailure, LeavesThePreviousCheckpoint) {
    const CheckpointFailureCase& c = GetParam();
    write_file(dir.file("checkpoint"), "1\n2\n3\n");
    write_file(task_files.cache_path, "Last_new_wu\t9\n");
    cache_progress = TaskProgress{1, 2, 3};  // as restored at start-up
    c.block(dir);
    progress = TaskProgress{4, 5, 6};
    collection.Last_new_wu = 10;
    EXPECT_EQ(write_checkpoint(), c.result);
    EXPECT_EQ(read_file(dir.file("checkpoint")), "1\n2\n3\n");
    EXPECT_EQ(read_file(task_files.cache_path),
              c.cache_written ? "Last_new_wu\t10\n" : "Last_new_wu\t9\n");
    // Asks for a regular file because the obstacle itself may remain: a directory named temp, or a
    // link to /dev/full, which is a device. Only leftover checkpoint text would be a regular file.
    EXPECT_FALSE(std::filesystem::is_regular_file(dir.file("temp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointFailure,
    ::testing::Values(
        CheckpointFailureCase{"CacheCannotBeWritten",
                              [](const TempDir& d) {
                                  std::filesystem::create_directory(
                                      d.file("cache." + std::to_string(platform::process_id()) + ".new"));
                              },
                              1, false},
        CheckpointFailureCase{"CacheCouldNotBeRead",
                              [](const TempDir&) { task_files.cache_unreadable = EACCES; }, 1,
                              false},
        CheckpointFailureCase{
            "TempCannotBeCreated",
            [](const TempDir& d) { std::filesystem::create_directory(d.file("temp")); }, 1, true},
        CheckpointFailureCase{"DiskFullForTemp",
                              [](const TempDir& d) {
                                  // Systems without /dev/full get a directory as the obstacle, so
                                  // the case still fails at the temporary file with the same
                                  // expected results instead of being skipped.
                                  if (std::filesystem::exists("/dev/full"))
                                      std::filesystem::create_symlink("/dev/full", d.file("temp"));
                                  else
                                      std::filesystem::create_directory(d.file("temp"));
                              },
                              1, true}),
    [](const ::testing::TestParamInfo<CheckpointFailureCase>& info) { return info.param.name; });

// A directory where the checkpoint belongs: the rename fails, nothing is moved into it.
TEST_F(CheckpointTest, DirectoryInPlaceOfTheCheckpointIsLeftAsItWas) {
    write_file(dir.file("checkpoint/kept"), "x");
    collection.Last_new_wu = 10;
    // A failed rename returns its error number, unlike the plain 1 of the failures before it. By
    // then the cache has been replaced, as the next check shows.
    EXPECT_EQ(write_checkpoint(), EISDIR);
    EXPECT_EQ(read_file(task_files.cache_path), "Last_new_wu\t10\n");
    std::vector<std::string> inside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("checkpoint")))
        inside.push_back(entry.path().filename().string());
    EXPECT_EQ(inside, std::vector<std::string>{"kept"});
}

// Three values are expected whatever the text holds; where lines are missing the expected value is
// 0.
struct CheckpointReadCase {
    const char* name;
    std::string text;
    int64_t values[3];
};

void PrintTo(const CheckpointReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCheckpointCases : public ::testing::TestWithParam<CheckpointReadCase> {};

TEST_P(ReadCheckpointCases, ReadsThreeValues) {
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    std::fwrite(GetParam().text.data(), 1, GetParam().text.size(), stream);
    std::rewind(stream);
    for (int64_t expected : GetParam().values) EXPECT_EQ(read_checkpoint_line(stream), expected);
    std::fclose(stream);
}

// A line's number may follow tabs and ends at the first character that does not fit, so 8x reads
// as 8. A line without a number and a missing line both give 0, so the caller cannot tell them
// apart. A line without a number is still consumed: the three bad lines give three zeros.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadCheckpointCases,
    ::testing::Values(
        CheckpointReadCase{"Plain", "12\n1700000000\n1700000100\n", {12, 1700000000, 1700000100}},
        CheckpointReadCase{"CrLf", "12\r\n34\r\n56\r\n", {12, 34, 56}},
        CheckpointReadCase{"TextAfterTab", "\t7\tjunk\n8x\n-9\n", {7, 8, -9}},
        CheckpointReadCase{"NotANumber", "abc\n\n\t\n", {0, 0, 0}},
        CheckpointReadCase{"TwoLinesOnly", "12\n34\n", {12, 34, 0}},
        CheckpointReadCase{"Empty", "", {0, 0, 0}}),
    [](const ::testing::TestParamInfo<CheckpointReadCase>& info) { return info.param.name; });

TEST_F(StateTest, ClearTaskTablesEmptiesOnlyTheTablesOfOneTask) {
    collection = one_of_each();
    clear_task_tables();
    std::vector<std::string> kept;
    for (const std::string& line : one_of_each_lines) {
        // Cut at the first tab, not at a space, because the key word "New wu" contains one.
        const std::string word = line.substr(0, line.find('\t'));
        // The six tables that `clear_task_tables` must empty. Everything else stays, including the
        // single value `Last_new_wu`; a table added to the cache counts as kept unless it is named
        // here.
        if (word != "Dl_app" && word != "Project" && word != "App" && word != "Platform" &&
            word != "New wu" && word != "Active_project")
            kept.push_back(line);
    }
    EXPECT_EQ(cache_text(collection), join_lines(kept));
}

}  // namespace
