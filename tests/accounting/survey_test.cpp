/*
 * Runs whole survey passes over a described client world and compares the journal records, error
 * messages and global tables they leave. A test builds the world, serve() writes its files and
 * loads the fake RPC server from it, start_cycle() sets the time, and survey() runs one pass and
 * returns only the records that pass wrote. Tables live on between passes in the same test, which
 * is how known tasks, changed resources and suspended tasks are checked. A later change to the
 * world must be followed by another serve() to reach the client's replies.
 */
#include "accounting/survey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "accounting/correction.h"
#include "client/link.h"
#include "client/state_document.h"
#include "frame/clock.h"
#include "frame/journal.h"
#include "frame/options.h"
#include "frame/state.h"
#include "host/host.h"
#include "support/fixture_world.h"
#include "support/process_state.h"
#include "support/record_lines.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

const char* const alpha = "http://alpha.example/";
// The path part is there to check the project directory name: the scheme and the last slash go and
// the inner slash becomes an underscore, giving beta.example_sub.
const char* const beta = "http://beta.example/sub/";
const char* const processor_model = "Fixture CPU";
const char* const linux_platform = "x86_64-pc-linux-gnu";
const int64_t first_cycle_start = 1700000600;

// Descriptions of the tasks of the two-project world.
const std::string astro =
    std::string(processor_model) + ";Alpha;astro|Astro Search;" + linux_platform + ";";
// Same layout as astro, but with the plan class mt in the last field, which is empty for astro.
const std::string bio =
    std::string(processor_model) + ";Beta;bio|Bio Fold;" + linux_platform + ";mt";

// The processor clock varies from host to host: records show it as <MHZ>.
std::string mask_mhz(const std::string& journal_text) {
    // Keeps the project, the model and the CPU count and replaces only the number after them, so
    // "...;5;3400;111" becomes "...;5;<MHZ>;111". The host id after it stays comparable.
    static const std::regex mhz("(;active_project;[^;\n]*;[^;\n]*;[0-9]+;)[0-9]+;");
    return std::regex_replace(journal_text, mhz, "$1<MHZ>;");
}

// SetUp gives the global state known values before each test, and the helpers assume it has run:
// start_cycle() uses the clock made there, and survey() reads the journal file named there.
class SurveyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_process_state(journal_path);
        clock = std::make_unique<VirtualClock>(first_cycle_start);
        host.model = processor_model;
        // The two CPU counts differ on purpose. The active_project record must show 5, while the
        // correction factor works with local_ncpus.
        host.client_ncpus = 5;
        host.local_ncpus = 8;
        run_options.data_dir = world.data_dir();
        client_link.receive_timeout_ms = 5000;
        start_cycle(first_cycle_start);
    }
    std::unique_ptr<VirtualClock> clock;

    // Moves the three times together. A test that wants to tell them apart moves the clock alone
    // afterwards, as the failed request test does.
    void start_cycle(int64_t at) {
        clock->set_seconds(at);
        now = at;
        progress.cycle_start = at;
    }

    // Two projects; in client order: an executing task of each, a queued one, another
    // executing one and a suspended one. Two work units share an input file.
    void build_two_project_world() {
        // The order of the add_result calls below is the client order, and the expected records
        // follow it. Alpha and Beta alternate so that records grouped by project would be noticed.
        world.add_project(alpha, "Alpha").host_id = "111";
        world.add_app(alpha, "astro", "Astro Search");
        world.add_app_version(alpha, "astro", 714, linux_platform, "",
                              {{"astro_7.14", 4096}, {"libastro.so", 2048}});
        // shared_in belongs to wu_a1 and wu_a2, so the task handled first gets its 500 bytes: 1500
        // for a1 but 3000 and not 3500 for a2.
        world.add_workunit(alpha, "wu_a1", "astro", {{"in_a1", 1000}, {"shared_in", 500}});
        world.add_workunit(alpha, "wu_a2", "astro", {{"in_a2", 3000}, {"shared_in", 500}});
        world.add_workunit(alpha, "wu_a3", "astro", {{"in_a3", 10}});
        world.add_project(beta, "Beta").host_id = "222";
        world.add_app(beta, "bio", "Bio Fold");
        world.add_app_version(beta, "bio", 302, linux_platform, "mt", {{"bio_3.02", 8192}});
        world.add_workunit(beta, "wu_b1", "bio", {{"in_b1", 2048}});
        world.add_workunit(beta, "wu_b2", "bio", {{"in_b2", 4096}});

        auto add = [&](const char* url, const char* name, const char* wu, int version,
                       const char* plan_class, double received, double deadline) -> WorldResult& {
            WorldResult& r = world.add_result(url, name, wu, version, plan_class);
            r.received_time = received;
            r.report_deadline = deadline;
            return r;
        };
        // The fractions .75 and .9 must not show in the delai record or the Delai table, which
        // hold whole seconds cut from these values.
        add(alpha, "a1", "wu_a1", 714, "", 1699990000.75, 1700990000.9).executing(1, "1 CPUs");
        add(beta, "b1", "wu_b1", 302, "mt", 1699990100, 1700990100).executing(2, "0.5 CPUs");
        add(alpha, "a2", "wu_a2", 714, "", 1699990200, 1700990200).queued();
        add(beta, "b2", "wu_b2", 302, "mt", 1699990300, 1700990300)
            .executing(3, "2 CPUs + 1 NVIDIA GPU");
        // Suspended through the GUI while its task still reports itself executing.
        add(alpha, "a3", "wu_a3", 714, "", 1699980000, 1700980000)
            .suspended_in_slot(4)
            .active_task_state = 1;
        collection.Last_new_wu = 1699985000;  // a3 arrived before the last count
    }

    // Can be called again after the world has changed. The server is made once and keeps its port,
    // while its replies are loaded anew each time. With StateFile::absent the client state can
    // come only from the RPC.
    void serve(StateFile state_file = StateFile::present) {
        world.write_files(state_file);
        if (!server) server = std::make_unique<FakeRpcServer>();
        serve_world(*server, world);
        client_link.rpc_port = server->port();
    }

    // Runs one survey; returns the journal bytes it wrote, with the clock rate masked.
    std::string survey(bool expected_result = true) {
        testing::internal::CaptureStderr();
        bool result = survey_active_results();
        errors = mask_msg_prefix(testing::internal::GetCapturedStderr());
        EXPECT_EQ(result, expected_result);
        journal.flush();
        std::string text = read_file(journal_path);
        // The journal file keeps growing, so only the part after the bytes already seen belongs to
        // this pass. A test that starts the journal again must also set journal_seen back to 0.
        std::string written = text.substr(journal_seen);
        EXPECT_EQ(record_problems(written), "");
        journal_seen = text.size();
        return mask_mhz(written);
    }

    std::string cycle_text(const std::vector<std::string>& records) {
        std::string text;
        for (const std::string& record : records) text += record;
        return text;
    }

    // Reads the cycle start when called, so expected text must be built after start_cycle() for
    // the cycle it describes.
    std::string T() const { return std::to_string(progress.cycle_start); }

    // The survey records of the two-project world's first cycle, in client order.
    std::string expected_first_cycle() {
        // A new task gives its delai record, then its resources record. The first executing task
        // of a project adds active_project and projet; b2 adds neither, because b1 has already
        // reported Beta. a2 and a3 are not executing but are described all the same.
        return cycle_text({
            T() + ";delai;Alpha;astro|Astro Search;;1699990000;1700990000\n",
            T() + ";resources;a1;" + astro + ";1 CPUs\n",
            T() + ";active_project;Alpha;Fixture CPU;5;<MHZ>;111\n",
            "projet;http://alpha.example/;Alpha\n",
            T() + ";delai;Beta;bio|Bio Fold;;1699990100;1700990100\n",
            T() + ";resources;b1;" + bio + ";0.5 CPUs\n",
            T() + ";active_project;Beta;Fixture CPU;5;<MHZ>;222\n",
            "projet;http://beta.example/sub/;Beta\n",
            T() + ";delai;Alpha;astro|Astro Search;;1699990200;1700990200\n",
            T() + ";resources;a2;" + astro + ";1 CPUs\n",
            T() + ";delai;Beta;bio|Bio Fold;;1699990300;1700990300\n",
            T() + ";resources;b2;" + bio + ";2 CPUs + 1 NVIDIA GPU\n",
            T() + ";delai;Alpha;astro|Astro Search;;1699980000;1700980000\n",
            T() + ";resources;a3;" + astro + ";1 CPUs\n",
        });
    }

    // Tables every source fills for the two-project world.
    void expect_common_tables() {
        EXPECT_EQ(
            collection.Result,
            (TextTable{{"a1", astro}, {"a2", astro}, {"a3", astro}, {"b1", bio}, {"b2", bio}}));
        EXPECT_EQ(collection.Project, (TextTable{{alpha, "Alpha"}, {beta, "Beta"}}));
        EXPECT_EQ(collection.App, (TextTable{{"astro", "Astro Search"}, {"bio", "Bio Fold"}}));
        EXPECT_EQ(collection.Platform,
                  (TextTable{{"astro_714", linux_platform}, {"bio_302", linux_platform}}));
        const std::string alpha_dir = world.data_dir() + "/projects/alpha.example";
        const std::string beta_dir = world.data_dir() + "/projects/beta.example_sub";
        EXPECT_EQ(collection.Dir, (TextTable{{"a1", alpha_dir},
                                             {"a2", alpha_dir},
                                             {"a3", alpha_dir},
                                             {"b1", beta_dir},
                                             {"b2", beta_dir}}));
        EXPECT_EQ(collection.Nb_file_result,
                  (CountTable{{"a1", 0}, {"a2", 0}, {"a3", 0}, {"b1", 0}, {"b2", 0}}));
        EXPECT_EQ(collection.Delai, (TextTable{{"a1", "1699990000;1700990000"},
                                               {"a2", "1699990200;1700990200"},
                                               {"a3", "1699980000;1700980000"},
                                               {"b1", "1699990100;1700990100"},
                                               {"b2", "1699990300;1700990300"}}));
        // Alpha counts a1 and a2 but not a3, which was received at 1699980000, before the last
        // count at 1699985000.
        EXPECT_EQ(collection.New_wu,
                  (CountTable{{"Alpha;astro|Astro Search", 2}, {"Beta;bio|Bio Fold", 2}}));
        // Tasks that are not executing have an entry too, with 0.0, so a lookup in Run finds each
        // described task.
        EXPECT_EQ(collection.Run, (RealTable{{"a1;" + astro, 1.0},
                                             {"a2;" + astro, 0.0},
                                             {"a3;" + astro, 0.0},
                                             {"b1;" + bio, 1.0},
                                             {"b2;" + bio, 1.0}}));
        EXPECT_EQ(collection.Active_project, (std::vector<std::string>{"Alpha", "Beta"}));
        // An entry is the description and the resources without the task name, so two tasks with
        // the same description and resources would give equal entries.
        EXPECT_EQ(active_task_list, (std::vector<std::string>{astro + ";1 CPUs", bio + ";0.5 CPUs",
                                                              bio + ";2 CPUs + 1 NVIDIA GPU"}));
        // Only executing tasks add to the load: 1 for a1, 0.5 for b1 and 2 for b2. The GPU in b2's
        // text adds nothing.
        EXPECT_DOUBLE_EQ(cpu_load, 3.5);
        // One entry for each of the five tasks, executing or not, since the resources of all are
        // remembered.
        EXPECT_EQ(resources_map.size(), 5u);
        EXPECT_EQ(resources_map.at("a3;" + astro), "1 CPUs");
        // Readings were taken for the executing tasks only.
        EXPECT_EQ(collection.Conso.size(), 3u);
        EXPECT_FALSE(collection.Conso.count("a3"));
        EXPECT_EQ(client_link.last_failure_time, 0);
    }

    // Declared first because journal_path and world are built from it. Members are destroyed in
    // reverse order, so the server and the world are gone before the directory is removed.
    TempDir temp;
    std::string journal_path = temp.file("out");
    size_t journal_seen = 0;
    FixtureWorld world{temp.file("boinc")};
    std::unique_ptr<FakeRpcServer> server;
    std::string errors;
};

TEST_F(SurveyTest, FirstCycleReportsNewTasksInClientOrderFromTheStateFile) {
    build_two_project_world();
    serve();
    ScopedCwd cwd(world.own_slot_dir());
    client_link.last_failure_time = first_cycle_start - 3600;  // an old failure, long forgiven

    EXPECT_EQ(survey(), expected_first_cycle());
    EXPECT_EQ(errors, "");
    expect_common_tables();

    const std::string alpha_dir = world.data_dir() + "/projects/alpha.example/";
    const std::string beta_dir = world.data_dir() + "/projects/beta.example_sub/";
    // Keyed by full path, so shared_in appears once although two work units name it.
    EXPECT_EQ(collection.File, (RealTable{{alpha_dir + "in_a1", 1000},
                                          {alpha_dir + "shared_in", 500},
                                          {alpha_dir + "in_a2", 3000},
                                          {alpha_dir + "in_a3", 10},
                                          {beta_dir + "in_b1", 2048},
                                          {beta_dir + "in_b2", 4096}}));
    // The shared input file counts only for the task handled first.
    EXPECT_EQ(collection.Download, (TextTable{{"a1", "Alpha;astro|Astro Search;1500.000000;"},
                                              {"a2", "Alpha;astro|Astro Search;3000.000000;"},
                                              {"a3", "Alpha;astro|Astro Search;10.000000;"},
                                              {"b1", "Beta;bio|Bio Fold;2048.000000;"},
                                              {"b2", "Beta;bio|Bio Fold;4096.000000;"}}));
    // 4096 and 2048 bytes of the two astro files give 6144. This text has no final semicolon,
    // unlike the Download entries.
    EXPECT_EQ(collection.Dl_app, (TextTable{{"astro", "Alpha;astro|Astro Search;6144.000000"},
                                            {"bio", "Beta;bio|Bio Fold;8192.000000"}}));
}

// The journal and the common tables must not depend on where the state came from. Without the
// state file the three size tables stay empty, and that is no error: no message is written.
TEST_F(SurveyTest, RpcOnlyWorldGivesTheSameRecordsWithoutFileMeasures) {
    build_two_project_world();
    serve(StateFile::absent);
    ScopedCwd cwd(world.own_slot_dir());
    client_link.last_failure_time = first_cycle_start - 3600;

    EXPECT_EQ(survey(), expected_first_cycle());
    EXPECT_EQ(errors, "");
    expect_common_tables();
    EXPECT_TRUE(collection.File.empty());
    EXPECT_TRUE(collection.Download.empty());
    EXPECT_TRUE(collection.Dl_app.empty());
}

TEST_F(SurveyTest, KnownTasksReportOnlyChangedResources) {
    build_two_project_world();
    serve();
    ScopedCwd cwd(world.own_slot_dir());
    // The first pass makes the tasks known; what it writes is checked in other tests.
    survey();

    start_cycle(first_cycle_start + 60);
    EXPECT_EQ(survey(), "");
    EXPECT_EQ(errors, "");
    EXPECT_DOUBLE_EQ(cpu_load, 3.5);
    // The run count goes on growing in a cycle that writes no record.
    EXPECT_DOUBLE_EQ(collection.Run.at("a1;" + astro), 2.0);

    world.result("b1")->resources = "0.5 CPUs + 1 NVIDIA GPU";
    serve();
    start_cycle(first_cycle_start + 120);
    EXPECT_EQ(survey(), T() + ";resources;b1;" + bio + ";0.5 CPUs + 1 NVIDIA GPU\n");
    EXPECT_EQ(resources_map.at("b1;" + bio), "0.5 CPUs + 1 NVIDIA GPU");
    EXPECT_EQ(active_task_list.at(1), bio + ";0.5 CPUs + 1 NVIDIA GPU");
    // The leading number of the new text is still 0.5, so the added GPU changes the record but not
    // the load.
    EXPECT_DOUBLE_EQ(cpu_load, 3.5);
}

// After a restart the resources map is empty: each known active task is reported once more.
TEST_F(SurveyTest, RestartedRunReportsResourcesOfKnownTasksAgain) {
    build_two_project_world();
    serve();
    ScopedCwd cwd(world.own_slot_dir());
    survey();
    // Only the map is cleared. collection keeps its tables, so the tasks remain known and the next
    // pass writes no delai, active_project or projet record.
    resources_map.clear();

    start_cycle(first_cycle_start + 60);
    EXPECT_EQ(survey(), cycle_text({
                            T() + ";resources;a1;" + astro + ";1 CPUs\n",
                            T() + ";resources;b1;" + bio + ";0.5 CPUs\n",
                            T() + ";resources;a2;" + astro + ";1 CPUs\n",
                            T() + ";resources;b2;" + bio + ";2 CPUs + 1 NVIDIA GPU\n",
                            T() + ";resources;a3;" + astro + ";1 CPUs\n",
                        }));
}

TEST_F(SurveyTest, SuspendedCyclesLeaveRunAndReadingsAlone) {
    build_two_project_world();
    serve();
    ScopedCwd cwd(world.own_slot_dir());
    survey();
    const std::string key = "a1;" + astro;
    ASSERT_DOUBLE_EQ(collection.Run.at(key), 1.0);

    world.result("a1")->suspended_in_slot(1);
    serve();
    // The cycles cover 600 s, far longer than any reading interval these tasks could have passed
    // through unnoticed if suspended time were read.
    for (int cycle = 1; cycle <= 10; ++cycle) {
        start_cycle(first_cycle_start + 60 * cycle);
        survey();
    }
    EXPECT_DOUBLE_EQ(collection.Run.at(key), 1.0);
    EXPECT_EQ(collection.Conso.at("a1"), astro + ";0");
    // The 3.5 of the first cycle less the 1 CPU of a1.
    EXPECT_DOUBLE_EQ(cpu_load, 2.5);

    world.result("a1")->executing(1, "1 CPUs");
    serve();
    start_cycle(first_cycle_start + 660);
    survey();
    EXPECT_DOUBLE_EQ(collection.Run.at(key), 2.0);
    // Ten cycles were missed, but one reading is taken on return and not one for each.
    EXPECT_EQ(collection.Conso.at("a1"), astro + ";0;0");  // the reading due meanwhile
}

// The first factor is computed before any load is known, writes no message and leaves the weight
// at 1. After the first pass the load is 3.5 for 2 CPUs. The message shows 3.500000, but the
// factor 0.666667 is 2 / 3, so the load is cut to a whole number before the division. The second
// cycle then adds two thirds to Run.
TEST_F(SurveyTest, EachCycleIsWeightedWithThePreviousCyclesLoad) {
    build_two_project_world();
    serve();
    ScopedCwd cwd(world.own_slot_dir());
    host.local_ncpus = 2;
    const std::string key = "a1;" + astro;

    testing::internal::CaptureStderr();
    compute_correction_factor();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    survey();
    EXPECT_DOUBLE_EQ(collection.Run.at(key), 1.0);

    testing::internal::CaptureStderr();
    compute_correction_factor();  // load 3.5 of the first cycle: 2 / 3
    EXPECT_EQ(mask_msg_prefix(testing::internal::GetCapturedStderr()),
              "<P> facteur correction: 0.666667 (2/3.500000)\n");
    start_cycle(first_cycle_start + 60);
    survey();
    EXPECT_DOUBLE_EQ(collection.Run.at(key), 1.0 + 2.0 / 3.0);
}

// An empty reply is a valid answer: the list and the load left by an earlier cycle must go, or the
// next correction factor would be weighted with tasks that have ended.
TEST_F(SurveyTest, NoActiveTaskEmptiesTheCycleState) {
    serve();
    active_task_list = {"stale;1 CPUs"};
    cpu_load = 4.0;
    EXPECT_EQ(survey(), "");
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(active_task_list.empty());
    EXPECT_DOUBLE_EQ(cpu_load, 0.0);
}

// The opposite of an empty reply: the survey returns false and leaves the list and the load as
// they were.
TEST_F(SurveyTest, FailedActiveResultsRequestKeepsTheCycleState) {
    build_two_project_world();
    serve();
    server->set_behaviour("get_results_active", FakeRpcServer::Behaviour::unauthorized);
    active_task_list = {"previous;1 CPUs"};
    cpu_load = 4.0;
    // The clock alone moves ahead by 5 s, while now stays at the start of the cycle. The failure
    // time expected below shows that it is taken from the clock.
    clock->set_seconds(first_cycle_start + 5);

    EXPECT_EQ(survey(false), "");
    EXPECT_EQ(errors, "<P> Erreur reception active_result\n");
    EXPECT_EQ(client_link.last_failure_time, first_cycle_start + 5);
    EXPECT_EQ(active_task_list, std::vector<std::string>{"previous;1 CPUs"});
    EXPECT_DOUBLE_EQ(cpu_load, 4.0);
    EXPECT_TRUE(collection.Result.empty());
}

// The active results arrive, but neither the file nor the RPC gives the state needed to describe
// them. The survey still returns true here, unlike when the request for active results fails, and
// no task is recorded.
TEST_F(SurveyTest, UnavailableClientStateEndsThePass) {
    build_two_project_world();
    serve(StateFile::absent);
    server->set_behaviour("get_state", FakeRpcServer::Behaviour::unauthorized);

    EXPECT_EQ(survey(), "");
    EXPECT_EQ(errors, "Erreur reception state (<P>)\n");
    EXPECT_NE(client_link.last_failure_time, 0);
    EXPECT_TRUE(collection.Result.empty());
    EXPECT_TRUE(resources_map.empty());
}

// Each failing lookup of a new task: its message, and what the survey does next. The world has
// one healthy executing task after the broken one, to show whether the survey went on.
TEST_F(SurveyTest, LookupFailuresOfNewTasks) {
    struct Case {
        const char* what;
        // Must add the work unit wu_x, and add it last, because the loop takes the app and the
        // project of the broken task from the last work unit.
        std::function<void(FixtureWorld&)> break_world;
        const char* message;
        bool broken_task_recorded;  // delai and resources records, Result entry
    };
    // The first three failures stop the broken task before anything is recorded. The last two
    // concern sizes only, so the task is recorded and listed as usual. An application whose files
    // add up to 0 bytes counts as not measured.
    const std::vector<Case> cases = {
        {"project not found",
         [](FixtureWorld& w) { w.add_workunit("http://ghost.example/", "wu_x", "astro"); },
         "<P> Erreur assignation project_name (node result) - project_url: "
         "http://ghost.example/\n",
         false},
        {"user-friendly name not found",
         [](FixtureWorld& w) {
             w.add_app_version(alpha, "nameless", 100, linux_platform, "", {{"nameless_1.00", 10}});
             w.add_workunit(alpha, "wu_x", "nameless");
         },
         "<P> Erreur assignation user_friendly_name (node app) - app_name: nameless\n", false},
        {"platform not found",
         [](FixtureWorld& w) {
             w.add_workunit(alpha, "wu_x", "astro", {{"in_x", 7}});
         },
         // the version's files are looked for first, and there are none
         "Erreur assignation taille application\n"
         "<P> Erreur assignation platform (node app_version) - app_name: astro - version_num: "
         "999\n",
         false},
        {"input file not measurable",
         [](FixtureWorld& w) {
             w.add_workunit(alpha, "wu_x", "astro", {{"in_x", 7}});
         },
         "Erreur assignation taille wu\n", true},
        {"no application file measurable",
         [](FixtureWorld& w) {
             w.add_app(alpha, "empty", "Empty App");
             w.add_app_version(alpha, "empty", 100, linux_platform, "", {{"empty_1.00", 0}});
             w.add_workunit(alpha, "wu_x", "empty");
         },
         "Erreur assignation taille application\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory and a world for each case, so that files and names of one cannot help the
        // next.
        TempDir dir;
        FixtureWorld w(dir.file("boinc"));
        w.add_project(alpha, "Alpha").host_id = "111";
        w.add_app(alpha, "astro", "Astro Search");
        w.add_app_version(alpha, "astro", 714, linux_platform, "", {{"astro_7.14", 4096}});
        w.add_workunit(alpha, "wu_ok", "astro", {{"in_ok", 100}});
        c.break_world(w);
        const std::string& wu_x_app = w.workunits().back().app_name;
        const char* url = w.workunits().back().project_url.c_str();
        // 999 belongs to no version, which is what makes the platform lookup fail. The other
        // numbers match versions that exist: 714 for astro, 100 for the apps added by the cases.
        int version = std::string(c.what) == "platform not found" ? 999
                      : wu_x_app == "astro"                       ? 714
                                                                  : 100;
        // Client order is the order of these two calls, so the broken task is handled before ok_0.
        w.add_result(url, "x_0", "wu_x", version).executing(1, "1 CPUs");
        w.add_result(alpha, "ok_0", "wu_ok", 714).executing(2, "1 CPUs");
        w.write_files();
        if (std::string(c.what) == "input file not measurable") {
            // Done after write_files, so the work unit still names in_x while the file is missing
            // on disk.
            std::filesystem::remove(w.project_dir(alpha) + "/in_x");
        }

        // SetUp ran once for the whole test, so its settings are made again for each case, and
        // journal_seen returns to 0 along with the new journal.
        reset_process_state(journal_path);
        journal_seen = 0;
        clock = std::make_unique<VirtualClock>(first_cycle_start);
        host.model = processor_model;
        host.client_ncpus = 5;
        run_options.data_dir = w.data_dir();
        start_cycle(first_cycle_start);
        FakeRpcServer rpc;
        serve_world(rpc, w);
        client_link.rpc_port = rpc.port();
        ScopedCwd cwd(w.own_slot_dir());

        std::string written = survey();
        EXPECT_EQ(errors, c.message);
        const std::string ok_record = T() + ";resources;ok_0;" + astro + ";1 CPUs\n";
        EXPECT_NE(written.find(ok_record), std::string::npos) << written;
        EXPECT_EQ(collection.Result.count("x_0"), c.broken_task_recorded ? 1u : 0u);
        EXPECT_EQ(written.find(";resources;x_0;") != std::string::npos, c.broken_task_recorded)
            << written;
        // ok_0 is listed in each case; the broken task joins it when only its sizes could not be
        // found.
        EXPECT_EQ(active_task_list.size(), c.broken_task_recorded ? 2u : 1u);
    }
}

// Measuring stops at the first file that fails: first is kept in File, gone gives the message,
// third is not reached, and the task gets no Download entry. The application file of 0 bytes
// leaves Dl_app empty, yet the platform is still stored.
TEST_F(SurveyTest, MeasurementFailuresLeaveWhatWasMeasured) {
    world.add_project(alpha, "Alpha");
    world.add_app(alpha, "astro", "Astro Search");
    world.add_app_version(alpha, "astro", 714, linux_platform, "", {{"astro_7.14", 0}});
    world.add_workunit(alpha, "wu_1", "astro", {{"first", 11}, {"gone", 22}, {"third", 33}});
    world.add_result(alpha, "t_0", "wu_1", 714).queued();
    serve();
    std::filesystem::remove(world.project_dir(alpha) + "/gone");

    survey();
    EXPECT_EQ(errors, "Erreur assignation taille wu\nErreur assignation taille application\n");
    EXPECT_EQ(collection.File, (RealTable{{world.project_dir(alpha) + "/first", 11}}));
    EXPECT_FALSE(collection.Download.count("t_0"));
    EXPECT_TRUE(collection.Dl_app.empty());
    EXPECT_EQ(collection.Platform.at("astro_714"), linux_platform);

    // A new task of the same version finds its platform in the table: no second attempt.
    world.add_workunit(alpha, "wu_2", "astro");
    // This work unit has no input files, so its total is a true 0 and gives an entry, unlike the
    // failed measure of t_0.
    world.add_result(alpha, "t_1", "wu_2", 714).queued();
    serve();
    start_cycle(first_cycle_start + 60);
    survey();
    EXPECT_EQ(errors, "");
    EXPECT_EQ(collection.Download.at("t_1"), "Alpha;astro|Astro Search;0.000000;");
}

TEST_F(SurveyTest, KnownTaskWithUnknownProjectIsSkipped) {
    world.add_project(alpha, "Alpha");
    world.add_workunit("http://gone.example/", "wu_g", "astro");
    world.add_result("http://gone.example/", "g_0", "wu_g", 714).executing(1, "1 CPUs");
    serve();
    // An entry in Result is what makes a task known, so the survey skips the steps for new tasks
    // and fails at the project name. The message here has no project_url part, unlike the one for
    // a new task.
    collection.Result["g_0"] = astro;

    EXPECT_EQ(survey(), "");
    EXPECT_EQ(errors, "<P> Erreur assignation project_name (node result)\n");
    EXPECT_TRUE(resources_map.empty());
    EXPECT_TRUE(active_task_list.empty());
    EXPECT_DOUBLE_EQ(cpu_load, 0.0);
}

// With no resources text from the client, one CPU is assumed. The plan class nci or a project
// marked non_cpu_intensive gives 0.01 instead, and the project mark holds for "light" although its
// plan class is mt.
TEST_F(SurveyTest, EmptyResourcesTextDependsOnPlanClassAndProject) {
    world.add_project(alpha, "Alpha");
    world.add_project(beta, "Beta").non_cpu_intensive = true;
    world.add_app(alpha, "astro", "Astro Search");
    world.add_app(beta, "bio", "Bio Fold");
    world.add_app_version(alpha, "astro", 714, linux_platform, "", {{"astro_7.14", 1}});
    world.add_app_version(alpha, "astro", 715, linux_platform, "nci", {{"astro_7.15", 1}});
    world.add_app_version(beta, "bio", 302, linux_platform, "mt", {{"bio_3.02", 1}});
    world.add_workunit(alpha, "wu_1", "astro");
    world.add_workunit(alpha, "wu_2", "astro");
    world.add_workunit(beta, "wu_3", "bio");
    world.add_result(alpha, "plain", "wu_1", 714).executing(1);
    world.add_result(alpha, "nci", "wu_2", 715, "nci").executing(2);
    world.add_result(beta, "light", "wu_3", 302, "mt").executing(3);
    serve();
    ScopedCwd cwd(world.own_slot_dir());

    survey();
    EXPECT_EQ(resources_map.at("plain;" + astro), "1 CPUs");
    EXPECT_EQ(resources_map.at("nci;" + std::string(processor_model) +
                               ";Alpha;astro|Astro Search;" + linux_platform + ";nci"),
              "0.01 CPUs");
    EXPECT_EQ(resources_map.at("light;" + bio), "0.01 CPUs");
    // 1 for "plain" and 0.01 for each of the other two.
    EXPECT_DOUBLE_EQ(cpu_load, 1.02);
}

// Each condition of "executing" on its own: a task that fails one of them is described and its
// resources reported, but it is not listed, adds no load, no run count, no reading, and does
// not report its project.
TEST_F(SurveyTest, TaskFailingOneExecutingConditionIsNotExecuting) {
    world.add_project(alpha, "Alpha");
    world.add_app(alpha, "astro", "Astro Search");
    world.add_app_version(alpha, "astro", 714, linux_platform, "", {{"astro_7.14", 1}});
    // Each change breaks one field of a task that executing() has already set up, so the others
    // still hold and the result depends on that field alone.
    const std::vector<std::pair<const char*, std::function<void(WorldResult&)>>> tasks = {
        {"gui", [](WorldResult& r) { r.suspended_via_gui = true; }},
        {"project", [](WorldResult& r) { r.project_suspended_via_gui = true; }},
        {"preempted", [](WorldResult& r) { r.active_task_state = 9; }},
        {"uploading", [](WorldResult& r) { r.state = 4; }},
    };
    int slot = 1;
    for (const auto& [name, change] : tasks) {
        world.add_workunit(alpha, std::string("wu_") + name, "astro");
        // The change is applied after executing(), which would otherwise be free to set the same
        // fields again.
        change(world.add_result(alpha, name, std::string("wu_") + name, 714)
                   .executing(slot++, "1 CPUs"));
    }
    serve();
    ScopedCwd cwd(world.own_slot_dir());

    const std::string written = survey();
    EXPECT_EQ(written.find(";active_project;"), std::string::npos) << written;
    EXPECT_TRUE(active_task_list.empty());
    EXPECT_DOUBLE_EQ(cpu_load, 0.0);
    for (const auto& [name, change] : tasks) {
        SCOPED_TRACE(name);
        EXPECT_NE(written.find(std::string(";resources;") + name + ";"), std::string::npos);
        // at() throws when the key is missing, so this also checks that the task has its zero
        // entry.
        EXPECT_DOUBLE_EQ(collection.Run.at(name + (";" + astro)), 0.0);
        EXPECT_FALSE(collection.Conso.count(name));
    }
    EXPECT_TRUE(collection.Active_project.empty());
}

// The received time is compared whole with the last count: equal is not new, half a second
// later is.
TEST_F(SurveyTest, OnlyTasksReceivedAfterTheLastCountAreNewWorkUnits) {
    world.add_project(alpha, "Alpha");
    world.add_app(alpha, "astro", "Astro Search");
    world.add_app_version(alpha, "astro", 714, linux_platform, "", {{"astro_7.14", 1}});
    const int64_t last_count = 1699990000;
    const std::vector<std::pair<const char*, double>> received = {
        {"before", last_count - 1.0}, {"equal", last_count}, {"after", last_count + 0.5}};
    for (const auto& [name, time] : received) {
        world.add_workunit(alpha, std::string("wu_") + name, "astro");
        world.add_result(alpha, name, std::string("wu_") + name, 714).queued().received_time = time;
    }
    // Set before the pass, since the survey compares each new task with it while building New_wu.
    collection.Last_new_wu = last_count;
    serve();

    const std::string written = survey();
    EXPECT_EQ(collection.New_wu, (CountTable{{"Alpha;astro|Astro Search", 1}}));
    // Being old does not keep a task from being described: the three have their times stored,
    // though one is counted.
    EXPECT_EQ(collection.Delai.size(), 3u);
    // Records hold whole seconds, so "after" reads the same as "equal" there, even though only
    // "after" was counted.
    EXPECT_NE(written.find(";delai;Alpha;astro|Astro Search;;1699990000;"), std::string::npos)
        << written;
}

// An application's files are measured for the first version met; a new version of the same
// application finds its Dl_app entry and measures nothing.
TEST_F(SurveyTest, ApplicationFilesAreMeasuredOncePerApplication) {
    world.add_project(alpha, "Alpha");
    world.add_app(alpha, "astro", "Astro Search");
    world.add_app_version(alpha, "astro", 714, linux_platform, "", {{"astro_7.14", 4096}});
    world.add_app_version(alpha, "astro", 715, linux_platform, "", {{"astro_7.15", 100}});
    world.add_workunit(alpha, "wu_1", "astro");
    world.add_workunit(alpha, "wu_2", "astro");
    // The order of the two results decides which version is measured: "old" comes first, so Dl_app
    // holds 4096 and the 100 bytes of version 715 are not added.
    world.add_result(alpha, "old", "wu_1", 714).queued();
    world.add_result(alpha, "new", "wu_2", 715).queued();
    serve();

    survey();
    EXPECT_EQ(errors, "");
    EXPECT_EQ(collection.Dl_app, (TextTable{{"astro", "Alpha;astro|Astro Search;4096.000000"}}));
    // The platform is kept per version, under the app name and the version number, so the new
    // version still needs its own lookup.
    EXPECT_EQ(collection.Platform,
              (TextTable{{"astro_714", linux_platform}, {"astro_715", linux_platform}}));
}

TEST(ResourcesCpuCountTest, LeadingNumberOfTheText) {
    struct Case {
        const char* text;
        double count;
    };
    // Reading starts at the first character and stops at the first one that cannot continue a
    // plain decimal number. A leading space or minus sign therefore gives 0, the second point ends
    // "12.5.3" at 12.5, and "3e2" gives 3 because an exponent is not read.
    const std::vector<Case> cases = {
        {"1 CPUs", 1.0},  {"0.5 CPUs + 1 NVIDIA GPU", 0.5},
        {"2 CPUs", 2.0},  {"0.01 CPUs", 0.01},
        {"", 0.0},        {"CPUs 4", 0.0},
        {" 1 CPUs", 0.0}, {"12.5.3 CPUs", 12.5},
        {"-1 CPUs", 0.0}, {"3e2 CPUs", 3.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(resources_cpu_count(c.text), c.count) << '"' << c.text << '"';
    }
}

}  // namespace
