// Each record's format, filled the way the task fills it, parses back into the fields its
// description names: the description and the formats cannot drift apart.
#include "journal/records.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using journals::description_of;
using journals::RecordKind;

// Fills the format of `kind` as printf would and returns the line without its newline, ready for
// `parse_record`. The compiler cannot check the arguments against a format looked up at run time:
// pass `7.0` and not `7` for a floating-point conversion, and `c_str()` for a string.
std::string format(RecordKind kind, ...) {
    va_list args;
    va_start(args, kind);
    char buffer[1024];
    // Longer text is cut at 1023 characters. The cut drops the final newline, so the check below
    // reports it.
    std::vsnprintf(buffer, sizeof buffer, description_of(kind).format, args);
    va_end(args);
    std::string line = buffer;
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    return line;
}

// Holds semicolons, the same separator that stands between fields in many records. The cases
// expect it back as one field, so the parser must not simply split at each semicolon.
const char* const description = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;mt";

// One filled line and what parsing it must give. The values leave out the message prefix
// ("12:00:00 (42):") and the leading time (1700000000), which are not among the parsed fields.
struct Case {
    RecordKind kind;
    std::string line;
    std::vector<std::string> values;  // one per field of the description
};

std::vector<Case> cases() {
    // A `std::string` so that `+` can append to it. The temporaries whose `c_str()` is passed
    // below live until the full expression ends, after `format` has read them.
    const std::string d = description;
    // Values are compared as text, exactly as printed: 7.0 comes back as "7.000000". An empty
    // string stands for a field the line does not carry, as at the end of `download`, where
    // `download_completed` has further values. Some fields keep their inner semicolons, such as
    // "1048575;2097151" in `conso`. A new kind needs an entry here, or the coverage check fails.
    return {
        {RecordKind::method, format(RecordKind::method, "12:00:00 (42):", 2400), {"2400"}},
        {RecordKind::longueur_wu, format(RecordKind::longueur_wu, 10800), {"10800"}},
        {RecordKind::credit_cycle, format(RecordKind::credit_cycle, 7.0, 180), {"7.000000", "180"}},
        {RecordKind::cycle, format(RecordKind::cycle, "12:00:00 (42):", 17), {"17"}},
        {RecordKind::hostid, format(RecordKind::hostid, 12345), {"12345"}},
        {RecordKind::p_model,
         format(RecordKind::p_model, "Fixture CPU", 8, 4),
         {"Fixture CPU", "8", "4"}},
        {RecordKind::edd,
         format(RecordKind::edd, "PCI\\VEN_10DE", "GeForce"),
         {"PCI\\VEN_10DE", "GeForce"}},
        {RecordKind::gpu,
         format(RecordKind::gpu, "NVIDIA", 0, "GeForce GTX", -1, 20, 1500),
         {"NVIDIA", "0", "GeForce GTX", "-1", "20", "1500"}},
        {RecordKind::delai,
         format(RecordKind::delai, 1700000000, "Alpha", "astro", "Astro Search", "1699990000",
                "1701000000"),
         {"Alpha", "astro|Astro Search", "", "1699990000", "1701000000"}},
        {RecordKind::resources,
         format(RecordKind::resources, 1700000000, "wu_a_0", description, "0.5 CPUs"),
         {"wu_a_0", d, "0.5 CPUs"}},
        {RecordKind::active_project,
         format(RecordKind::active_project, 1700000000, "Alpha", "Fixture CPU", 8, 2400, "12345"),
         {"Alpha", "Fixture CPU", "8", "2400", "12345"}},
        {RecordKind::projet,
         format(RecordKind::projet, "http://alpha.example/", "Alpha"),
         {"http://alpha.example/", "Alpha"}},
        {RecordKind::upload,
         format(RecordKind::upload, 1700000000, (d + ";1500.000000;3000.500000").c_str()),
         {d, "1500.000000", "3000.500000"}},
        {RecordKind::download,
         format(RecordKind::download, 1700000000, "Alpha;astro|Astro Search;1000.000000;"),
         {"Alpha", "astro|Astro Search", "1000.000000", ""}},
        {RecordKind::download_completed,
         format(RecordKind::download_completed, 1700000000,
                "Alpha;astro|Astro Search;1000.000000;mt;3000"),
         {"Alpha", "astro|Astro Search", "1000.000000", "mt", "3000"}},
        {RecordKind::conso,
         format(RecordKind::conso, 1700000000, "wu_a", (d + ";1048575;2097151").c_str()),
         {"wu_a", d, "1048575;2097151"}},
        {RecordKind::check,
         format(RecordKind::check, 1700000000, "wu_a", (d + ";59|50").c_str()),
         {"wu_a", d, "59|50"}},
        {RecordKind::occupation,
         format(RecordKind::occupation, 1700000000, (d + ";1.5;2;1.23457e+06").c_str()),
         {d, "1.5;2;1.23457e+06"}},
        {RecordKind::duree,
         format(RecordKind::duree, 1700000000, "wu_a", (d + ";3000.500000;3100.250000").c_str()),
         {"wu_a", d, "3000.500000", "3100.250000", ""}},
        {RecordKind::run_finished,
         format(RecordKind::run_finished, 1700000000, "wu_a_0", description, 3, "1 CPUs"),
         {"wu_a_0", d, "3", "1 CPUs", ""}},
        {RecordKind::run_finished_bare,
         format(RecordKind::run_finished_bare, 1700000000, "wu_a_0", description, 0),
         {"wu_a_0", d, "0", ""}},
        {RecordKind::new_wu,
         format(RecordKind::new_wu, 1700000100, "Alpha;astro|Astro Search", 3),
         {"Alpha", "astro|Astro Search", "3"}},
        {RecordKind::dl_app,
         format(RecordKind::dl_app, 1700000000, "Alpha;astro|Astro Search;4096.000000"),
         {"Alpha", "astro|Astro Search", "4096.000000", ""}},
        {RecordKind::run_end,
         format(RecordKind::run_end, 1700000000, ("wu_b_0;" + d).c_str(), 12, "0.5 CPUs"),
         {"wu_b_0", d, "12", "0.5 CPUs"}},
        {RecordKind::run_end_bare,
         format(RecordKind::run_end_bare, 1700000000, ("wu_b_0;" + d).c_str(), 12),
         {"wu_b_0", d, "12"}},
        {RecordKind::activetask,
         format(RecordKind::activetask, (d + ";1 CPUs").c_str()),
         {d, "1 CPUs"}},
        {RecordKind::cache_wait,
         format(RecordKind::cache_wait, "12:00:00 (42):", "sondrel_wu_r0", 64),
         {"sondrel_wu_r0", "64"}},
        {RecordKind::cache_unlocked,
         format(RecordKind::cache_unlocked, "12:00:00 (42):", "cache.lock"),
         {"cache.lock"}},
    };
}

TEST(RecordDescriptions, EveryFormatParsesBackIntoItsFields) {
    // One flag per description, indexed by the kind's number. This relies on the table being in
    // the order of the kinds, which the next test checks.
    std::vector<bool> covered(journals::record_descriptions().size());
    // This kind covers several free texts and has no case above; a test of its own further down
    // covers it.
    covered[static_cast<size_t>(RecordKind::gpu_message)] = true;
    for (const Case& c : cases()) {
        // Adds the formatted line to any failure in this round, since the cases have no names.
        SCOPED_TRACE(c.line);
        journals::Record record;
        std::string error;
        ASSERT_TRUE(journals::parse_record(c.line, record, error)) << error;
        EXPECT_EQ(record.kind, c.kind);
        // Absent fields count too, so the record has as many values as its description has fields.
        // An assertion that ends the test here keeps the loop below from reading past a record
        // that came out short.
        ASSERT_EQ(record.values.size(), description_of(c.kind).fields.size());
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(record.values[i], c.values[i]);
        covered[static_cast<size_t>(c.kind)] = true;
    }
    // Catches a kind added to the table without a case, and names it.
    for (size_t i = 0; i < covered.size(); ++i)
        EXPECT_TRUE(covered[i]) << journals::record_descriptions()[i].name << " has no case";
}

TEST(RecordDescriptions, TableFollowsTheOrderOfTheKinds) {
    const auto& descriptions = journals::record_descriptions();
    // Entry i must describe kind number i. A row inserted in the wrong place would make lookups by
    // position give another kind's name or format.
    for (size_t i = 0; i < descriptions.size(); ++i)
        EXPECT_EQ(static_cast<size_t>(descriptions[i].kind), i);
}

TEST(RecordDescriptions, GpuDetectionMessagesAreRecognisedAndOtherTextIsNot) {
    for (const char* line :
         {"No NVIDIA library found", "NVIDIA library reports 2 GPUs", "cuDeviceGet(1) returned -3",
          "Device GeForce GTX already detected as NVIDIA GeForce GTX", "No ATI library found."}) {
        // A new record for each line, so that a kind left by the previous one cannot pass for this
        // one's.
        journals::Record record;
        std::string error;
        EXPECT_TRUE(journals::parse_record(line, record, error)) << line << ": " << error;
        EXPECT_EQ(record.kind, RecordKind::gpu_message) << line;
    }
    // Near misses of the accepted texts: the ATI message without its full stop, and a letter where
    // the call's number belongs. Matching is on the whole wording, not on a familiar beginning.
    for (const char* line : {"No ATI library found", "cuDeviceGet(x) returned 1", "hello"}) {
        journals::Record record;
        std::string error;
        EXPECT_FALSE(journals::parse_record(line, record, error)) << line;
    }
}

TEST(RecordDescriptions, NumbersAreCheckedTheWayTheTaskWritesThem) {
    // Fixed notation means exactly six decimals, as printf's `%f` writes them: five decimals or
    // none are refused, and a minus sign is allowed.
    EXPECT_TRUE(journals::is_fixed("1000.000000"));
    EXPECT_TRUE(journals::is_fixed("-0.500000"));
    EXPECT_FALSE(journals::is_fixed("1000.00000"));
    EXPECT_FALSE(journals::is_fixed("1000"));
    // The whole text must be digits after an optional minus sign. Trailing letters fail, and so
    // does an empty string, which elsewhere marks an absent field.
    EXPECT_TRUE(journals::is_integer("-12"));
    EXPECT_FALSE(journals::is_integer("12a"));
    EXPECT_FALSE(journals::is_integer(""));
    // Looser than `is_fixed`: any number of decimals and an exponent pass, as in the "1.23457e+06"
    // of the `occupation` case, but a second point does not.
    EXPECT_TRUE(journals::is_number("3100.25"));
    EXPECT_TRUE(journals::is_number("1.23457e+06"));
    EXPECT_FALSE(journals::is_number("1.2.3"));
    // The hour needs both its digits, so 9 o'clock is written "09".
    EXPECT_TRUE(journals::is_msg_prefix("09:05:00 (1234):"));
    EXPECT_FALSE(journals::is_msg_prefix("9:05:00 (1234):"));
}

}  // namespace
