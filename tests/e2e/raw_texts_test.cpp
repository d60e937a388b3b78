// Projects whose own words hold XML's special characters, which Debian's real BOINC client
// writes unescaped into client_state.xml and its GUI RPC replies: their tasks are reported as
// those of a plainly named project, and the task that watches them ends on time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common_defs.h"
#include "e2e/support/journal_lines.h"
#include "e2e/support/real_client.h"
#include "e2e/support/task_at_client.h"
#include "gui_rpc_client.h"
#include "journal/database.h"
#include "journal/import.h"
#include "journal/schema.h"
#include "record/check.h"
#include "support/temp_dir.h"

namespace {

constexpr int cycle_count = 4;
constexpr int cycle_length = 2;

struct Watched {
    const char* task;
    const char* project;
    const char* application;  // name|user-friendly name, as the records join them
};

// The plain demo project's one-CPU task first: the others must read like it.
const Watched plain_task = {"demo_wu_1_r0", "Sondrel demo", "demo_app|Demo application"};
const Watched odd_tasks[] = {
    {"lt_app_wu_r0", "A<B", "lt_app|Search <beta>"},
    {"amp<wu&_r0", "Tom & Jerry <Lab>", "amp<app&|Cat & Mouse <2>"},
};

// Each record that names the task, by its key word; a run record with its count.
std::multiset<std::string> records_of(const std::vector<std::string>& journal,
                                      const std::string& task) {
    std::multiset<std::string> kinds;
    for (const std::string& line : journal) {
        const std::vector<std::string> f = fields_of(line);
        if (f.size() < 3 || std::find(f.begin(), f.end(), task) == f.end()) continue;
        kinds.insert(f[1] == "run" && f.size() == 10 ? "run " + f[8] : f[1]);
    }
    return kinds;
}

bool has_line(const std::vector<std::string>& journal, const std::vector<std::string>& wanted) {
    return std::any_of(journal.begin(), journal.end(), [&](const std::string& line) {
        const std::vector<std::string> f = fields_of(line);
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return std::find(f.begin(), f.end(), w) != f.end();
        });
    });
}

TEST(RawTexts, OddlyNamedProjectsGiveTheRecordsOfPlainOnesAndTheTaskEndsOnTime) {
    TempDir parent;
    RealClientOptions options;
    options.ncpus = 6;  // every demo task and both odd ones run at once
    options.demo_tasks = true;
    options.odd_names = true;
    options.sondrel_cycles = cycle_count;
    options.sondrel_cycle_length = cycle_length;
    RealClient client(parent.file("client"), options);
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";

    // The client writes these texts back unescaped: the file Sondrel reads is the hard case.
    ASSERT_TRUE(wait_for(
        [&] {
            return read_file(client.data_dir() + "/client_state.xml")
                       .find("<project_name>Tom & Jerry <Lab></project_name>") != std::string::npos;
        },
        30))
        << "the client did not write the name unescaped";

    ASSERT_TRUE(wait_for(
        [&] {
            return task_at_client(client.port(), sondrel_result_name).state >=
                   RESULT_FILES_UPLOADED;
        },
        cycle_count * cycle_length + 60))
        << "the task did not end and upload on time";

    const std::string path = client.upload_dir() + "/" + sondrel_output_name;
    ASSERT_TRUE(std::filesystem::exists(path));
    const std::vector<std::string> journal = lines_of(read_file(path));
    EXPECT_EQ(journals::format_problems(path, journals::check_file(path)), "") << read_file(path);
    EXPECT_EQ(cycles_in(journal).size(), static_cast<size_t>(cycle_count)) << read_file(path);

    const std::multiset<std::string> plain = records_of(journal, plain_task.task);
    ASSERT_TRUE(plain.count("resources") && plain.lower_bound("run ") != plain.end() &&
                plain.lower_bound("run ")->rfind("run ", 0) == 0)
        << read_file(path);
    for (const Watched& odd : odd_tasks) {
        SCOPED_TRACE(odd.task);
        EXPECT_EQ(records_of(journal, odd.task), plain);
        EXPECT_TRUE(has_line(journal, {"resources", odd.task, odd.project, odd.application}));
        EXPECT_TRUE(has_line(journal, {"delai", odd.project, odd.application}));
        EXPECT_TRUE(has_line(journal, {"active_project", odd.project}));
        EXPECT_TRUE(has_line(journal, {"Dl_app", odd.project, odd.application})) << read_file(path);
    }
    // The plain project beside them keeps its entries read from the file.
    EXPECT_TRUE(has_line(journal, {"Dl_app", plain_task.project, plain_task.application}));

    // The project's side stores each text as the client holds it, in its own column, and the
    // odd tasks keep their received and deadline times.
    std::unique_ptr<journals::Database> db = journals::open_database(parent.file("journals.db"));
    journals::create_schema(*db);
    ASSERT_EQ(journals::import_journal(*db, path).outcome, journals::ImportOutcome::imported);
    for (const Watched& odd : odd_tasks) {
        SCOPED_TRACE(odd.task);
        const std::vector<journals::Row> rows = db->query(
            "SELECT project, app, user_friendly_name, received, deadline FROM tasks WHERE name = "
            "$1",
            {odd.task});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].value_or("NULL"), odd.project);
        EXPECT_EQ(rows[0][1].value_or("NULL") + "|" + rows[0][2].value_or("NULL"), odd.application);
        EXPECT_TRUE(rows[0][3].has_value() && rows[0][4].has_value());
    }
}

// A text the host's user gives the client through the GUI, kept raw in its state file beside
// the projects' words: a language with "<" and "&" costs the task none of the file's lists.
TEST(RawTexts, ALanguageSetThroughTheGuiLeavesTheStateFileReadable) {
    TempDir parent;
    RealClientOptions options;
    options.ncpus = 6;
    options.demo_tasks = true;
    options.odd_names = true;
    RealClient client(parent.file("client"), options);
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";

    // The client keeps the language in 16 bytes, read before it is unescaped.
    RPC_CLIENT rpc;
    ASSERT_EQ(rpc.init("127.0.0.1", client.port()), 0);
    ASSERT_EQ(rpc.set_language("de&lt;C &amp;"), 0);
    ASSERT_TRUE(wait_for(
        [&] {
            return read_file(client.data_dir() + "/client_state.xml")
                       .find("<language>de<C &</language>") != std::string::npos;
        },
        30))
        << "the client did not write the language unescaped";
    // Started, as the state file's active tasks show (libboinc's own parser, which the helper
    // uses, cannot read the raw names of the odd tasks' replies).
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string state = read_file(client.data_dir() + "/client_state.xml");
            return std::all_of(std::begin(odd_tasks), std::end(odd_tasks), [&](const Watched& w) {
                return state.find(std::string("<result_name>") + w.task + "</result_name>") !=
                       std::string::npos;
            });
        },
        30))
        << "the client did not start the odd tasks";

    const std::string slot = client.data_dir() + "/slots/sondrel";
    std::filesystem::create_directories(slot);
    const std::string command = client.test_mode_command(slot, "-c 1 -n 2 > run.log 2>&1");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(slot + "/run.log");
    const std::string path = slot + "/out";
    const std::vector<std::string> journal = lines_of(read_file(path));
    EXPECT_EQ(journals::format_problems(path, journals::check_file(path)), "") << read_file(path);
    for (const Watched& watched : {plain_task, odd_tasks[0], odd_tasks[1]}) {
        SCOPED_TRACE(watched.task);
        EXPECT_TRUE(has_line(journal, {"Dl_app", watched.project, watched.application}))
            << read_file(path);
    }
}

}  // namespace
