/*
 * Runs passes of closing finished tasks and tracking output files against global tables, then
 * checks the journal text and what the tables still hold. A typical test seeds collection,
 * resources_map and output_size_map, offers the client's state as client_state.xml or through a
 * fake RPC server, sets the active list and makes one pass. A known task that is absent from the
 * active list gets its closing records and disappears from the tables. The tables are
 * process-wide, so the fixture resets them before each test. Later tests cover output file sizes,
 * the Activetask lines and the pruning of the input file table.
 */
#include "accounting/completion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounting/survey.h"
#include "client/link.h"
#include "client/state_document.h"
#include "fakes/fake_rpc_server.h"
#include "frame/clock.h"
#include "frame/journal.h"
#include "frame/options.h"
#include "frame/state.h"
#include "support/process_state.h"
#include "support/record_lines.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

// Five parts separated by ";", with the application pair "alpha|Alpha App" counting as one. The
// last part is the plan class, "mt", the same one the result XML below carries.
const char* const description =
    "Intel(R) Core(TM) i5;Example;alpha|Alpha App;x86_64-pc-linux-gnu;mt";
// Ends in ";" because the plan class and CPU time are appended directly: for an uploaded task the
// text becomes "...;1234.000000;mt;123.456789". With nothing appended, the record simply ends in
// an empty field.
const char* const input_text = "Example;alpha|Alpha App;1234.000000;";

// Run and resources_map are keyed by name and description together, while the other per-task
// tables use the name alone. A lookup by name in those two would find nothing.
std::string task_key(const std::string& task_name) { return task_name + ";" + description; }

// The default times have six decimals because a state read from the file reaches the journal with
// its digits unchanged, which the expected lines rely on.
std::string state_result_xml(const std::string& name, const std::string& state,
                             const std::string& cpu = "123.456789",
                             const std::string& elapsed = "130.250000") {
    return "<result>\n<name>" + name + "</name>\n<final_cpu_time>" + cpu +
           "</final_cpu_time>\n<final_elapsed_time>" + elapsed + "</final_elapsed_time>\n<state>" +
           state + "</state>\n<plan_class>mt</plan_class>\n" + "</result>\n";
}

std::string rpc_result(const std::string& name, int state, bool ready_to_report) {
    return rpc_result_xml("<name>" + name + "</name>\n<state>" + std::to_string(state) +
                          "</state>\n<final_cpu_time>123.956789</final_cpu_time>\n" +
                          "<final_elapsed_time>130.750000</final_elapsed_time>\n" +
                          "<plan_class>mt</plan_class>\n" +
                          (ready_to_report ? "<ready_to_report/>\n" : ""));
}

class CompletionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The journal is directed to "out" in the temporary directory, the same file that
        // journal_text() reads back.
        reset_process_state(dir.file("out"));
        run_options.data_dir = dir.path();
        // This is the leading time of the records expected below. The clock starts at 5000
        // instead, so a record stamped with the current time would not match.
        progress.cycle_start = 1000;
        clock = std::make_unique<VirtualClock>(5000);
    }
    std::unique_ptr<VirtualClock> clock;  // sleeps advance it at once and are recorded

    std::string project_dir() const { return dir.file("projects/example.org"); }

    // A task as the survey and the per-task accounting leave it after a few executing cycles.
    void add_known_task(const std::string& name) {
        collection.Result[name] = description;
        collection.Dir[name] = project_dir();
        collection.Nb_file_result[name] = 0;
        collection.Download[name] = input_text;
        // Delai appears in none of the expected closing records; it is set so that
        // expect_forgotten() has an entry whose removal it can check.
        collection.Delai[name] = "100;200";
        // The fraction shows that the run record cuts the count to a whole number: 3.7 is written
        // as 3.
        collection.Run[task_key(name)] = 3.7;
        resources_map[task_key(name)] = "1 CPUs";
    }
    // Adds the values that a task only has once it has been measured. Occupation, Conso and Check
    // each lead to a record of their own, so tests that skip this call expect none of the three.
    // The two releve values reach no record but must be forgotten as well.
    void add_readings(const std::string& name) {
        collection.Ecart_releve[name] = 39.6;
        collection.Prochain_releve[name] = 960.0;
        collection.Occupation[name] = std::string(description) + ";1.5";
        collection.Conso[name] = std::string(description) + ";1048575";
        collection.Check[name] = std::string(description) + ";59|50";
    }

    // An empty list still writes a readable document that names no task. That differs from having
    // no file at all, in which case the state is requested from the RPC server.
    void write_state(const std::vector<std::string>& results) {
        std::string xml = "<client_state>\n";
        for (const auto& result : results) xml += result;
        write_file(dir.file("client_state.xml"), xml + "</client_state>\n");
    }

    void set_active(const std::vector<std::string>& names) {
        client_link.active_results.clear();
        for (const auto& name : names) {
            // The list takes over the raw pointer; the fixture keeps no copy and never deletes it.
            auto* result = new RESULT();
            // The name field is an array of fixed size: snprintf cuts a longer name and still ends
            // it with a zero byte.
            std::snprintf(result->name, sizeof result->name, "%s", name.c_str());
            client_link.active_results.results.push_back(result);
        }
    }

    void use_server(FakeRpcServer& server) {
        client_link.rpc_port = server.port();
        client_link.receive_timeout_ms = 2000;
    }

    // Every line also matches its record's shared description.
    std::string journal_text() {
        // Lines still buffered in the journal would be missing from the file. The text returned is
        // the whole file so far, so a second call in one test also sees the earlier lines.
        journal.flush();
        std::string text = read_file(dir.file("out"));
        EXPECT_EQ(record_problems(text), "");
        return text;
    }

    // True when no table, in memory or in the cache text, still mentions the task.
    static void expect_forgotten(const std::string& name) {
        // The checks use count() because operator[] would insert the very entry whose absence is
        // being tested.
        EXPECT_FALSE(collection.Result.count(name));
        EXPECT_FALSE(collection.Dir.count(name));
        EXPECT_FALSE(collection.Nb_file_result.count(name));
        EXPECT_FALSE(collection.Download.count(name));
        EXPECT_FALSE(collection.Upload.count(name));
        EXPECT_FALSE(collection.Duree.count(name));
        EXPECT_FALSE(collection.Delai.count(name));
        EXPECT_FALSE(collection.Conso.count(name));
        EXPECT_FALSE(collection.Check.count(name));
        EXPECT_FALSE(collection.Occupation.count(name));
        EXPECT_FALSE(collection.Ecart_releve.count(name));
        EXPECT_FALSE(collection.Prochain_releve.count(name));
        EXPECT_FALSE(collection.Run.count(task_key(name)));
        EXPECT_FALSE(resources_map.count(task_key(name)));
        for (const auto& [key, size] : collection.Size_file_result) {
            // Keys here are the task name, "_" and a file index, and rfind at position 0 is a
            // "starts with" test. The added "_" matters: "wu_alpha_0_1" belongs to wu_alpha_0,
            // whereas "wu_alpha_01_0" would not.
            EXPECT_NE(key.rfind(name + "_", 0), 0u) << key;
        }
        // This is a plain substring search over the whole cache text, so a task that stays in the
        // tables must not have a name containing this one.
        EXPECT_EQ(cache_text(collection).find(name), std::string::npos);
    }

    TempDir dir;
};

// The work unit is the name without its last "_" part. The conso, check and duree records carry
// "wu_alpha" after their key word, while the run record carries the full name.
const std::string alpha = "wu_alpha_0";

TEST_F(CompletionTest, UploadedTaskFromFileReportsEverythingInOrderAndIsForgotten) {
    add_known_task(alpha);
    add_readings(alpha);
    collection.Nb_file_result[alpha] = 2;
    collection.Size_file_result[alpha + "_0"] = 1000;
    collection.Size_file_result[alpha + "_1"] = 500;
    // Belongs to another task, so it must survive the removal of the entries that start with
    // "wu_alpha_0_".
    collection.Size_file_result["wu_beta_0_0"] = 7;
    output_size_map[alpha] = "1500.000000";
    write_state({state_result_xml(alpha, "5")});
    set_active({"wu_beta_0"});

    close_finished_results();

    const std::string d = description;
    // The order is that of the closing steps, upload first and run last. Duree and run end in an
    // extra ";", an empty last field that the stored texts do not contain.
    EXPECT_EQ(journal_text(), "1000;upload;" + d + ";1500.000000;123.456789\n" + "1000;download;" +
                                  input_text + "mt;123.456789\n" + "1000;conso|wu_alpha;" + d +
                                  ";1048575\n" + "1000;check|wu_alpha;" + d + ";59|50\n" +
                                  "1000;occupation;" + d + ";1.5\n" + "1000;duree|wu_alpha;" + d +
                                  ";123.456789;130.250000;\n" + "1000;run;wu_alpha_0;" + d +
                                  ";3;1 CPUs;\n");
    expect_forgotten(alpha);
    EXPECT_FALSE(output_size_map.count(alpha));
    EXPECT_EQ(collection.Size_file_result.count("wu_beta_0_0"), 1u);
}

// No readings are added, so the conso, check and occupation records are absent and the remaining
// four keep their order.
TEST_F(CompletionTest, UploadedTaskFromRpcCarriesWholeSeconds) {
    FakeRpcServer server;
    use_server(server);
    server.set_reply("get_results_all", rpc_results_reply({rpc_result(alpha, 5, true)}));
    add_known_task(alpha);
    output_size_map[alpha] = "1500.000000";
    set_active({});

    close_finished_results();

    const std::string d = description;
    EXPECT_EQ(journal_text(), "1000;upload;" + d + ";1500.000000;123\n" + "1000;download;" +
                                  input_text + "mt;123\n" + "1000;duree|wu_alpha;" + d +
                                  ";123;130;\n" + "1000;run;wu_alpha_0;" + d + ";3;1 CPUs;\n");
    expect_forgotten(alpha);
}

// Tasks that are not (yet) uploaded as the client reports them: nothing is composed, and the
// task is closed with the records that exist.
struct NotUploadedCase {
    // Also serves as the test name suffix, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* label;
    bool from_file;
    int state;
    // Used only for the RPC cases; the XML written for the file has no such element.
    bool ready_to_report;
};

// GoogleTest finds this by argument-dependent lookup and prints the label; otherwise a failure
// would show the struct as raw bytes.
void PrintTo(const NotUploadedCase& c, std::ostream* out) { *out << c.label; }

class NotUploadedTest : public CompletionTest,
                        public ::testing::WithParamInterface<NotUploadedCase> {};

// An output size is known, yet no upload record may appear, and the download text stays without
// plan class and CPU time. The task is still forgotten, since leaving the active list is enough to
// close it.
TEST_P(NotUploadedTest, ClosesWithoutUploadOrDuree) {
    const auto& c = GetParam();
    FakeRpcServer server;
    use_server(server);
    if (c.from_file) {
        write_state({state_result_xml(alpha, std::to_string(c.state))});
    } else {
        server.set_reply("get_results_all",
                         rpc_results_reply({rpc_result(alpha, c.state, c.ready_to_report)}));
    }
    add_known_task(alpha);
    output_size_map[alpha] = "1500.000000";
    set_active({});

    close_finished_results();

    EXPECT_EQ(journal_text(), std::string("1000;download;") + input_text + "\n" +
                                  "1000;run;wu_alpha_0;" + description + ";3;1 CPUs;\n");
    expect_forgotten(alpha);
}

// Over RPC both conditions are needed: state 4 fails although ready to report, and state 5 fails
// without it. From the file, state 5 alone is enough, as the tests above show.
INSTANTIATE_TEST_SUITE_P(States, NotUploadedTest,
                         ::testing::Values(NotUploadedCase{"file_uploading", true, 4, false},
                                           NotUploadedCase{"file_computing", true, 2, false},
                                           NotUploadedCase{"rpc_uploading", false, 4, true},
                                           NotUploadedCase{"rpc_uploaded_not_ready", false, 5,
                                                           false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A name the client lists twice is judged by its first listing, for every task of a pass,
// whether the client's state comes from the file or from the all-results list.
class FirstListingTest : public CompletionTest, public ::testing::WithParamInterface<bool> {};

// Alpha is listed as 4 then 5 and beta as 5 then 4, so taking the last listing would swap their
// outcomes. Gamma is uploaded but still active, which must keep it in the tables and out of the
// journal.
TEST_P(FirstListingTest, DecidesForEveryFinishedTaskOfThePass) {
    const bool from_file = GetParam();
    const std::string beta = "wu_beta_0";
    const std::string gamma = "wu_gamma_0";
    FakeRpcServer server;
    use_server(server);
    if (from_file) {
        write_state({state_result_xml(alpha, "4"), state_result_xml(alpha, "5"),
                     state_result_xml(beta, "5"), state_result_xml(beta, "4"),
                     state_result_xml(gamma, "5")});
    } else {
        server.set_reply("get_results_all",
                         rpc_results_reply({rpc_result(alpha, 4, true), rpc_result(alpha, 5, true),
                                            rpc_result(beta, 5, true), rpc_result(beta, 4, true),
                                            rpc_result(gamma, 5, true)}));
    }
    for (const std::string& name : {alpha, beta, gamma}) add_known_task(name);
    set_active({gamma});

    close_finished_results();

    const std::string journal = journal_text();
    EXPECT_EQ(journal.find("duree|wu_alpha;"), std::string::npos);
    EXPECT_NE(journal.find("duree|wu_beta;"), std::string::npos);
    EXPECT_EQ(journal.find("wu_gamma"), std::string::npos);
    expect_forgotten(alpha);
    expect_forgotten(beta);
    EXPECT_EQ(collection.Result.count(gamma), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sources, FirstListingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "file" : "rpc"; });

TEST_F(CompletionTest, TaskMissingFromTheClientsStateIsClosedWithWhatExists) {
    // The state can be read but lacks the task, so the pass goes on and closes it. Compare the
    // test with an unavailable state, where the tasks are kept.
    write_state({state_result_xml("someone_else_0", "5")});
    add_known_task(alpha);
    set_active({});

    close_finished_results();

    EXPECT_EQ(journal_text(), std::string("1000;download;") + input_text + "\n" +
                                  "1000;run;wu_alpha_0;" + description + ";3;1 CPUs;\n");
    expect_forgotten(alpha);
}

// Without an entry in output_size_map there is no upload record, even though the client reports
// the task uploaded. The download and duree texts need only the client's times and are still
// composed.
TEST_F(CompletionTest, NeverExecutedTaskHasNoReadingsAndRunCountZero) {
    write_state({state_result_xml(alpha, "5")});
    add_known_task(alpha);
    collection.Run[task_key(alpha)] = 0.0;
    set_active({});

    close_finished_results();

    const std::string d = description;
    EXPECT_EQ(journal_text(), "1000;download;" + std::string(input_text) + "mt;123.456789\n" +
                                  "1000;duree|wu_alpha;" + d + ";123.456789;130.250000;\n" +
                                  "1000;run;wu_alpha_0;" + d + ";0;1 CPUs;\n");
    expect_forgotten(alpha);
}

TEST_F(CompletionTest, OnlyTasksMissingFromTheActiveListAreClosed) {
    // Without a readable state the pass would stop at the first task and close nothing.
    write_state({});
    for (const char* name : {"a_0", "b_0", "c_0"}) add_known_task(name);
    // Names compare whole and byte by byte: a prefix or another case is not the same task.
    set_active({"b_0", "a_", "C_0"});

    close_finished_results();

    EXPECT_FALSE(collection.Result.count("a_0"));
    EXPECT_TRUE(collection.Result.count("b_0"));
    EXPECT_FALSE(collection.Result.count("c_0"));
    EXPECT_TRUE(collection.Run.count(task_key("b_0")));
    const std::string journal = journal_text();
    EXPECT_NE(journal.find(";run;a_0;"), std::string::npos);
    EXPECT_EQ(journal.find(";run;b_0;"), std::string::npos);
    EXPECT_NE(journal.find(";run;c_0;"), std::string::npos);
}

TEST_F(CompletionTest, EmptyActiveListClosesEveryKnownTask) {
    write_state({});
    for (const char* name : {"a_0", "b_0", "c_0"}) add_known_task(name);
    // An empty list means that no task is active, not that the list is unknown.
    set_active({});

    close_finished_results();

    EXPECT_TRUE(collection.Result.empty());
    EXPECT_TRUE(collection.Run.empty());
    EXPECT_TRUE(resources_map.empty());
    const std::string journal = journal_text();
    // Closed in key order of the Result table.
    const auto a = journal.find(";run;a_0;"), b = journal.find(";run;b_0;"),
               c = journal.find(";run;c_0;");
    // Checking c alone is enough: npos is the largest value, so a < b < c with a real c proves
    // that all three were found.
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(CompletionTest, SpecialCasesOfTheRecords) {
    // A name without "_" is its own work unit; an unmeasured download is never written; a task
    // restored from the cache and not active since has no resources.
    write_state({state_result_xml("plain", "5")});
    add_known_task("plain");
    add_readings("plain");
    collection.Download["plain"] = "inconnu";
    // Must follow add_known_task(), which fills this table. The run record then ends right after
    // the count, as ";3;".
    resources_map.clear();
    set_active({});

    close_finished_results();

    const std::string d = description;
    EXPECT_EQ(journal_text(), "1000;conso|plain;" + d + ";1048575\n" + "1000;check|plain;" + d +
                                  ";59|50\n" + "1000;occupation;" + d + ";1.5\n" +
                                  "1000;duree|plain;" + d + ";123.456789;130.250000;\n" +
                                  "1000;run;plain;" + d + ";3;\n");
    expect_forgotten("plain");
}

TEST_F(CompletionTest, TaskNameIsBoundAsAValueInTheQuery) {
    const std::string odd = "it's_[1]\"or\"_0";
    // The decoy comes first with other times: a query that broke on the quotes or brackets and
    // matched any result would bring 1.0 and 2.0 into the texts.
    write_state({state_result_xml("decoy_0", "5", "1.0", "2.0"),
                 state_result_xml(odd, "5")});  // the client writes names as they are
    collection.Result[odd] = description;
    collection.Download[odd] = input_text;

    ASSERT_EQ(wu_terminee(odd), 0);

    EXPECT_EQ(collection.Download[odd], std::string(input_text) + "mt;123.456789");
    EXPECT_EQ(collection.Duree[odd], std::string(description) + ";123.456789;130.250000");
}

// Two calls on the same task show which texts are kept. An existing Duree stays, and Download gets
// its ending once, not twice. Upload is different: a new output size composes it again, so it ends
// with 20.000000.
TEST_F(CompletionTest, ComposedTextsAreNotExtendedOrReplacedAgain) {
    write_state({state_result_xml(alpha, "5")});
    add_known_task(alpha);
    collection.Duree[alpha] = "earlier";
    output_size_map[alpha] = "10.000000";

    ASSERT_EQ(wu_terminee(alpha), 0);
    output_size_map[alpha] = "20.000000";
    client_state.invalidate();
    ASSERT_EQ(wu_terminee(alpha), 0);

    EXPECT_EQ(collection.Duree[alpha], "earlier");
    EXPECT_EQ(collection.Download[alpha], std::string(input_text) + "mt;123.456789");
    EXPECT_EQ(collection.Upload[alpha], std::string(description) + ";20.000000;123.456789");
    EXPECT_FALSE(output_size_map.count(alpha));
}

TEST_F(CompletionTest, UnavailableStateStopsThePassAtTheFirstTask) {
    FakeRpcServer server;
    use_server(server);
    // With no state file written, the server is the only source, and it closes the connection
    // without a usable reply.
    server.set_behaviour("get_results_all", FakeRpcServer::Behaviour::close_early);
    for (const char* name : {"a_0", "b_0", "c_0"}) add_known_task(name);
    set_active({});

    testing::internal::CaptureStderr();
    close_finished_results();
    const std::string errors = testing::internal::GetCapturedStderr();

    // One request, no wait of the link for a second one, and every task is kept.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"get_results_all"});
    EXPECT_EQ(clock->slept_ms(), 0);
    EXPECT_NE(errors.find(" Erreur wu_terminee (chargement state)\n"), std::string::npos);
    // The first and last occurrence are at the same place, so the message was printed once, not
    // once for each of the three tasks.
    EXPECT_EQ(errors.find("Erreur wu_terminee"), errors.rfind("Erreur wu_terminee"));
    EXPECT_EQ(collection.Result.size(), 3u);
    EXPECT_EQ(collection.Run.size(), 3u);
    EXPECT_EQ(journal_text(), "");

    // The next cycle, with the state back, closes them all.
    write_state({});
    clock->set_seconds(clock->seconds() + 60);
    close_finished_results();
    EXPECT_TRUE(collection.Result.empty());
    EXPECT_NE(journal_text().find(";run;c_0;"), std::string::npos);
}

TEST_F(CompletionTest, OutputFilesAreSummedWithTheirLastSeenSizes) {
    add_known_task(alpha);
    write_file(project_dir() + "/" + alpha + "_0", std::string(1000, 'x'));
    write_file(project_dir() + "/" + alpha + "_1", std::string(500, 'y'));

    // Each pass probes one index beyond the known count.
    track_output_files();
    EXPECT_EQ(collection.Nb_file_result[alpha], 1);
    EXPECT_EQ(output_size_map[alpha], "1000.000000");
    track_output_files();
    EXPECT_EQ(collection.Nb_file_result[alpha], 2);
    EXPECT_EQ(output_size_map[alpha], "1500.000000");
    track_output_files();
    EXPECT_EQ(collection.Nb_file_result[alpha], 2);

    // One of the two files is gone, but its last seen size still counts: 1000 + 500 stays 1500.
    // The final texts are composed only when none of the known files is left.
    std::filesystem::remove(project_dir() + "/" + alpha + "_0");
    track_output_files();
    EXPECT_EQ(output_size_map[alpha], "1500.000000");
    EXPECT_EQ(collection.Size_file_result[alpha + "_0"], 1000.0);
    EXPECT_EQ(collection.Size_file_result[alpha + "_1"], 500.0);
}

// Index 0 has no file, but the known count of 1 makes the pass look at indexes 0 and 1. Finding
// index 1 moves the count to 2, and the sum holds only the 300 bytes seen.
TEST_F(CompletionTest, MarkIsOneBeyondTheHighestIndexFound) {
    add_known_task(alpha);
    collection.Nb_file_result[alpha] = 1;
    write_file(project_dir() + "/" + alpha + "_1", std::string(300, 'y'));

    track_output_files();

    EXPECT_EQ(collection.Nb_file_result[alpha], 2);
    EXPECT_EQ(output_size_map[alpha], "300.000000");
}

TEST_F(CompletionTest, AllOutputFilesGoneComposesTheFinalTextsAtOnce) {
    add_known_task(alpha);
    write_file(project_dir() + "/" + alpha + "_0", std::string(1000, 'x'));
    write_file(project_dir() + "/" + alpha + "_1", std::string(500, 'y'));
    // Two passes are needed because each can discover only one more file; after a single pass the
    // size would be 1000, not 1500.
    track_output_files();
    track_output_files();
    write_state({state_result_xml(alpha, "5")});
    std::filesystem::remove(project_dir() + "/" + alpha + "_0");
    std::filesystem::remove(project_dir() + "/" + alpha + "_1");

    track_output_files();

    EXPECT_EQ(collection.Upload[alpha], std::string(description) + ";1500.000000;123.456789");
    EXPECT_EQ(collection.Duree[alpha], std::string(description) + ";123.456789;130.250000");
    EXPECT_EQ(collection.Download[alpha], std::string(input_text) + "mt;123.456789");
    // The tracking entries go, but the Result entry must stay, because the closing pass still has
    // to write this task's records.
    EXPECT_FALSE(collection.Dir.count(alpha));
    EXPECT_FALSE(collection.Nb_file_result.count(alpha));
    EXPECT_FALSE(collection.Size_file_result.count(alpha + "_0"));
    EXPECT_FALSE(collection.Size_file_result.count(alpha + "_1"));
    EXPECT_TRUE(collection.Result.count(alpha));
    EXPECT_EQ(journal_text(), "");

    // Tracking has stopped; the records follow when the task leaves the active list.
    track_output_files();
    EXPECT_FALSE(collection.Nb_file_result.count(alpha));
    set_active({});
    close_finished_results();
    const std::string journal = journal_text();
    // Position 0 makes this a "starts with" test: the upload record must be the first line of the
    // journal.
    EXPECT_EQ(journal.rfind("1000;upload;", 0), 0u) << journal;
    EXPECT_NE(journal.find("1000;duree|wu_alpha;"), std::string::npos);
}

TEST_F(CompletionTest, OutputFilesGoneWithoutTheClientsStateKeepTheirEntries) {
    FakeRpcServer server;
    use_server(server);
    server.set_behaviour("get_results_all", FakeRpcServer::Behaviour::close_early);
    add_known_task("a_0");
    add_known_task("b_0");
    add_known_task("c_0");
    // A known count with no file on disk is how a task looks once its output files have gone. Both
    // a_0 and b_0 are in this condition, so both need the client's state.
    collection.Nb_file_result["a_0"] = 1;
    collection.Size_file_result["a_0_0"] = 10;
    collection.Nb_file_result["b_0"] = 1;
    collection.Size_file_result["b_0_0"] = 20;
    write_file(project_dir() + "/c_0_0", std::string(40, 'z'));

    testing::internal::CaptureStderr();
    track_output_files();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(server.requests(), std::vector<std::string>{"get_results_all"});
    EXPECT_EQ(clock->slept_ms(), 0);
    // Keeping the directory, count and sizes lets a later pass try again; dropping them now would
    // lose the final texts.
    EXPECT_TRUE(collection.Dir.count("a_0"));
    EXPECT_EQ(collection.Nb_file_result["a_0"], 1);
    EXPECT_EQ(collection.Size_file_result["b_0_0"], 20.0);
    // The other tasks are still measured in the same pass.
    EXPECT_EQ(output_size_map["c_0"], "40.000000");
}

// When the client reports many tasks at once, all their output files go in the same second:
// one pass reads the client's state once for all of them, and judges each by its own entry.
TEST_F(CompletionTest, OutputFilesGoneForSeveralTasksReadTheClientsStateOncePerPass) {
    FakeRpcServer server;
    use_server(server);
    server.set_reply("get_results_all",
                     rpc_results_reply({rpc_result("a_0", 5, true), rpc_result("b_0", 4, true),
                                        rpc_result("c_0", 5, true)}));
    for (const std::string name : {"a_0", "b_0", "c_0"}) {
        add_known_task(name);
        collection.Nb_file_result[name] = 1;
        collection.Size_file_result[name + "_0"] = 10;
        output_size_map[name] = "10.000000";
    }

    track_output_files();

    EXPECT_EQ(server.requests(), std::vector<std::string>{"get_results_all"});
    EXPECT_TRUE(collection.Duree.count("a_0"));
    EXPECT_FALSE(collection.Duree.count("b_0"));
    EXPECT_TRUE(collection.Duree.count("c_0"));
    for (const std::string name : {"a_0", "b_0", "c_0"}) {
        // Tracking also ends for b_0, which is not uploaded and gets no duree text: once the state
        // has been read, the directory entry is dropped whatever the state says.
        EXPECT_FALSE(collection.Dir.count(name)) << name;
    }

    // The next pass finds nothing left to track and asks nothing.
    track_output_files();
    // The server's list of requests keeps growing, so a size still at 1 means that the second pass
    // sent none.
    EXPECT_EQ(server.requests().size(), 1u);
}

// A count of 0 means that no file was ever seen, which is not the same as files having gone: a_0
// stays tracked and gets no size. Without a directory entry, b_0 is not tracked at all.
TEST_F(CompletionTest, TasksWithoutOutputFilesOrDirectoryAreLeftAlone) {
    add_known_task("a_0");
    add_known_task("b_0");
    collection.Dir.erase("b_0");

    track_output_files();

    EXPECT_EQ(collection.Nb_file_result["a_0"], 0);
    EXPECT_TRUE(collection.Dir.count("a_0"));
    EXPECT_FALSE(output_size_map.count("a_0"));
    EXPECT_FALSE(output_size_map.count("b_0"));
}

TEST_F(CompletionTest, ActiveTaskLinesFollowTheListOrder) {
    // Zeta, Alpha, Mu is neither ascending nor descending, so any sorting would show. Two
    // descriptions have an empty plan class and end in ";", which gives ";;" before the resources.
    const std::string z = "cpu;Zeta;z|Z;x86_64-pc-linux-gnu;",
                      a = "cpu;Alpha;a|A;x86_64-pc-linux-gnu;cuda",
                      m = "cpu;Mu;m|M;x86_64-pc-linux-gnu;";
    active_task_list = {z + ";1 CPUs", a + ";0.5 CPUs, 1 NVIDIA GPU", m + ";1 CPUs"};

    write_active_task_lines();

    EXPECT_EQ(journal_text(), "Activetask\t" + z + ";1 CPUs\nActivetask\t" + a +
                                  ";0.5 CPUs, 1 NVIDIA GPU\nActivetask\t" + m + ";1 CPUs\n");
}

TEST_F(CompletionTest, PruningDropsOnlyInputFilesThatAreGone) {
    // The table is keyed by full path, and the second file is never created, so only its entry
    // exists.
    const std::string kept = project_dir() + "/input_a", gone = project_dir() + "/input_b";
    write_file(kept, "data");
    collection.File[kept] = 4;
    collection.File[gone] = 8;

    prune_file_table();

    EXPECT_EQ(collection.File.size(), 1u);
    EXPECT_TRUE(collection.File.count(kept));
}

}  // namespace
