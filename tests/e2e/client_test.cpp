// The client link and the client-state document against Debian's real BOINC client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/link.h"
#include "client/state_document.h"
#include "e2e/support/real_client.h"
#include "frame/options.h"
#include "platform/platform.h"
#include "support/alarm_storm.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

// The projects that scripts/demo-client.sh writes into the client's state.
const std::string demo_url = "http://127.0.0.1/sondrel_demo/";
// Unlike the demo address, this one has a port, a tilde and two path parts, so the directory test
// also covers a URL that is harder to turn into a directory name.
const std::string idle_url = "https://localhost:8443/~idle/boinc/";

// One client process serves the whole suite, because SetUpTestSuite runs once. The tests share the
// globals `client_link`, `client_state` and `run_options`, so SetUp puts these back before each
// test. A test may point `run_options` elsewhere but must leave the client itself usable for the
// next one.
class RealClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        RealClientOptions options;
        // The counts expected below, five results and two projects, rest on this option.
        options.demo_tasks = true;
        client = std::make_unique<RealClient>(std::string(SONDREL_TEST_BINARY_DIR) + "/e2e-data",
                                              options);
    }
    // Ends the client after the suite's last test instead of leaving it to the destruction of
    // static objects at program exit.
    static void TearDownTestSuite() { client.reset(); }

    // A fatal failure here makes GoogleTest skip the test's body, so no test talks to a client
    // that is absent. The pointer is tested before it is used.
    void SetUp() override {
        ASSERT_TRUE(client && client->running())
            << "the real BOINC client did not start (is boinc-client installed?)";
        reset_process_state();
        // Set after the reset, so that the reset cannot undo the port or the data directory.
        client_link.rpc_port = client->port();
        run_options.data_dir = client->data_dir();
    }

    static std::unique_ptr<RealClient> client;
};

std::unique_ptr<RealClient> RealClientTest::client;

TEST_F(RealClientTest, EveryOperationSucceedsWithoutPassword) {
    // The other calls here report success as 0; this one is expected to return 7.
    EXPECT_EQ(client_link.exchange_versions(), 7);
    EXPECT_EQ(client_link.get_cc_status(), 0);
    EXPECT_EQ(client_link.cc_status.network_suspend_reason, 0);
    EXPECT_EQ(client_link.get_host_info(), 0);
    // SetUpTestSuite leaves the processor count alone, so the default of a fresh options object is
    // the right value to compare with.
    EXPECT_EQ(client_link.host_info.p_ncpus, RealClientOptions{}.ncpus);
    EXPECT_EQ(client_link.get_all_results(), 0);
    EXPECT_EQ(client_link.all_results.results.size(), 5u);
    // The client starts its tasks just after its GUI RPC opens; give it a few seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A failed request ends the test at once; only an empty list is tried again, up to 50
        // times 200 ms, about 10 seconds.
        ASSERT_EQ(client_link.get_active_results(), 0);
        if (!client_link.active_results.results.empty()) break;
        platform::sleep_ms(200);
    }
    EXPECT_FALSE(client_link.active_results.results.empty());
    EXPECT_EQ(client_link.get_state(), 0);
    EXPECT_EQ(client_link.state.projects.size(), 2u);
}

// The BOINC API raises SIGALRM ten times a second; here one every 2 ms, for at least 300
// signals and 280 requests, so that signals arrive while many replies are awaited. No request
// may fail for it.
TEST_F(RealClientTest, RequestsSucceedWhileSignalsArrive) {
    AlarmStorm storm(2);
    // Signals are counted from this reading on, so any delivered earlier do not help to reach 300.
    const int first = AlarmStorm::delivered();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int failures = 0, requests = 0;
    // Both minimums must be met before the loop ends. The time limit is looked at only between
    // rounds, so a round that has begun is completed.
    while ((requests < 280 || AlarmStorm::delivered() - first < 300) &&
           std::chrono::steady_clock::now() < give_up) {
        // The comparison is made before the addition, so each request that returns non-zero adds
        // exactly 1, whatever its error code.
        for (int i = 0; i < 5; ++i, ++requests) failures += client_link.get_cc_status() != 0;
        failures += client_link.get_state() != 0;
        failures += client_link.get_all_results() != 0;
        // Counts the two requests just above; the inner loop counts its own five. A round is thus
        // 7 requests, and 280 are reached after 40 rounds.
        requests += 2;
    }
    EXPECT_EQ(failures, 0) << "of " << requests << " requests";
    EXPECT_GE(AlarmStorm::delivered() - first, 300);
}

TEST_F(RealClientTest, ResultsCarryWhatTheSurveyReads) {
    ASSERT_EQ(client_link.get_all_results(), 0);
    bool half_cpu_seen = false;
    for (const RESULT* result : client_link.all_results.results) {
        SCOPED_TRACE(result->name);
        EXPECT_EQ(result->project_url, demo_url);
        EXPECT_EQ(result->version_num, 100);
        EXPECT_GT(result->report_deadline, result->received_time);
        // Searching backwards from position 0 can match only at the start of the text. One such
        // result is enough, and an empty list fails too, because the flag then stays false.
        if (std::string(result->resources).rfind("0.5 CPUs", 0) == 0) half_cpu_seen = true;
    }
    EXPECT_TRUE(half_cpu_seen);
}

TEST_F(RealClientTest, TheStateFileLoadsAndAnswersTheQueries) {
    // The fallback is offered but must not be needed: the source checked next has to be the file.
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.source(), "file");
    EXPECT_EQ(client_state.project_name(demo_url), "Sondrel demo");
    EXPECT_EQ(client_state.project_host_id(demo_url), "1");
    EXPECT_FALSE(client_state.project_is_non_cpu_intensive(demo_url));
    EXPECT_EQ(client_state.workunit_app_name("demo_wu_1"), "demo_app");
    EXPECT_EQ(client_state.app_user_friendly_name("demo_app"), "Demo application");
    EXPECT_FALSE(client_state.app_version_platform("demo_app", 100).empty());
    EXPECT_EQ(client_state.workunit_file_names("demo_wu_1"),
              std::vector<std::string>{"demo_wu_1_in"});
    EXPECT_EQ(client_state.app_version_file_names("demo_app", 100).size(), 1u);
}

TEST_F(RealClientTest, ProjectDirectoriesAreWhereTheClientKeepsThem) {
    // The idle project has no files: the client itself created its directory.
    for (const std::string& url : {demo_url, idle_url}) {
        std::string dir = project_directory(client->data_dir(), url);
        struct stat info {};
        EXPECT_TRUE(::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << dir;
    }
    // The file names come from the state document and the directory from `project_directory`; the
    // checks below pass only if both agree with what is on disk.
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    std::string project = project_directory(client->data_dir(), demo_url);
    for (const std::string& name : client_state.workunit_file_names("demo_wu_2")) {
        EXPECT_TRUE(platform::path_exists(project + "/" + name)) << name;
    }
    for (const std::string& name : client_state.app_version_file_names("demo_app", 100)) {
        EXPECT_TRUE(platform::path_exists(project + "/" + name)) << name;
    }
}

TEST_F(RealClientTest, WithoutAReadableStateFileTheClientsStateIsUsed) {
    struct Case {
        const char* name;
        bool state_file_is_a_directory;
    };
    // A directory under the state file's name exists but cannot be read as a file, even by root,
    // for whom permission bits would not be enough.
    const Case cases[] = {{"absent", false}, {"unreadable", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir elsewhere;
        if (c.state_file_is_a_directory) {
            ::mkdir(elsewhere.file("client_state.xml").c_str(), 0755);
        }
        // Only the data directory changes. The port still leads to the running client, so the
        // state can be had over RPC.
        run_options.data_dir = elsewhere.path();
        // SetUp runs once per test, not once per case, so the second case needs its own reset to
        // load anything anew.
        client_state.reset();
        // Plants a non-zero failure time, so that finding 0 after the load shows that the load
        // cleared it.
        client_link.last_failure_time = 1;

        ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
        EXPECT_EQ(client_state.source(), "rpc");
        EXPECT_EQ(client_link.last_failure_time, 0);
        EXPECT_EQ(client_state.project_name(demo_url), "Sondrel demo");
        EXPECT_EQ(client_state.project_host_id(demo_url), "1");
        EXPECT_EQ(client_state.workunit_app_name("demo_wu_3"), "demo_app");
        EXPECT_EQ(client_state.app_user_friendly_name("demo_app"), "Demo application");
        EXPECT_FALSE(client_state.app_version_platform("demo_app", 100).empty());
    }
}

TEST_F(RealClientTest, WithoutStateFileTheAllResultsFallbackFillsItsList) {
    TempDir elsewhere;
    run_options.data_dir = elsewhere.path();
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_all_results));
    EXPECT_EQ(client_state.source(), "rpc");
    // The test never requests the results itself, so the list can only have been filled by the
    // fallback.
    EXPECT_EQ(client_link.all_results.results.size(), 5u);
}

}  // namespace
