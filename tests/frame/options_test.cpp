/*
 * Checks how the command line becomes run options, which option values are refused, how the data
 * directory is found from a slot's path, and how the processor clock is measured. Most checks are
 * tables: a case struct holds the input and the expected result, and a parameterized test runs
 * once per row. Parsing and range checking are two steps, the second working on the options that
 * the first filled in. The clock tests replace the real counters with functions that share one
 * global machine, which has to be set before each measurement.
 */
#include "frame/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Rows fill these fields by position. The three int fields stand side by side, so exchanging two
// of them still compiles and silently changes what a row expects.
struct OptionsCase {
    const char* name;
    std::vector<const char*> argv;
    int rpc_port;
    int cycle_length;
    int cycle_count;
    double credit_per_cycle;
    std::string data_dir;
    bool test_mode;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type. Without it a failure would show the row as raw bytes.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class ParseRunOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ParseRunOptions, FillsTheFields) {
    const OptionsCase& c = GetParam();
    // The vector has no null pointer after its last element, unlike the argv of main, and for an
    // empty list data() may be null. The parser can therefore rely on the count alone.
    RunOptions options = parse_run_options(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(options.rpc_port, c.rpc_port);
    EXPECT_EQ(options.cycle_length, c.cycle_length);
    EXPECT_EQ(options.cycle_count, c.cycle_count);
    EXPECT_DOUBLE_EQ(options.credit_per_cycle, c.credit_per_cycle);
    EXPECT_EQ(options.data_dir, c.data_dir);
    EXPECT_EQ(options.test_mode, c.test_mode);
}

// 31416, 60, 180, 7.0, an empty directory and false are the defaults, so a row shows what its
// arguments changed. An option takes the next token whatever it looks like: in "-p -c 45" the port
// is read from "-c" and becomes 0, and the length stays 60 because 45 is then no option. An option
// without a following token changes nothing. Test mode comes from -t having a value, even an empty
// one, and the scan includes element 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRunOptions,
    ::testing::Values(
        OptionsCase{"NoArguments", {"sondrel"}, 31416, 60, 180, 7.0, "", false},
        OptionsCase{"EveryOption",
                    {"sondrel", "-p", "1043", "-c", "30", "-n", "10", "-g", "2.5", "-t", "/d"},
                    1043,
                    30,
                    10,
                    2.5,
                    "/d",
                    true},
        OptionsCase{"AnyOrder",
                    {"sondrel", "-t", "C:\\B", "-n", "3", "-p", "9"},
                    9,
                    60,
                    3,
                    7.0,
                    "C:\\B",
                    true},
        OptionsCase{"NotWholeTokens",
                    {"sondrel", "-cx", "5", "-C", "5", "--c", "5"},
                    31416,
                    60,
                    180,
                    7.0,
                    "",
                    false},
        OptionsCase{"PortNotANumber", {"sondrel", "-p", "abc"}, 0, 60, 180, 7.0, "", false},
        OptionsCase{"LeadingDigitsOnly",
                    {"sondrel", "-c", "12abc", "-n", " 7", "-g", "1.5e1x"},
                    31416,
                    12,
                    7,
                    15.0,
                    "",
                    false},
        OptionsCase{"NegativeValues",
                    {"sondrel", "-c", "-30", "-g", "-1"},
                    31416,
                    -30,
                    180,
                    -1.0,
                    "",
                    false},
        OptionsCase{"LastValueWins",
                    {"sondrel", "-n", "5", "-n", "7", "-t", "/a", "-t", "/b"},
                    31416,
                    60,
                    7,
                    7.0,
                    "/b",
                    true},
        OptionsCase{
            "MissingLastValue", {"sondrel", "-c", "30", "-n"}, 31416, 30, 180, 7.0, "", false},
        OptionsCase{"MissingTestModeValue", {"sondrel", "-t"}, 31416, 60, 180, 7.0, "", false},
        OptionsCase{
            "ValueThatIsAnOptionName", {"sondrel", "-p", "-c", "45"}, 0, 60, 180, 7.0, "", false},
        OptionsCase{"EmptyDataDirectory", {"sondrel", "-t", ""}, 31416, 60, 180, 7.0, "", true},
        OptionsCase{"ProgramNameComparedToo", {"-c", "45"}, 31416, 45, 180, 7.0, "", false},
        OptionsCase{"EmptyList", {}, 31416, 60, 180, 7.0, "", false}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

struct RangeCase {
    const char* name;
    std::vector<const char*> argv;
    const char* error;  // a part of the message; null when the options can be run
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RunOptionRanges : public ::testing::TestWithParam<RangeCase> {};

// Values a 32-bit field cannot hold, ports outside 0 to 65535 (0 being the default port) and
// tasks whose length or end is beyond a 32-bit time are refused; everything else runs.
TEST_P(RunOptionRanges, RefusesOnlyWhatCannotBeHeld) {
    // A fixed time keeps the rows independent of the day they run. It leaves 367,483,647 seconds
    // before the 32-bit limit of 2,147,483,647: 100,000 cycles of 3,600 seconds end at
    // 2,140,000,000 and pass, while one cycle of 2,147,483,647 seconds has a length that fits but
    // an end that does not.
    constexpr int64_t now = 1'780'000'000;
    const RangeCase& c = GetParam();
    RunOptions options = parse_run_options(static_cast<int>(c.argv.size()), c.argv.data());
    check_run_options(options, now);
    // Only a part of the message is searched for, so a row can give as little as the option's
    // name.
    if (c.error) {
        EXPECT_NE(options.error.find(c.error), std::string::npos) << options.error;
    } else {
        EXPECT_EQ(options.error, "");
    }
}

// 4294998712 is 2^32 + 31416: cut to 32 bits it would pass for the default port, so the check
// needs the full value. The count -2147483648 is refused with the default length of 60, whose
// product is too low, but runs with a length of 1. A repeated option is judged by its last value
// only.
INSTANTIATE_TEST_SUITE_P(
    Table, RunOptionRanges,
    ::testing::Values(
        RangeCase{"PortAbove65535", {"sondrel", "-p", "97266"}, "l'option -p : 97266"},
        RangeCase{"PortJustAbove", {"sondrel", "-p", "65536"}, "l'option -p : 65536"},
        RangeCase{"NegativePort", {"sondrel", "-p", "-1"}, "l'option -p : -1 (port de 1 a 65535)"},
        RangeCase{"PortBeyond32Bits", {"sondrel", "-p", "4294998712"}, "l'option -p"},
        RangeCase{"LengthBeyond32Bits", {"sondrel", "-c", "99999999999"}, "l'option -c"},
        RangeCase{"CountBeyond32Bits", {"sondrel", "-n", "99999999999"}, "l'option -n"},
        RangeCase{"CountBelow32Bits", {"sondrel", "-n", "-2147483649"}, "l'option -n"},
        RangeCase{"TaskLengthBeyond32Bits",
                  {"sondrel", "-c", "2147483647"},
                  "Duree de tache hors limites : 180 cycles de 2147483647 secondes"},
        RangeCase{"TaskEndBeyond32BitTime", {"sondrel", "-c", "2147483647", "-n", "1"}, "Duree"},
        RangeCase{"NegativeTaskLengthBeyond32Bits", {"sondrel", "-n", "-2147483648"}, "Duree"},
        RangeCase{"FirstFaultReported", {"sondrel", "-n", "1e99", "-p", "70000"}, "option -p"},
        RangeCase{"Defaults", {"sondrel"}, nullptr},
        RangeCase{"PortLimits", {"sondrel", "-p", "1", "-p", "65535"}, nullptr},
        RangeCase{"PortZeroIsTheDefault", {"sondrel", "-p", "0"}, nullptr},
        RangeCase{"PortNotANumber", {"sondrel", "-p", "abc"}, nullptr},
        RangeCase{"LastValueWins", {"sondrel", "-p", "97266", "-p", "31416"}, nullptr},
        RangeCase{"LargestCountWithoutLength", {"sondrel", "-n", "2147483647", "-c", "0"}, nullptr},
        RangeCase{"SmallestValues", {"sondrel", "-n", "-2147483648", "-c", "1"}, nullptr},
        RangeCase{"NegativeLength", {"sondrel", "-c", "-30"}, nullptr},
        RangeCase{"TaskEndingBefore2038", {"sondrel", "-c", "3600", "-n", "100000"}, nullptr}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

struct DataDirCase {
    const char* cwd;
    const char* data_dir;
};

// The quotes keep the row with an empty path visible in a failure message.
void PrintTo(const DataDirCase& c, std::ostream* os) { *os << '"' << c.cwd << '"'; }

class DeriveDataDir : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DeriveDataDir, DropsTheLastTwoLevels) {
    EXPECT_EQ(derive_data_dir(GetParam().cwd), GetParam().data_dir);
}

// Each level goes with the separator before it: "C:\BOINC\slots\3" loses "3", then "slots", and
// comes out with forward slashes. Where no separator is left nothing more is dropped, so "slots/1"
// stops at "slots".
INSTANTIATE_TEST_SUITE_P(Table, DeriveDataDir,
                         ::testing::Values(DataDirCase{"C:\\BOINC\\slots\\3", "C:/BOINC"},
                                           DataDirCase{"D:/data/slots/0", "D:/data"},
                                           DataDirCase{"/var/lib/boinc/slots/12", "/var/lib/boinc"},
                                           DataDirCase{"C:\\mixed/slots\\1", "C:/mixed"},
                                           DataDirCase{"slots/1", "slots"},
                                           DataDirCase{"/slots", ""},
                                           DataDirCase{"noslash", "noslash"}, DataDirCase{"", ""}));

// Covers the overload that starts from the process's current directory. The expected path is made
// canonical because the temporary directory may be reached through a symbolic link.
TEST(DeriveDataDirFromCwd, IsTwoLevelsAboveTheSlot) {
    TempDir dir;
    const std::string slot = dir.file("slots/3");
    std::filesystem::create_directories(slot);
    ScopedCwd cwd(slot);
    // Compared as paths: Windows may give either separator.
    EXPECT_EQ(std::filesystem::path(derive_data_dir()), std::filesystem::canonical(dir.path()));
}

// The bounds are wide because the real rate depends on the machine; they mainly tell a measured
// rate from 0 or a wrong unit.
TEST(MeasureCpuMhz, GivesAPlausibleRate) {
#if defined(__x86_64__) || defined(__i386__)
    const int mhz = measure_cpu_mhz();
    EXPECT_GT(mhz, 100);
    EXPECT_LT(mhz, 20000);
#else
    EXPECT_EQ(measure_cpu_mhz(), 0);  // no time-stamp counter readable here
#endif
}

// A machine whose performance counter advances by one count at each reading and whose
// time-stamp counter runs at a fixed number of counts per performance count.
struct FakeMachine {
    bool has_perf_counter = true;
    uint64_t frequency = 0;
    bool has_tsc = true;
    uint64_t tsc_per_count = 0;
    // Table rows leave this out, so each machine starts at 0.
    uint64_t counts = 0;
};
FakeMachine machine;

bool fake_perf_frequency(uint64_t& counts_per_second) {
    counts_per_second = machine.frequency;
    return machine.has_perf_counter;
}
// Time passes only here, so a measurement that waits for counts to go by ends after a fixed number
// of readings, without real waiting.
uint64_t fake_perf_counter() { return ++machine.counts; }
// Does not advance the count: the value belongs to the latest performance reading, which keeps the
// ratio of the two counters exact.
bool fake_read_tsc(uint64_t& value) {
    value = machine.counts * machine.tsc_per_count;
    return machine.has_tsc;
}

struct MhzCase {
    const char* name;
    FakeMachine machine;
    int mhz;
};

void PrintTo(const MhzCase& c, std::ostream* os) { *os << c.name; }

class MeasureCpuMhzOn : public ::testing::TestWithParam<MhzCase> {};

TEST_P(MeasureCpuMhzOn, GivesTheTimeStampCounterRate) {
    // Copying the row's machine also resets the count that the previous case left behind.
    machine = GetParam().machine;
    EXPECT_EQ(measure_cpu_mhz(CpuCounters{fake_perf_frequency, fake_perf_counter, fake_read_tsc}),
              GetParam().mhz);
}

// The rows expecting 0 each spoil one thing and keep the other values of the 3 GHz row, so the 0
// can come from nothing else. The one with frequency 0 reports a working counter, which leaves the
// frequency itself to be checked.
INSTANTIATE_TEST_SUITE_P(
    Table, MeasureCpuMhzOn,
    ::testing::Values(
        // 100 ns counts, 300 processor cycles in each: 3 GHz.
        MhzCase{"ThreeGigahertz", {true, 10'000'000, true, 300}, 3000},
        // 999,999 cycles per count at 3 counts a second is 2.999997 MHz: truncated, not rounded.
        MhzCase{"TruncatedTowardZero", {true, 3, true, 999'999}, 2},
        MhzCase{"NoPerformanceCounter", {false, 10'000'000, true, 300}, 0},
        MhzCase{"PerformanceCounterWithoutFrequency", {true, 0, true, 300}, 0},
        MhzCase{"NoTimeStampCounter", {true, 10'000'000, false, 300}, 0}),
    [](const ::testing::TestParamInfo<MhzCase>& info) { return info.param.name; });

}  // namespace
