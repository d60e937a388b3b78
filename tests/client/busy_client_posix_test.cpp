// The link beside a busy client under the signals of the BOINC API: a reply that comes in
// time is a success however many signals arrive meanwhile, and a whole task run under
// boinc_init against a client that takes 300 ms per answer loses nothing.
// POSIX only: the BOINC API interrupts the program with SIGALRM there; on Windows its timer is a
// thread of its own and no signal reaches the link.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/link.h"
#include "fakes/fake_rpc_server.h"
#include "support/alarm_storm.h"
#include "support/fixture_world.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

struct Operation {
    const char* name;
    int (ClientLink::*call)();
    int expected;
};

const Operation operations[] = {
    {"exchange_versions", &ClientLink::exchange_versions, 7},
    {"get_cc_status", &ClientLink::get_cc_status, 0},
    {"get_host_info", &ClientLink::get_host_info, 0},
    {"get_active_results", &ClientLink::get_active_results, 0},
    {"get_all_results", &ClientLink::get_all_results, 0},
    {"get_state", &ClientLink::get_state, 0},
};

// The fake client is started with SIGALRM blocked, so every signal reaches the test's thread.
std::unique_ptr<FakeRpcServer> start_server_away_from_alarms() {
    AlarmsBlockedForNewThreads blocked;
    return std::make_unique<FakeRpcServer>();
}

TEST(BusyClient, RepliesThatComeInTimeSucceedWhateverSignalsArrive) {
    reset_process_state();
    std::unique_ptr<FakeRpcServer> server = start_server_away_from_alarms();
    client_link.rpc_port = server->port();
    AlarmStorm storm(10);
    for (int delay_ms : {20, 300}) {
        server->set_reply_delay_ms(delay_ms);
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.name) + " after " + std::to_string(delay_ms) + " ms");
            const int before = AlarmStorm::delivered();
            EXPECT_EQ((client_link.*op.call)(), op.expected);
            EXPECT_GT(AlarmStorm::delivered(), before) << "no signal arrived during the request";
        }
    }
}

TEST(BusyClient, ASilentPeerStillFailsAtTheTimeoutAndNotBefore) {
    reset_process_state();
    std::unique_ptr<FakeRpcServer> server = start_server_away_from_alarms();
    client_link.rpc_port = server->port();
    client_link.receive_timeout_ms = 400;
    server->set_behaviour("get_cc_status", FakeRpcServer::Behaviour::silent);
    AlarmStorm storm(10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_link.get_cc_status(), ERR_READ);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// The program itself, under boinc_init (whose timer raises SIGALRM ten times a second), in
// test mode against a fake client that answers every request after 300 ms.
TEST(BusyClient, AWholeTaskUnderBoincInitLosesNoRequestAndCountsEveryCycle) {
    constexpr int cycles = 3;
    TempDir dir;
    FixtureWorld world(dir.file("boinc"));
    const std::string url = "http://alpha.example/";
    world.add_project(url, "Alpha");
    world.add_app(url, "astro", "Astro Search");
    world.add_app_version(url, "astro", 714, "x86_64-pc-linux-gnu");
    world.add_workunit(url, "wu_b", "astro");
    world.add_workunit(url, "wu_d", "astro");
    // Two running tasks, so that the end check does not extend the task.
    world.add_result(url, "wu_b_0", "wu_b", 714).executing(1, "1 CPUs");
    world.add_result(url, "wu_d_0", "wu_d", 714).executing(2, "1 CPUs");
    world.write_files();
    FakeRpcServer server;
    serve_world(server, world);
    server.set_reply_delay_ms(300);

    const std::string slot = world.own_slot_dir();
    const std::string command =
        "cd " + shell_quoted(slot) + " && timeout 120 " + shell_quoted(SONDREL_BINARY) + " -t " +
        shell_quoted(world.data_dir()) + " -p " + std::to_string(server.port()) + " -c 1 -n " +
        std::to_string(cycles) + " > run.log 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(slot + "/run.log");

    const std::string errors = read_file(slot + "/stderr.txt");
    for (const char* failure : {"Erreur reception", "can't connect", "Mise en veille"})
        EXPECT_EQ(errors.find(failure), std::string::npos) << errors;

    // The end-of-task run record of each running task counts every cycle.
    const std::vector<std::string> journal = lines_of(read_file(slot + "/out"));
    const std::string description = "cpu;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";
    for (const char* task : {"wu_b_0", "wu_d_0"}) {
        const std::string run = std::string(";run;") + task + ";" + description + ";" +
                                std::to_string(cycles) + ";1 CPUs";
        int found = 0;
        for (const std::string& line : journal) found += line.find(run) != std::string::npos;
        EXPECT_EQ(found, 1) << task << "\n" << read_file(slot + "/out");
    }
}

}  // namespace
