/*
 * Checks the count of newly received results and the writers of the Dl_app and run records, using
 * a fake RPC server, a state file on disk and a virtual clock. The functions under test work on
 * process-wide state, so a test fills the tables of collection, calls one function, then compares
 * the journal file and the tables with what it expects. The fixture puts the last count at 10000
 * and the clock at 50000, and the received times in the replies are chosen around the first of
 * these.
 */
#include "accounting/new_work_units.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounting/survey.h"
#include "client/link.h"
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

const char* const url = "http://example.org/";
const char* const alpha_key = "Example;alpha|Alpha App";
const char* const beta_key = "Example;beta|Beta App";

// A result reaches its key in steps: work unit to app_name, app_name to user_friendly_name, and
// project_url to project_name. The app nameless has no friendly name, so a result of wn1 breaks
// the chain at that step.
const char* const state_xml =
    "<client_state>\n"
    "<project>\n<master_url>http://example.org/</master_url>\n"
    "<project_name>Example</project_name>\n</project>\n"
    "<app>\n<name>alpha</name>\n<user_friendly_name>Alpha App</user_friendly_name>\n</app>\n"
    "<app>\n<name>beta</name>\n<user_friendly_name>Beta App</user_friendly_name>\n</app>\n"
    "<app>\n<name>nameless</name>\n</app>\n"
    "<workunit>\n<name>wa1</name>\n<app_name>alpha</app_name>\n</workunit>\n"
    "<workunit>\n<name>wa2</name>\n<app_name>alpha</app_name>\n</workunit>\n"
    "<workunit>\n<name>wa3</name>\n<app_name>alpha</app_name>\n</workunit>\n"
    "<workunit>\n<name>wb1</name>\n<app_name>beta</app_name>\n</workunit>\n"
    "<workunit>\n<name>wn1</name>\n<app_name>nameless</app_name>\n</workunit>\n"
    "</client_state>\n";

// The received time is passed as text so that a fraction such as "10000.5" reaches the XML
// unchanged.
std::string queued(const std::string& name, const std::string& wu_name, const std::string& received,
                   const std::string& project_url = url) {
    return rpc_result_xml("<name>" + name + "</name>\n<wu_name>" + wu_name +
                          "</wu_name>\n<project_url>" + project_url +
                          "</project_url>\n<received_time>" + received +
                          "</received_time>\n<state>2</state>\n");
}

class NewWorkUnitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_process_state(dir.file("out"));
        run_options.data_dir = dir.path();
        // Kept different from the clock so that the stamp of a record shows where it comes from:
        // New_wu records carry 50000, Dl_app and run records carry 1000.
        progress.cycle_start = 1000;
        clock = std::make_unique<VirtualClock>(50000);
        client_link.rpc_port = server.port();
        client_link.receive_timeout_ms = 2000;
        collection.Last_new_wu = 10000;
        write_file(dir.file("client_state.xml"), state_xml);
    }
    std::unique_ptr<VirtualClock> clock;

    // Every line also matches its record's shared description.
    std::string journal_text() {
        // Without the flush, records still held in the buffer would be absent from the file read
        // next.
        journal.flush();
        std::string text = read_file(dir.file("out"));
        EXPECT_EQ(record_problems(text), "");
        return text;
    }

    // Runs the count with standard error captured.
    std::string count() {
        testing::internal::CaptureStderr();
        count_new_work_units();
        return testing::internal::GetCapturedStderr();
    }

    TempDir dir;
    FakeRpcServer server;
};

TEST_F(NewWorkUnitsTest, CountsReceivedResultsNeverMetAtTheTimeOfTheCount) {
    // met_0 was received at 10002, after the last count, so this entry alone keeps it out of the
    // total.
    collection.Delai["met_0"] = "10002;90000";
    client_link.last_failure_time = 1;  // an old failure: a success clears it
    server.set_reply("get_results_all", rpc_results_reply({
                                            queued("a1_0", "wa1", "10000.5"),
                                            queued("a2_0", "wa2", "20000"),
                                            queued("equal_0", "wa2", "10000"),
                                            queued("old_0", "wa2", "9000.9"),
                                            queued("met_0", "wa3", "10002"),
                                            queued("a3_0", "wa3", "10001"),
                                        }));

    const std::string errors = count();

    // The three are a1_0 (10000.5), a2_0 (20000) and a3_0 (10001). equal_0 at exactly 10000 is
    // left out, so the comparison with the last count is strict.
    EXPECT_EQ(journal_text(), std::string("50000;New_wu;") + alpha_key + ";3\n");
    // The next period starts at the time of the count, not at the newest received time, which is
    // 20000 here.
    EXPECT_EQ(collection.Last_new_wu, 50000);
    EXPECT_TRUE(collection.New_wu.empty());
    EXPECT_EQ(client_link.last_failure_time, 0);
    EXPECT_EQ(errors, "");
}

// The survey's 2 for alpha and the one result received give 3, while a key that the reply does not
// mention keeps its count. The reply lists beta before alpha, so the order of the records comes
// from the keys and not from the reply.
TEST_F(NewWorkUnitsTest, AddsToTheSurveysCountsAndWritesEveryKeyInByteOrder) {
    collection.New_wu[alpha_key] = 2;
    collection.New_wu["Another;x|X"] = 1;
    server.set_reply("get_results_all", rpc_results_reply({queued("b1_0", "wb1", "10001"),
                                                           queued("a1_0", "wa1", "10001")}));

    count();

    EXPECT_EQ(journal_text(), std::string("50000;New_wu;Another;x|X;1\n") + "50000;New_wu;" +
                                  alpha_key + ";3\n" + "50000;New_wu;" + beta_key + ";1\n");
}

// The state document calls beta "Beta App"; finding "Cached Beta" in the record proves that the
// table wins over the document.
TEST_F(NewWorkUnitsTest, NamesComeFromTheTablesFirstAndAreStoredWhenLookedUp) {
    collection.App["beta"] = "Cached Beta";
    server.set_reply("get_results_all", rpc_results_reply({queued("a1_0", "wa1", "10001"),
                                                           queued("b1_0", "wb1", "10001")}));

    count();

    EXPECT_EQ(journal_text(), std::string("50000;New_wu;Example;alpha|Alpha App;1\n") +
                                  "50000;New_wu;Example;beta|Cached Beta;1\n");
    EXPECT_EQ(collection.Project[url], "Example");
    EXPECT_EQ(collection.App["alpha"], "Alpha App");
}

// Each of the first three results fails at a different step: p_0 at the project, w_0 at the work
// unit that gives the app name, n_0 at the friendly name. a1_0 comes last to show that a failure
// skips one result and does not end the loop.
TEST_F(NewWorkUnitsTest, ResultsWhoseNamesAreMissingAreNotCounted) {
    server.set_reply(
        "get_results_all",
        rpc_results_reply({queued("p_0", "wa1", "10001", "http://unknown.org/"),
                           queued("w_0", "no_such_wu", "10001"), queued("n_0", "wn1", "10001"),
                           queued("a1_0", "wa1", "10001")}));

    const std::string errors = count();

    EXPECT_EQ(journal_text(), std::string("50000;New_wu;") + alpha_key + ";1\n");
    EXPECT_NE(errors.find(" Erreur assignation project_name (recherche new_wu)\n"),
              std::string::npos);
    EXPECT_NE(errors.find(" Erreur assignation app_name (recherche new_wu)\n"), std::string::npos);
    EXPECT_NE(errors.find(" Erreur assignation user_friendly_name (recherche new_wu)\n"),
              std::string::npos);
    // A failed lookup must leave no entry behind, or later lookups would find an empty name in the
    // table. count() is used because operator[] would itself insert the key.
    EXPECT_FALSE(collection.Project.count("http://unknown.org/"));
    EXPECT_FALSE(collection.App.count("nameless"));
    EXPECT_EQ(collection.Last_new_wu, 50000);
}

// The period moves on even though no result was read, so results received before 50000 fall before
// the next limit. The 2 already counted by the survey is still written, and the table is emptied.
TEST_F(NewWorkUnitsTest, FailedRequestStillEndsThePeriodAndWritesTheSurveysCounts) {
    server.set_behaviour("get_results_all", FakeRpcServer::Behaviour::close_early);
    collection.New_wu[alpha_key] = 2;

    const std::string errors = count();

    EXPECT_NE(errors.find(" Erreur reception result (new WU)\n"), std::string::npos);
    EXPECT_EQ(client_link.last_failure_time, 50000);
    EXPECT_EQ(collection.Last_new_wu, 50000);
    EXPECT_EQ(journal_text(), std::string("50000;New_wu;") + alpha_key + ";2\n");
    EXPECT_TRUE(collection.New_wu.empty());
}

// Both sources of the client state are taken away, the file by removal and the RPC by an early
// close. a1_0 would otherwise give a count of 1, so the empty journal shows that it was not
// counted.
TEST_F(NewWorkUnitsTest, UnavailableStateSkipsTheCount) {
    std::remove(dir.file("client_state.xml").c_str());
    server.set_reply("get_results_all", rpc_results_reply({queued("a1_0", "wa1", "10001")}));
    server.set_behaviour("get_state", FakeRpcServer::Behaviour::close_early);

    count();

    EXPECT_EQ(journal_text(), "");
    EXPECT_EQ(collection.Last_new_wu, 50000);
}

// A received time equal to the last count is not new, and no record with a zero count is written.
TEST_F(NewWorkUnitsTest, NothingNewWritesNothingButMovesThePeriod) {
    server.set_reply("get_results_all", rpc_results_reply({queued("a1_0", "wa1", "10000")}));

    count();

    EXPECT_EQ(journal_text(), "");
    EXPECT_EQ(collection.Last_new_wu, 50000);
}

// 'Z' sorts before 'a' in byte order, so Zeta comes first. The stored text has no final semicolon;
// the writer adds it. The table keeps its entries, unlike New_wu after its count.
TEST_F(NewWorkUnitsTest, DlAppRecordsInByteOrderEndWithSemicolon) {
    collection.Dl_app["alpha"] = "Example;alpha|Alpha App;2048.000000";
    collection.Dl_app["Zeta"] = "Example;Zeta|Zeta App;1.500000";

    write_dl_app_records();

    EXPECT_EQ(journal_text(),
              "1000;Dl_app;Example;Zeta|Zeta App;1.500000;\n"
              "1000;Dl_app;Example;alpha|Alpha App;2048.000000;\n");
    EXPECT_EQ(collection.Dl_app.size(), 2u);
}

// The run count is cut to a whole number, 12.9 to 12, and the resources field is added only when
// resources_map has the key. The entry without one ends right after its count, with no empty
// field.
TEST_F(NewWorkUnitsTest, EndRunRecordsWithAndWithoutResources) {
    const std::string running = "r_0;cpu;Example;alpha|Alpha App;x86_64-pc-linux-gnu;";
    const std::string restored = "q_0;cpu;Example;alpha|Alpha App;x86_64-pc-linux-gnu;mt";
    collection.Run[running] = 12.9;
    collection.Run[restored] = 4.0;
    resources_map[running] = "0.5 CPUs";

    write_end_run_records();

    EXPECT_EQ(journal_text(),
              "1000;run;" + restored + ";4\n" + "1000;run;" + running + ";12;0.5 CPUs\n");
    EXPECT_EQ(collection.Run.size(), 2u);
}

}  // namespace
