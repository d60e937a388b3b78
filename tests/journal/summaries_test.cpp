// The daily summaries against journals that any uploader can write: no journal's size makes a
// statement too large, host counts stay exact whatever ids are claimed, one journal adds no more
// than its own share, journals without a timed record are counted, and a database of layout 3
// is moved to this one. Each on SQLite and on a real PostgreSQL server started by the test.
#include "journal/summaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "journal/database.h"
#include "journal/import.h"
#include "journal/schema.h"
#include "journal/report.h"
#include "layout3.h"
#include "report_database.h"
#include "sample_journals.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using journals::Chart;
using journals::ReportContent;

const Chart& chart(const ReportContent& content, const std::string& id) {
    for (const Chart& c : content.charts)
        if (c.id == id) return c;
    throw std::runtime_error("no chart " + id);
}

// The value of a bar of a chart of one dataset, by its label's start.
double bar(const Chart& c, const std::string& label_start) {
    for (size_t i = 0; i < c.labels.size(); ++i)
        if (c.labels[i].rfind(label_start, 0) == 0) return c.datasets.at(0).second.at(i);
    return -1;
}

// A journal as the task writes it, of one cycle: `gpus` GPU names in its host block and one
// task of each of `applications` applications.
std::string journal_of_names(long long gpus, long long applications) {
    std::string out =
        "12:00:00 (42): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n"
        "12:00:01 (42): cycle1\nhostid;7\np_model;Fixture CPU;8;8\n";
    for (long long i = 0; i < gpus; ++i)
        out += "GPU;NVIDIA;" + std::to_string(i) + ";Forged GPU " + std::to_string(i) +
               ";-1;20;1500\n";
    out += "No ATI library found.\n";
    for (long long i = 0; i < applications; ++i)
        out += "1700000000;resources;t" + std::to_string(i) + ";Fixture CPU;Alpha;a" +
               std::to_string(i) + "|A;x86_64-pc-linux-gnu;;1 CPUs\n";
    return out + "12:01:01 (42): cycle2\n";
}

class Summaries : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "postgresql") {
            server = std::make_unique<PostgresServer>();
            if (!server->running()) GTEST_SKIP() << server->why_not();
        }
        url = new_url("journals");
    }

    // A new, empty database.
    std::string new_url(const std::string& name) {
        return server ? server->new_database(name) : dir.file(name + ".db");
    }

    TempDir dir;
    std::unique_ptr<PostgresServer> server;
    std::string url;
};

// The host ids a journal claims are public, and so is the hash of a host set: ids were found
// whose hashes filled a sketch's registers, counting each as hundreds of hosts. Claimed here:
// an id for each register, of a hash that ranks it high. Hosts and a GPU's hosts stay exact.
TEST_P(Summaries, ForgedHostIdsAddOneHostEach) {
    constexpr int registers = 4096, honest = 300;
    std::vector<long long> forged;
    std::vector<bool> taken(registers);
    for (long long id = 1'000'000; forged.size() < registers; ++id) {
        const auto h = static_cast<uint64_t>(journals::host_hash(std::to_string(id)));
        const size_t index = h >> 52;
        if (!taken[index] && __builtin_clzll(h << 12) >= 7)
            taken[index] = true, forged.push_back(id);
    }
    ReportDatabase db(url);
    db.db->begin();
    for (int host = 0; host < honest; ++host) {
        const long long j = db.journal(host, 1'700'000'000);
        db.task(j, "honest" + std::to_string(host), "app", 3600, 1);
        db.gpu(j, "NVIDIA", 0, "GeForce RTX 4090");
    }
    for (long long id : forged) db.gpu(db.journal(id, 1'700'000'000), "NVIDIA", 0, "Forger's GPU");
    db.summarized();
    db.db->commit();
    const ReportContent content = journals::report_content(*db.db, {});
    EXPECT_EQ(content.summary.hosts, honest + registers);
    EXPECT_EQ(bar(chart(content, "gpus"), "NVIDIA Forger's GPU"), registers);
    EXPECT_EQ(bar(chart(content, "gpus"), "NVIDIA GeForce RTX 4090"), honest);
}

// A duration as the page labels it ("7.5 s", "54 min", "3.2 h", "2 d"), in hours.
double hours_of(const std::string& label) {
    char* unit = nullptr;
    const double value = std::strtod(label.c_str(), &unit);
    const std::string u = unit;
    if (u == " s") return value / 3600;
    if (u == " min") return value / 60;
    if (u == " h") return value;
    if (u == " d") return value * 24;
    ADD_FAILURE() << "not a duration: " << label;
    return NAN;
}

// One journal of many applications with outlandish tasks, one of many GPU names: each adds
// at most its bounds, the rest as one entry; the honest hosts' charts keep their axes and bars.
TEST_P(Summaries, OneJournalAddsNoMoreThanItsShare) {
    ReportDatabase db(url);
    db.db->begin();
    for (int host = 0; host < 40; ++host) {
        const long long j = db.journal(host, 1'700'000'000);
        for (int t = 0; t < 25; ++t)
            db.task(j, "honest" + std::to_string(host) + "_" + std::to_string(t), "app",
                    1800 + 60 * t, 1);
        db.gpu(j, "NVIDIA", 0, "GeForce RTX 4090");
    }
    const long long flood = db.journal(1'000, 1'700'000'000);
    for (int a = 0; a < 2'000; ++a) {
        db.task(flood, "flood" + std::to_string(a), "flood" + std::to_string(a), 90'000'000, 1);
        db.gpu(flood, "NVIDIA", a, "Flood GPU " + std::to_string(a));
    }
    db.db->commit();
    const ReportContent content = journals::report_content(db.summarized(), {});
    EXPECT_EQ(content.summary.tasks, 40 * 25 + 2'000);  // the totals stay exact
    EXPECT_EQ(content.summary.over_bounds, 1);
    EXPECT_EQ(content.summary.gpu_names,
              1 + static_cast<long long>(journals::journal_gpu_names_bound) + 1);
    EXPECT_EQ(content.summary.applications,
              1 + static_cast<long long>(journals::journal_applications_bound) + 1);
    // The flood's tasks within the bounds lie above the honest range, never in it.
    const Chart& elapsed = chart(content, "elapsed");
    ASSERT_FALSE(elapsed.labels.empty());
    EXPECT_EQ(elapsed.labels.back().rfind("> ", 0), 0u) << elapsed.labels.back();
    EXPECT_LT(hours_of(elapsed.labels.back().substr(2)), 2.0) << elapsed.labels.back();
    // The honest GPU leads, and the flood's names beyond the bounds are one host's.
    const Chart& gpus = chart(content, "gpus");
    EXPECT_EQ(gpus.labels.at(0), "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(bar(gpus, "NVIDIA GeForce RTX 4090"), 40);
    EXPECT_EQ(bar(gpus, "beyond one journal's bounds"), 1);
    EXPECT_EQ(bar(gpus, "other GPUs"), -1);
}

// The drawn task is put forward by hosts: the journals of the host whose id hashes lowest,
// however many, put forward one candidate of the day.
TEST_P(Summaries, OneHostsJournalsPutForwardOneCandidate) {
    long long lowest = 0;
    for (long long id = 1; id < 20'000; ++id)
        if (journals::host_hash(std::to_string(id)) < journals::host_hash(std::to_string(lowest)))
            lowest = id;
    ReportDatabase db(url);
    db.db->begin();
    for (int host = 0; host < 9; ++host) {
        const long long j = db.journal(100'000 + host, 1'700'000'000);
        db.task(j, "honest" + std::to_string(host), "app", 3600, 1, 10 + host);
    }
    for (long long k = 0; k < journals::summary_candidates_per_day + 20; ++k) {
        const long long j = db.journal(lowest, 1'700'000'000);
        db.task(j, "flood" + std::to_string(k), "app", 3600, 1, 5'000);
    }
    db.summarized();
    db.db->commit();
    const ReportContent content = journals::report_content(*db.db, {});
    const Chart& readings = chart(content, "readings");
    EXPECT_EQ(readings.title.find("flood"), std::string::npos) << readings.title;
    EXPECT_NE(readings.title.find("honest"), std::string::npos) << readings.title;
}

// A host that ran no task but this one writes no timed record: its journal, host and GPUs
// count, on the day it was imported.
TEST_P(Summaries, JournalsWithoutATimedRecordAreCounted) {
    const std::string file = dir.file("untimed.out");
    write_file(file,
               "12:00:00 (42): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n"
               "12:00:01 (42): cycle1\nhostid;77\np_model;Fixture CPU;8;8\n"
               "GPU;NVIDIA;0;GeForce GTX 1080;-1;20;1500\nNo ATI library found.\n"
               "12:01:01 (42): cycle2\n");
    std::unique_ptr<journals::Database> db = journals::open_database(url);
    journals::create_schema(*db);
    ASSERT_EQ(journals::import_journal(*db, file).outcome, journals::ImportOutcome::imported);
    const ReportContent content = journals::report_content(*db, {});
    EXPECT_EQ(content.summary.journals, 1);
    EXPECT_EQ(content.summary.untimed, 1);
    EXPECT_EQ(content.summary.hosts, 1);
    EXPECT_EQ(content.summary.tasks, 0);
    EXPECT_EQ(bar(chart(content, "gpus"), "NVIDIA GeForce GTX 1080"), 1);
}

// A database of layout 3 is moved to this one: every journal is summed again, and what layout
// 3 counted of a journal whose tasks were pruned stays, with its host.
TEST_P(Summaries, Layout3IsMovedAndPrunedJournalsKeepTheirCounts) {
    write_file(dir.file("host12.out"), sample::task_journal(12, 1'700'000'000));
    const std::string reference_url = new_url("reference");
    std::unique_ptr<journals::Database> reference = journals::open_database(reference_url);
    journals::create_schema(*reference);
    journals::import_journal(*reference, dir.file("host12.out"));
    const ReportContent kept = journals::report_content(*reference, {});

    std::unique_ptr<journals::Database> db = journals::open_database(url);
    journals::create_schema(*db);
    journals::import_journal(*db, dir.file("host12.out"));
    turn_into_layout_3(*db);
    // A journal of host 11, pruned, and what layout 3 counted of it on its day and month.
    const long long day = journals::day_of(1'690'000'000);
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(journals::host_hash("11")));
    db->execute(
        "INSERT INTO journals (id, identity, file_name, status, bytes, lines, host_id, "
        "last_time, imported_at, summarized, pruned_at) VALUES (100, 'pruned', "
        "'old.out', 'imported', 1, 1, 11, 1690000000, 1690000100, 1, 1695000000)");
    for (const std::string& period_day :
         {"0, " + std::to_string(day), "1, " + std::to_string(journals::month_of(day))}) {
        db->execute(
            "INSERT INTO summary_days (period, day, journals, tasks, readings, hosts) "
            "VALUES (" +
            period_day + ", 1, 5, 40, 's" + hash + "')");
        db->execute(
            "INSERT INTO summary_application_days (app, period, day, tasks, hosts) "
            "VALUES (1, " +
            period_day + ", 5, 's" + hash + "')");
        db->execute(
            "INSERT INTO summary_bins (figure, period, day, app, bucket, count, low, "
            "high) VALUES (0, " +
            period_day + ", 1, " + std::to_string(journals::sketch_bucket(1)) + ", 5, 1, 1)");
    }
    db->execute(
        "INSERT INTO summary_applications (id, key, project, user_friendly_name, app) "
        "VALUES (1, 'old key', 'Beta', 'Old App', 'old')");
    db.reset();

    db = journals::open_database(url);
    journals::create_schema(*db);
    EXPECT_EQ(journals::layout_version(*db), journals::schema_version);
    const ReportContent moved = journals::report_content(*db, {});
    EXPECT_EQ(moved.summary.journals, kept.summary.journals + 1);
    EXPECT_EQ(moved.summary.tasks, kept.summary.tasks + 5);
    EXPECT_EQ(moved.summary.readings, kept.summary.readings + 40);
    EXPECT_EQ(moved.summary.hosts, kept.summary.hosts + 1);
    EXPECT_EQ(moved.summary.applications, kept.summary.applications + 1);
    double elapsed = 0, kept_elapsed = 0;
    for (const auto& [label, values] : chart(moved, "elapsed").datasets)
        for (double v : values) elapsed += v;
    for (const auto& [label, values] : chart(kept, "elapsed").datasets)
        for (double v : values) kept_elapsed += v;
    EXPECT_EQ(elapsed, kept_elapsed + 5);
}

INSTANTIATE_TEST_SUITE_P(Journal, Summaries, ::testing::Values("sqlite", "postgresql"));

// A journal of as many GPU names and applications as an upload may hold is imported: the
// statements stay within both databases' limits on parameters (65,535 on PostgreSQL, 250,000
// on SQLite), and what it adds to the summaries is bounded.
class NameHeavyJournal : public ::testing::TestWithParam<std::tuple<const char*, long long>> {};

TEST_P(NameHeavyJournal, IsImportedWithinTheBounds) {
    const auto [backend, names] = GetParam();
    TempDir dir;
    std::unique_ptr<PostgresServer> server;
    std::string url = dir.file("journals.db");
    if (std::string(backend) == "postgresql") {
        server = std::make_unique<PostgresServer>();
        if (!server->running()) GTEST_SKIP() << server->why_not();
        url = server->new_database("journals");
    }
    const std::string file = dir.file("names.out");
    write_file(file, journal_of_names(names, names));
    std::unique_ptr<journals::Database> db = journals::open_database(url);
    journals::create_schema(*db);
    const journals::ImportResult result = journals::import_journal(*db, file);
    ASSERT_EQ(result.outcome, journals::ImportOutcome::imported);
    EXPECT_EQ(result.tasks, names);
    const ReportContent content = journals::report_content(*db, {});
    // The journal's names within the bounds, and its other names as one more entry.
    EXPECT_EQ(content.summary.gpu_names,
              static_cast<long long>(journals::journal_gpu_names_bound) + 1);
    EXPECT_EQ(content.summary.applications,
              static_cast<long long>(journals::journal_applications_bound) + 1);
    EXPECT_EQ(content.summary.over_bounds, 1);
}

INSTANTIATE_TEST_SUITE_P(Journal, NameHeavyJournal,
                         ::testing::Combine(::testing::Values("sqlite", "postgresql"),
                                            ::testing::Values(66'000LL, 250'001LL)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Host sets are written and read back exactly, whatever their keys; a text the program never
// writes is refused, never read as other hosts.
TEST(HostSet, TextHoldsTheKeysExactly) {
    const uint64_t top = ~uint64_t{0};
    const std::vector<std::vector<uint64_t>> cases = {
        {}, {0}, {1, 2, 3, 4}, {31, 32, 33}, {5, uint64_t{1} << 63, (uint64_t{1} << 63) + 7, top},
    };
    for (const auto& keys : cases) {
        journals::HostSet set;
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) set.add(*it);
        set.add(keys.empty() ? 9 : keys.front());  // a key met again adds nothing
        const journals::HostSet back = journals::HostSet::parse(set.text());
        std::vector<uint64_t> expected = keys.empty() ? std::vector<uint64_t>{9} : keys;
        EXPECT_EQ(back.keys(), expected) << set.text();
    }
    for (const char* text : {"s0123456789abcdef", "eP0", "e0", "eQP", "e!", "e0000000000000P"})
        EXPECT_THROW(journals::HostSet::parse(text), journals::DatabaseError) << text;
}

// A statement's error quotes at most a few hundred bytes of it, cut between characters.
TEST(DatabaseError, MessagesAreCutToAFewHundredBytes) {
    TempDir dir;
    std::unique_ptr<journals::Database> db = journals::open_database(dir.file("e.db"));
    try {
        db->execute("SELECT " + std::string(2'000'000, '('));
        FAIL() << "a statement of unbalanced brackets ran";
    } catch (const journals::DatabaseError& e) {
        EXPECT_LE(std::string(e.what()).size(), journals::database_error_bytes);
        EXPECT_EQ(std::string(e.what()).rfind("SQLite: ", 0), 0u) << e.what();
    }
    const std::string e_acute = "\xC3\xA9";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short", "short"},
        {std::string(400, 'x'), std::string(400, 'x')},
        {std::string(401, 'x'), std::string(397, 'x') + "..."},
        // The cut would fall inside a character: it goes before it.
        {std::string(396, 'x') + e_acute + e_acute + e_acute, std::string(396, 'x') + "..."},
        {std::string(395, 'x') + e_acute + e_acute + e_acute,
         std::string(395, 'x') + e_acute + "..."},
    };
    for (const auto& [what, cut] : cases) EXPECT_EQ(journals::brief_error(what), cut) << what;
}

}  // namespace
