// Each record's format, filled the way the task fills it, parses back into the fields its
// description names: the description and the formats cannot drift apart.
#include "record/records.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "record/formats.h"

namespace {

using journals::description_of;
using journals::RecordKind;

// Checks the record descriptions and the line parser against each other. Sample arguments are
// printed through each description's own format, parsed back by parse_record and compared field by
// field, with a flag per kind so that a kind without a sample is noticed. Further tests give the
// parser lines with very many possible splits, and compare its reading of long lists with
// elements_ok, a plain element-by-element check. The number checks and the comparison of format
// strings are tested directly. Parser tests start each line with a fresh record and error text.
std::string format(RecordKind kind, ...) {
    va_list args;
    va_start(args, kind);
    // Output longer than 1,023 characters would be cut, and the cut line would lose its line feed,
    // so the expectation on the last character also notices a sample that is too long.
    char buffer[1024];
    // The format is not a literal, so the compiler cannot match it with the arguments. Each call
    // must pass what the conversions take: an int, a double or a C string, never a std::string,
    // hence the c_str() calls below. The time 1700000000 still fits a 32-bit int.
    std::vsnprintf(buffer, sizeof buffer, description_of(kind).format, args);
    va_end(args);
    std::string line = buffer;
    EXPECT_EQ(line.back(), '\n');
    // parse_record is given a line without its line feed, so the one that the format ends with is
    // taken off here.
    line.pop_back();
    return line;
}

// The five parts in their order: model, project, application and its friendly name joined by "|",
// platform, plan class. Several records carry all of them as a single value.
const char* const description = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;mt";

// One printed sample: the kind it was printed as, the line without its line feed, and what the
// parser must find in it.
struct Case {
    RecordKind kind;
    std::string line;
    std::vector<std::string> values;  // one per field of the description
};

std::vector<Case> cases() {
    // A std::string copy, because the samples join it to other text with +, which two C strings do
    // not allow.
    const std::string d = description;
    // The leading time or message prefix is not among the values. The delai sample shows the rest:
    // of its six arguments the time is left out, "astro" and "Astro Search" come back as one value
    // around the format's "|", and the empty third value comes from the format alone. An empty
    // last value, as in download, stands for the nothing after a final ";". A list such as
    // "1048575;2097151" stays one value.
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
    std::vector<bool> covered(journals::record_descriptions().size());
    // GPU messages are free wordings without a sample here; a test of their own below covers them,
    // so their flag is set in advance.
    covered[static_cast<size_t>(RecordKind::gpu_message)] = true;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.line);
        journals::Record record;
        std::string error;
        ASSERT_TRUE(journals::parse_record(c.line, record, error)) << error;
        EXPECT_EQ(record.kind, c.kind);
        // Ends the test on a wrong count, since the loop below indexes the parsed values. That
        // loop runs over the sample's list, so a new sample must give exactly one value for each
        // field of its description.
        ASSERT_EQ(record.values.size(), description_of(c.kind).fields.size());
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(record.values[i], c.values[i]);
        covered[static_cast<size_t>(c.kind)] = true;
    }
    // A kind added to the descriptions without a sample in cases() fails here and is named.
    for (size_t i = 0; i < covered.size(); ++i)
        EXPECT_TRUE(covered[i]) << journals::record_descriptions()[i].name << " has no case";
}

// Looking up a description by its kind, as the flags of the test above do, is right only while the
// entry at position i has the kind with value i. An entry inserted at another place than its
// enumerator would give other kinds the wrong name and fields.
TEST(RecordDescriptions, TableFollowsTheOrderOfTheKinds) {
    const auto& descriptions = journals::record_descriptions();
    for (size_t i = 0; i < descriptions.size(); ++i)
        EXPECT_EQ(static_cast<size_t>(descriptions[i].kind), i);
}

TEST(RecordDescriptions, GpuDetectionMessagesAreRecognisedAndOtherTextIsNot) {
    // Numbers and device names may vary inside a wording, but the wording itself is fixed: "No ATI
    // library found." counts with its final point and is refused without it in the second loop, as
    // is "cuDeviceGet(x)", where a number belongs.
    for (const char* line :
         {"No NVIDIA library found", "NVIDIA library reports 2 GPUs", "cuDeviceGet(1) returned -3",
          "Device GeForce GTX already detected as NVIDIA GeForce GTX", "No ATI library found."}) {
        journals::Record record;
        std::string error;
        EXPECT_TRUE(journals::parse_record(line, record, error)) << line << ": " << error;
        EXPECT_EQ(record.kind, RecordKind::gpu_message) << line;
    }
    for (const char* line : {"No ATI library found", "cuDeviceGet(x) returned 1", "hello"}) {
        journals::Record record;
        std::string error;
        EXPECT_FALSE(journals::parse_record(line, record, error)) << line;
    }
}

// Lines whose free texts could take their ";" in very many ways: each is read right, the
// one split when there is one, verbatim when there are several, refused when there is none.
TEST(RecordDescriptions, LinesOfManyPossibleSplitsAreReadRight) {
    auto repeated = [](const std::string& unit, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i) text += unit;
        return text;
    };
    // 80,000 bytes that end in ";", so each line below has to add a last element. That element
    // decides: "1" completes the list, while "x" spoils it only at its very end, after all the
    // splits have looked possible.
    const std::string numbers = repeated("1;", 40'000);
    // 40,000 separators and a closing "M" give a model of 40,001 parts.
    const std::string model = repeated("M;", 40'000) + "M";
    struct Split {
        const char* shape;
        std::string line;
        bool parses;
        bool verbatim;
        std::vector<std::string> values;  // when it parses: the record's values
    };
    // The first readable line has 40,001 ones after "a|b": two serve as platform and plan class,
    // so substr(4) removes "1;1;" and 39,999 remain as the list. With x86 as platform only the
    // plan class takes one, hence substr(2). In the verbatim line "a|b;c;d;1" may mean name b,
    // platform c, plan class d, or name "b;c", platform d, plan class 1; such a record keeps just
    // "wu_a" as a value.
    const std::vector<Split> splits = {
        {"one '|' early, numbers, a last element that is not one",
         "1000;conso|wu_a;Fixture CPU;Alpha;a|b;" + numbers + "x", false, false, {}},
        {"'|' in every part and a last element that is not a number",
         "1000;conso|wu_a;" + repeated("a|b;", 20'000) + "x", false, false, {}},
        {"CPU pairs, each of which could be the application pair, and a wrong last one",
         "1000;check|wu_a;Fixture CPU;Alpha;" + repeated("59|50;", 12'000) + "x", false, false,
         {}},
        {"as the task writes it, numbers for platform and plan class: read as written",
         "1000;conso|wu_a;Fixture CPU;Alpha;a|b;" + numbers + "1", true, false,
         {"wu_a", "Fixture CPU;Alpha;a|b;1;1", numbers.substr(4) + "1"}},
        {"';' in the model, then numbers: a number is never a platform, one way",
         "1000;conso|wu_a;Fixture;CPU;Alpha;a|b;x86;" + numbers + "1", true, false,
         {"wu_a", "Fixture;CPU;Alpha;a|b;x86;1", numbers.substr(2) + "1"}},
        {"';' in the model and in a user-friendly name: the plan class and list could shift",
         "1000;conso|wu_a;Fixture;CPU;Alpha;a|b;c;d;" + numbers + "1", true, true, {"wu_a"}},
        {"a model of 40,001 parts, then one way only",
         "1000;occupation;" + model + ";Alpha;astro|Astro Search;x86_64;mt;1.5", true, false,
         {model + ";Alpha;astro|Astro Search;x86_64;mt", "1.5"}},
        {"a resources text of 20,000 parts after a description that splits one way",
         "1000;resources;wu_a;cpu;Alpha;astro|Astro Search;x86_64;;" + repeated("a|b;", 20'000) +
             "0.5 CPUs",
         true, false,
         {"wu_a", "cpu;Alpha;astro|Astro Search;x86_64;",
          repeated("a|b;", 20'000) + "0.5 CPUs"}},
        {"an honest conso line of 40,001 readings",
         "1000;conso|wu_a;cpu;Alpha;astro|Astro Search;x86_64;;" + numbers + "7", true, false,
         {"wu_a", "cpu;Alpha;astro|Astro Search;x86_64;", numbers + "7"}},
    };
    for (const Split& c : splits) {
        SCOPED_TRACE(c.shape);
        journals::Record record;
        std::string error;
        ASSERT_EQ(journals::parse_record(c.line, record, error), c.parses) << error;
        // A refused line has no values to compare.
        if (!c.parses) continue;
        EXPECT_EQ(record.verbatim, c.verbatim);
        ASSERT_EQ(record.values.size(), c.values.size());
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(record.values[i], c.values[i]);
    }
}

// Whether each element of a reading list is one of the list's, element by element through the
// field checks: what the line's own reading of the list must agree with.
bool elements_ok(RecordKind kind, const std::string& list) {
    for (std::string_view element : journals::split_list(list)) {
        // Each kind has its own element: whole numbers for conso, numbers with decimals or an
        // exponent for occupation, pairs for check. A list of another kind would pass unchecked,
        // so call this with these three only.
        if (kind == RecordKind::conso && !journals::is_integer(element)) return false;
        if (kind == RecordKind::occupation && !journals::is_number(element)) return false;
        if (kind == RecordKind::check) {
            const size_t bar = element.find('|');
            // The test for npos has to come first. Without a bar, bar + 1 wraps round to 0 and
            // both halves become the whole element, so "59" would pass as a pair. A second bar
            // needs no test: "59|50|4" leaves "50|4", which is no integer.
            if (bar == std::string_view::npos || !journals::is_integer(element.substr(0, bar)) ||
                !journals::is_integer(element.substr(bar + 1)))
                return false;
        }
    }
    return true;
}

// A line reads its readings when they are one list of the right elements, whatever the list's
// length and wherever a wrong byte, an empty element or a long number falls in it (the lists
// are read many bytes at a time, so the cases cross those bytes' bounds).
TEST(RecordDescriptions, ReadingListsAreReadWhenEveryElementIsOneOfTheList) {
    // The final ";" leaves the plan class empty, and line_of adds the separator before the list,
    // so a list always follows ";;".
    const std::string d = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
    auto line_of = [&](RecordKind kind, const std::string& list) {
        if (kind == RecordKind::conso) return "1700000060;conso|wu_a;" + d + ";" + list;
        if (kind == RecordKind::check) return "1700000060;check|wu_a;" + d + ";" + list;
        return "1700000060;occupation;" + d + ";" + list;
    };
    // No expected result is written beside a list, because elements_ok decides it. The long
    // numbers come in neighbouring lengths, 18 and 19 digits or 299 and 300, so that a limit on
    // length must fall at the same place in both readings.
    std::vector<std::pair<RecordKind, std::string>> cases = {
        {RecordKind::conso, "1"},
        {RecordKind::conso, "1;22;333"},
        {RecordKind::conso, "-5;0;007"},
        {RecordKind::conso, ""},
        {RecordKind::conso, "1;;2"},
        {RecordKind::conso, "1;2;"},
        {RecordKind::conso, "1;-;2"},
        {RecordKind::conso, "1;2-3"},
        {RecordKind::conso, "123456789012345678"},
        {RecordKind::conso, "1234567890123456789"},
        {RecordKind::conso, "1;2 ;3"},
        {RecordKind::conso, "1;2|3"},
        {RecordKind::check, "59|50;1500|1400"},
        {RecordKind::check, "-1|0;2|-3"},
        {RecordKind::check, "59|50;1500"},
        {RecordKind::check, "59|50|4;1|2"},
        {RecordKind::check, "59;50"},
        {RecordKind::check, "|50"},
        {RecordKind::check, "5|"},
        {RecordKind::check, "123456789012345678|1"},
        {RecordKind::check, "1|1234567890123456789"},
        {RecordKind::occupation, "1.5;2;4.25"},
        {RecordKind::occupation, "1.23457e+06;0;-3.5"},
        {RecordKind::occupation, "1.2.3"},
        {RecordKind::occupation, "1.;2"},
        {RecordKind::occupation, ".5"},
        {RecordKind::occupation, "1e5"},
        {RecordKind::occupation, "1|2"},
        {RecordKind::occupation, std::string(299, '1')},
        {RecordKind::occupation, std::string(300, '1') + ";2"},
        {RecordKind::occupation, std::string(400, '9') + "e+400"},
    };
    // Lists around the 8- and 64-byte bounds: runs of 17 to 20 digits, empty elements, a
    // wrong byte (a sign, a blank, a byte above 127) at each position of the first 80 bytes.
    for (RecordKind kind : {RecordKind::conso, RecordKind::check, RecordKind::occupation}) {
        // The elements differ in length on purpose. With its ";" the occupation element takes 8
        // bytes, so its separators fall at the same place in each group of eight, while the 10 and
        // 11 bytes of the others move through the group.
        const std::string element = kind == RecordKind::check        ? "1234|56789"
                                    : kind == RecordKind::occupation ? "20480.5"
                                                                     : "180001000";
        std::string list = element;
        while (list.size() < 100) list += ";" + element;
        cases.push_back({kind, list});
        // Every list has at least 100 bytes, so all 80 positions exist. Each kind adds 1 + 80 * (7
        // + 4) = 881 lists, 2,643 for the three.
        for (size_t at = 0; at < 80; ++at) {
            for (const char* wrong : {"-", " ", "\xc3", ";", "|", ".", "e"}) {
                std::string changed = list;
                // Overwrites one byte, so the length stays the same. Not every change spoils the
                // list: ";" at position 4 of "180001000" gives "1800;1000", two good elements.
                changed[at] = wrong[0];
                cases.push_back({kind, changed});
            }
            for (size_t run = 17; run <= 20; ++run) {
                std::string longer = list;
                // The digits are inserted, not written over, and join those beside them: 17 sevens
                // at position 0 of a conso list make a first number of 26 digits.
                longer.insert(at, std::string(run, '7'));
                cases.push_back({kind, longer});
            }
        }
    }
    // Counts the lists that were read, since parser and elements_ok would also agree if both
    // refused everything or accepted everything.
    size_t read = 0;
    for (const auto& [kind, list] : cases) {
        SCOPED_TRACE(list);
        const std::string line = line_of(kind, list);
        journals::Record record;
        std::string error;
        const bool parsed = journals::parse_record(line, record, error);
        // Parsing alone proves too little, because a line with a bad list may still be read with
        // part of the list moved into the description. The list counts as read only if the kind is
        // right, the record is not verbatim and the last value is the whole list. The test for
        // empty must stay before back().
        const bool list_read = parsed && !record.verbatim && record.kind == kind &&
                               !record.values.empty() && record.values.back() == list;
        EXPECT_EQ(list_read, elements_ok(kind, list));
        read += list_read;
    }
    // Both outcomes are met many times over.
    EXPECT_GT(read, 100u);
    // Together with the bound above, this asks for at least 101 lists of each outcome.
    EXPECT_LT(read, cases.size() - 100);
}

// The three number forms are not interchangeable: is_fixed refuses "1000.00000" for having five
// decimals instead of six, and "1000" for having none, while is_number also takes two decimals or
// an exponent. The message prefix needs a two-digit hour.
TEST(RecordDescriptions, NumbersAreCheckedTheWayTheTaskWritesThem) {
    EXPECT_TRUE(journals::is_fixed("1000.000000"));
    EXPECT_TRUE(journals::is_fixed("-0.500000"));
    EXPECT_FALSE(journals::is_fixed("1000.00000"));
    EXPECT_FALSE(journals::is_fixed("1000"));
    EXPECT_TRUE(journals::is_integer("-12"));
    EXPECT_FALSE(journals::is_integer("12a"));
    EXPECT_FALSE(journals::is_integer(""));
    EXPECT_TRUE(journals::is_number("3100.25"));
    EXPECT_TRUE(journals::is_number("1.23457e+06"));
    EXPECT_FALSE(journals::is_number("1.2.3"));
    EXPECT_TRUE(journals::is_msg_prefix("09:05:00 (1234):"));
    EXPECT_FALSE(journals::is_msg_prefix("9:05:00 (1234):"));
}

}  // namespace

// The writers hold their format strings against the record formats at compile time; the
// comparison must tell a changed line apart while taking any integer width as one conversion.
TEST(RecordFormats, SameLayoutTellsChangedLinesApart) {
    struct Case {
        const char* writer;
        const char* record;
        bool same;
    };
    // An integer conversion matches another of any width, so "%ld" stands for "%d", but "%s" or
    // "%f" in its place does not. All other characters must be equal, down to the last ";" and the
    // line feed.
    const Case cases[] = {
        {"%lld;run;%s;%lld\n", "%d;run;%s;%d\n", true},
        {"%ld;upload;%s\n", "%d;upload;%s\n", true},
        {"%lld;run;%s;%lld\n", "%d;run;%s;%d;\n", false},     // a field more in the record
        {"%lld;run;%s;%s\n", "%d;run;%s;%d\n", false},        // a text where a number stands
        {"%lld;duree|%s;%s;\n", "%d;duree;%s;%s;\n", false},  // another separator
        {"%lld;conso|%s;%s", "%d;conso|%s;%s\n", false},      // no line end
        {"%f;%d\n", "%d;%d\n", false},
    };
    // Called here as an ordinary function, so that a pair that differs is an expected answer; in a
    // compile-time check it would stop the build.
    for (const Case& c : cases) {
        EXPECT_EQ(record_formats::same_layout(c.writer, c.record), c.same) << c.writer << " / " << c.record;
    }
}
