/*
 * Runs the global client_link against a fake RPC server and checks what goes over the wire, what
 * the replies become and which code a failure yields. The table-driven tests walk five operations
 * through pointers to members: they arrange a reply or a fault on the server under the operation's
 * kind, then call and compare. The link, the clock seam and the virtual time are shared by the
 * whole process, so the fixture sets them anew before each test. The pause after a failure runs in
 * virtual time, while receive timeouts and connection attempts take real time.
 */
#include "client/link.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "error_numbers.h"
#include "fakes/fake_rpc_server.h"
#include "frame/clock.h"
#include "support/process_state.h"
#ifndef _WIN32
#include "support/sockets.h"
#endif

namespace {

// Virtual time: sleeping advances the clock at once and leaves a mark on standard error, so a
// test sees where the sleep fell among the messages.
int64_t virtual_now = 0;
// Reads the global at each call, so a test moves time just by assigning virtual_now, even between
// two requests.
int64_t virtual_now_fn() { return virtual_now; }
void virtual_sleep_ms(int64_t ms) {
    // No line end is written: a pause of 21 seconds leaves exactly "<sleep 21000>", and whatever
    // the link prints next follows on the same line.
    std::fprintf(stderr, "<sleep %lld>", static_cast<long long>(ms));
    // The clock counts seconds and the sleep milliseconds, so 21000 moves the time on by 21. The
    // division drops any rest below one second.
    virtual_now += ms / 1000;
}

// One row per operation, so that a test can run the same check over all of them with
// (client_link.*op.call)().
struct Operation {
    const char* name;
    int (ClientLink::*call)();
    // The key under which the fake server files replies, behaviours and received requests. Both
    // result operations send get_results and differ only in active_only, so each has a kind of its
    // own.
    const char* kind;
    const char* request;  // the exact text inside the request envelope
};

// These are the operations that pause after a recorded failure and return 0 on success.
// exchange_versions stays out of the table because it returns a version number and never pauses.
const Operation waiting_operations[] = {
    {"get_cc_status", &ClientLink::get_cc_status, "get_cc_status", "<get_cc_status/>\n"},
    {"get_host_info", &ClientLink::get_host_info, "get_host_info", "<get_host_info/>"},
    {"get_active_results", &ClientLink::get_active_results, "get_results_active",
     "<get_results>\n<active_only>1</active_only>\n</get_results>\n"},
    {"get_all_results", &ClientLink::get_all_results, "get_results_all",
     "<get_results>\n<active_only>0</active_only>\n</get_results>\n"},
    {"get_state", &ClientLink::get_state, "get_state", "<get_state/>\n"},
};

// The tests look for this text byte for byte, with its leading space and its line end.
const char* wait_text = " Mise en veille (derniere requete date de moins de 30 secondes\n";
// Printed when no connection comes about. The leading space counts too: whatever stands before it
// on the line is left open by the tests.
const char* connect_text = " can't connect to localhost\n";

class ClientLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes first, so that the time, clock and port set below are laid over a clean
        // state and not undone by it.
        reset_process_state();
        // A start far above 0, because a last_failure_time of 0 stands for "no failure recorded";
        // a failure 45 seconds back must still be a time other than 0.
        virtual_now = 1'700'000'000;
        clock_seam = Clock{virtual_now_fn, virtual_sleep_ms};
        server = std::make_unique<FakeRpcServer>();
        client_link.rpc_port = server->port();
    }
    // GoogleTest calls this even when an ASSERT ended the test early, so the virtual clock does
    // not leak into the next suite.
    void TearDown() override { use_real_clock(); }

    // A port on which nothing listens: that of a server already stopped.
    static int closed_port() {
        FakeRpcServer gone;
        // The number is read before the local server is destroyed at the end of the function; by
        // the time the caller uses it, the listener is gone.
        return gone.port();
    }

    // Made in SetUp and destroyed with the fixture object, which GoogleTest builds anew for each
    // test. Replies set in one test therefore never reach another.
    std::unique_ptr<FakeRpcServer> server;
};

TEST_F(ClientLinkTest, EachOperationSendsItsExactRequestAndSucceeds) {
    for (const Operation& op : waiting_operations) {
        SCOPED_TRACE(op.name);
        // A new server per operation keeps its request list to this one call, so the count must be
        // 1 and index 0 is the request in question.
        FakeRpcServer fresh;
        client_link.rpc_port = fresh.port();
        // The inner parentheses are required: a call binds tighter than .*, so without them the
        // line does not compile.
        EXPECT_EQ((client_link.*op.call)(), 0);
        // An ASSERT, since the next check reads element 0 and must not run on an empty list.
        ASSERT_EQ(fresh.raw_requests().size(), 1u);
        // Starting from a std::string makes each + a concatenation. For get_host_info the whole
        // expected text is "<boinc_gui_rpc_request>\n<get_host_info/></boinc_gui_rpc_request>\n",
        // with no line end after the inner tag.
        EXPECT_EQ(fresh.raw_requests()[0], std::string("<boinc_gui_rpc_request>\n") + op.request +
                                               "</boinc_gui_rpc_request>\n");
    }
}

TEST_F(ClientLinkTest, ExchangeVersionsAnnouncesSondrelAndReturnsTheClientsMajor) {
    // Success is the major version and not 0 as with the other operations; 7 is what the fake
    // answers when no reply has been set.
    EXPECT_EQ(client_link.exchange_versions(), 7);
    ASSERT_EQ(server->requests(), std::vector<std::string>{"exchange_versions"});
    EXPECT_NE(server->raw_requests()[0].find("<name>Sondrel</name>"), std::string::npos);

    server->set_reply("exchange_versions",
                      "<server_version>\n<major>6</major>\n</server_version>\n");
    // A second value shows that the number is read from the reply and is not a constant.
    EXPECT_EQ(client_link.exchange_versions(), 6);
}

TEST_F(ClientLinkTest, HostInfoWithoutCoprocessorsForgetsEarlierOnes) {
    server->set_reply("get_host_info",
                      "<host_info>\n<coprocs>\n<coproc_cuda>\n<count>1</count>\n"
                      "<name>GPU</name>\n</coproc_cuda>\n</coprocs>\n</host_info>\n");
    ASSERT_EQ(client_link.get_host_info(), 0);
    // Makes sure the first reply did register the GPU; otherwise the checks after the second reply
    // would pass without anything having been forgotten.
    ASSERT_GT(client_link.host_info.coprocs.n_rsc, 1);

    server->set_reply("get_host_info", "<host_info>\n<p_ncpus>2</p_ncpus>\n</host_info>\n");
    ASSERT_EQ(client_link.get_host_info(), 0);
    // The same host_info object is filled again, so old GPUs must be dropped first. The count goes
    // back to 1 and not to 0, which is its value for a host without coprocessors.
    EXPECT_EQ(client_link.host_info.coprocs.n_rsc, 1);
    EXPECT_EQ(client_link.host_info.coprocs.nvidia.count, 0);
}

TEST_F(ClientLinkTest, RepliesAreParsedIntoTheReplyObjects) {
    server->set_reply("get_cc_status",
                      "<cc_status>\n<network_suspend_reason>4</network_suspend_reason>\n"
                      "</cc_status>\n");
    server->set_reply("get_host_info",
                      "<host_info>\n<p_ncpus>3</p_ncpus>\n<p_model>Model X</p_model>\n"
                      "</host_info>\n");
    // The two results carry different fields, state in the first and slot in the second, so
    // swapped or merged entries would show.
    server->set_reply("get_results_active",
                      rpc_results_reply({rpc_result_xml("<name>r1</name>\n<state>2</state>\n"),
                                         rpc_result_xml("<name>r2</name>\n<slot>3</slot>\n")}));
    server->set_reply("get_results_all",
                      rpc_results_reply({rpc_result_xml("<name>r3</name>\n<ready_to_report/>\n")}));
    server->set_reply("get_state",
                      "<client_state>\n<project>\n<master_url>http://h/p/</master_url>\n"
                      "<project_name>P</project_name>\n<hostid>12</hostid>\n</project>\n"
                      "<app>\n<name>a</name>\n<user_friendly_name>A</user_friendly_name>\n"
                      "</app>\n</client_state>\n");

    ASSERT_EQ(client_link.get_cc_status(), 0);
    EXPECT_EQ(client_link.cc_status.network_suspend_reason, 4);
    ASSERT_EQ(client_link.get_host_info(), 0);
    EXPECT_EQ(client_link.host_info.p_ncpus, 3);
    EXPECT_STREQ(client_link.host_info.p_model, "Model X");
    ASSERT_EQ(client_link.get_active_results(), 0);
    ASSERT_EQ(client_link.active_results.results.size(), 2u);
    EXPECT_STREQ(client_link.active_results.results[0]->name, "r1");
    EXPECT_EQ(client_link.active_results.results[0]->state, 2);
    EXPECT_EQ(client_link.active_results.results[1]->slot, 3);
    ASSERT_EQ(client_link.get_all_results(), 0);
    ASSERT_EQ(client_link.all_results.results.size(), 1u);
    EXPECT_TRUE(client_link.all_results.results[0]->ready_to_report);
    ASSERT_EQ(client_link.get_state(), 0);
    ASSERT_EQ(client_link.state.projects.size(), 1u);
    EXPECT_EQ(client_link.state.projects[0]->hostid, 12);
    ASSERT_EQ(client_link.state.apps.size(), 1u);
    EXPECT_STREQ(client_link.state.apps[0]->user_friendly_name, "A");
}

// The replies as the client writes them: the host's descriptions escaped by the client (a
// byte above 127 as a character reference), the names of results, GPUs and the rest raw. Each
// text is read as the client holds it.
TEST_F(ClientLinkTest, RepliesGiveEachTextAsTheClientHoldsIt) {
    // Escaped and raw texts are mixed in one reply: vendor, model and system name come escaped,
    // while the domain name and the GPU's name hold a bare "<" or "&".
    server->set_reply("get_host_info",
                      "<host_info>\n<p_vendor>A &amp; B</p_vendor>\n"
                      "<p_model>Intel &amp; Co &#195;&#169;</p_model>\n"
                      "<os_name>L&lt;x</os_name>\n<domain_name>h<1</domain_name>\n"
                      "<coprocs>\n<coproc_cuda>\n<count>1</count>\n<name>G<1> & co</name>\n"
                      "</coproc_cuda>\n</coprocs>\n</host_info>\n");
    server->set_reply("get_results_active",
                      rpc_results_reply({rpc_result_xml(
                          "<name>r<1&</name>\n<wu_name>w<1</wu_name>\n<platform>p&</platform>\n"
                          "<plan_class>c<</plan_class>\n<project_url>http://a<b/</project_url>\n"
                          "<resources>1 CPU & <1 GPU</resources>\n<state>2</state>\n")}));
    ASSERT_EQ(client_link.get_host_info(), 0);
    EXPECT_STREQ(client_link.host_info.p_vendor, "A & B");
    // Each reference stands for one byte and not for a character of its own: 195 is 0xC3 and 169
    // is 0xA9, and together they are the UTF-8 form of one accented letter.
    EXPECT_STREQ(client_link.host_info.p_model, "Intel & Co \xC3\xA9");
    EXPECT_STREQ(client_link.host_info.os_name, "L<x");
    EXPECT_STREQ(client_link.host_info.domain_name, "h<1");
    EXPECT_STREQ(client_link.host_info.coprocs.nvidia.prop.name, "G<1> & co");
    ASSERT_EQ(client_link.get_active_results(), 0);
    ASSERT_EQ(client_link.active_results.results.size(), 1u);
    // Refers to an object held by the link's list, so it must not be used after another
    // get_active_results, which empties that list.
    const RESULT& result = *client_link.active_results.results[0];
    EXPECT_STREQ(result.name, "r<1&");
    EXPECT_STREQ(result.wu_name, "w<1");
    EXPECT_STREQ(result.platform, "p&");
    EXPECT_STREQ(result.plan_class, "c<");
    EXPECT_STREQ(result.project_url, "http://a<b/");
    EXPECT_STREQ(result.resources, "1 CPU & <1 GPU");
    EXPECT_EQ(result.state, 2);
}

TEST_F(ClientLinkTest, AnEmptyResultListIsASuccess) {
    // A leftover from an earlier answer, handed over to the list. Without it the list would be
    // empty anyway and the check below would prove nothing about clearing.
    client_link.active_results.results.push_back(new RESULT());
    EXPECT_EQ(client_link.get_active_results(), 0);
    EXPECT_TRUE(client_link.active_results.results.empty());
}

// A way to spoil one reply. The kind is passed in when the fault is arranged, so the same fault
// can be tried on any operation.
struct Fault {
    const char* name;
    std::function<void(FakeRpcServer&, const char* kind)> arrange;
    int expected;  // 0: any negative code
};

TEST_F(ClientLinkTest, BadRepliesEndAsFailures) {
    const Fault faults[] = {
        {"unauthorized",
         [](FakeRpcServer& s, const char* k) {
             s.set_behaviour(k, FakeRpcServer::Behaviour::unauthorized);
         },
         ERR_AUTHENTICATOR},
        {"reply without the expected element",
         [](FakeRpcServer& s, const char* k) { s.set_reply(k, "<something_else/>\n"); },
         ERR_XML_PARSE},
        {"element never closed",
         [](FakeRpcServer& s, const char* k) {
             // Opens the element each of the five operations looks for and closes none, so one
             // body serves them all.
             s.set_reply(k, "<results>\n<cc_status>\n<host_info>\n<client_state>\n");
         },
         ERR_XML_PARSE},
        {"malformed",
         [](FakeRpcServer& s, const char* k) {
             s.set_behaviour(k, FakeRpcServer::Behaviour::malformed);
         },
         0},
        {"closed before answering",
         [](FakeRpcServer& s, const char* k) {
             s.set_behaviour(k, FakeRpcServer::Behaviour::close_early);
         },
         0},
    };
    // Five faults times five operations make 25 runs; the trace names both, since the failing line
    // alone would not tell them apart.
    for (const Fault& fault : faults) {
        for (const Operation& op : waiting_operations) {
            SCOPED_TRACE(std::string(fault.name) + " / " + op.name);
            // A new server per run, so a behaviour set for one fault cannot carry over into the
            // next, which may only set a reply.
            FakeRpcServer fresh;
            client_link.rpc_port = fresh.port();
            fault.arrange(fresh, op.kind);
            int result = (client_link.*op.call)();
            if (fault.expected != 0) {
                EXPECT_EQ(result, fault.expected);
            } else {
                EXPECT_LT(result, 0);
            }
        }
    }
}

TEST_F(ClientLinkTest, ASilentPeerFailsAfterTheReceiveTimeout) {
    // This timeout runs in real time: six silent exchanges at 200 ms each cost about 1.2 seconds.
    client_link.receive_timeout_ms = 200;
    for (const Operation& op : waiting_operations) {
        SCOPED_TRACE(op.name);
        FakeRpcServer fresh;
        client_link.rpc_port = fresh.port();
        fresh.set_behaviour(op.kind, FakeRpcServer::Behaviour::silent);
        EXPECT_LT((client_link.*op.call)(), 0);
    }
    client_link.rpc_port = server->port();
    server->set_behaviour("exchange_versions", FakeRpcServer::Behaviour::silent);
    // Here the connection was made but no version came back, which exchange_versions reports as 0
    // and not as a negative code.
    EXPECT_EQ(client_link.exchange_versions(), 0);
}

// Three outcomes have to stay apart: a positive major version, 0 when the peer was reached but
// gave no usable version, and -1 when there was no connection.
TEST_F(ClientLinkTest, ExchangeVersionsWithoutUsableReplyReturnsZero) {
    const FakeRpcServer::Behaviour behaviours[] = {FakeRpcServer::Behaviour::unauthorized,
                                                   FakeRpcServer::Behaviour::close_early};
    for (auto behaviour : behaviours) {
        server->set_behaviour("exchange_versions", behaviour);
        EXPECT_EQ(client_link.exchange_versions(), 0);
    }
    // The loop left the server closing early; unless the behaviour is set back to reply, the text
    // set on the next line would never be sent.
    server->set_behaviour("exchange_versions", FakeRpcServer::Behaviour::reply);
    server->set_reply("exchange_versions", "<server_version>\n</server_version>\n");
    EXPECT_EQ(client_link.exchange_versions(), 0);
}

TEST_F(ClientLinkTest, WithoutListenerEveryOperationReturnsMinusOneWithItsMessage) {
    client_link.rpc_port = closed_port();
    for (const Operation& op : waiting_operations) {
        SCOPED_TRACE(op.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ((client_link.*op.call)(), -1);
        std::string err = testing::internal::GetCapturedStderr();
        // The message must be the last thing printed and occur nowhere before: with 40 characters
        // captured, the 28 of the message have to begin at 12.
        EXPECT_EQ(err.find(connect_text), err.size() - std::string(connect_text).size()) << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_link.exchange_versions(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(connect_text), std::string::npos);
}

TEST_F(ClientLinkTest, PortZeroMeansTheDefaultPort) {
    FakeRpcServer on_default(31416);
    // When another program holds the port, the fake ends up on a different one and the test has
    // nothing to connect to.
    if (on_default.port() != 31416) GTEST_SKIP() << "port 31416 is taken on this machine";
    // The fixture's own server is still running on its port, so a request that arrives at
    // on_default shows which port was chosen.
    client_link.rpc_port = 0;
    EXPECT_EQ(client_link.get_cc_status(), 0);
    EXPECT_EQ(on_default.requests(), std::vector<std::string>{"get_cc_status"});
}

// The pause is 31 seconds less the time since the failure: 10 seconds give 21, 30 give 1, and from
// 31 on there is none.
TEST_F(ClientLinkTest, ARequestSoonAfterAFailureSleepsUntil31SecondsHavePassed) {
    struct Case {
        int64_t seconds_since_failure;
        const char* expected_sleep;  // null: no wait at all
    };
    const Case cases[] = {
        {10, "<sleep 21000>"}, {30, "<sleep 1000>"}, {31, nullptr}, {45, nullptr}};
    for (const Operation& op : waiting_operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.name) + " after " +
                         std::to_string(c.seconds_since_failure) + " s");
            // Set relative to the current virtual time, because the sleeps of earlier cases have
            // already moved it on.
            client_link.last_failure_time = virtual_now - c.seconds_since_failure;
            // Copied before the call, as the checks need the value from before it even if the
            // operation were to change the field.
            int64_t failure = client_link.last_failure_time;
            testing::internal::CaptureStderr();
            EXPECT_EQ((client_link.*op.call)(), 0);
            std::string err = testing::internal::GetCapturedStderr();
            if (c.expected_sleep) {
                // The sleep comes first, the message after it.
                EXPECT_EQ(err.find(c.expected_sleep), 0u) << err;
                EXPECT_NE(err.find(wait_text), std::string::npos) << err;
                // With a failure at T - 10 the sleep of 21 seconds ends at T + 21, which is 31
                // seconds after the failure.
                EXPECT_EQ(virtual_now, failure + 31);
            } else {
                // Nothing at all may be printed: neither the sleep mark nor the message about
                // waiting.
                EXPECT_EQ(err, "");
            }
            // The operation itself never records its outcome.
            EXPECT_EQ(client_link.last_failure_time, failure);
        }
    }
}

TEST_F(ClientLinkTest, NoWaitWithoutARecordedFailure) {
    client_link.last_failure_time = virtual_now - 5;
    // Recording a success clears the time to 0. Without this call the failure 5 seconds ago would
    // cost the next request a pause of 26 seconds.
    record_request_outcome(0);
    EXPECT_EQ(client_link.last_failure_time, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_link.get_cc_status(), 0);
    EXPECT_EQ(client_link.get_state(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ClientLinkTest, ExchangeVersionsNeverWaitsNorTouchesTheFailureTime) {
    // One second after a failure any operation of the table would sleep for 30 seconds, so silence
    // here shows that the version exchange skips the pause.
    client_link.last_failure_time = virtual_now - 1;
    int64_t failure = client_link.last_failure_time;
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_link.exchange_versions(), 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(client_link.last_failure_time, failure);

    // The second half repeats the check with a failing connection: it must not record itself as a
    // failure either.
    client_link.rpc_port = closed_port();
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_link.exchange_versions(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("<sleep"), std::string::npos);
    EXPECT_EQ(client_link.last_failure_time, failure);
}

TEST_F(ClientLinkTest, RecordingAnOutcomeSetsOrClearsTheFailureTime) {
    record_request_outcome(-1);
    EXPECT_EQ(client_link.last_failure_time, virtual_now);
    // Any code other than 0 counts as a failure, a protocol error just as much as a lost
    // connection.
    record_request_outcome(ERR_AUTHENTICATOR);
    EXPECT_EQ(client_link.last_failure_time, virtual_now);
    record_request_outcome(0);
    EXPECT_EQ(client_link.last_failure_time, 0);
}

TEST_F(ClientLinkTest, AFailureRecordedByTheCallerMakesTheNextRequestWait) {
    client_link.rpc_port = closed_port();
    testing::internal::CaptureStderr();
    int result = client_link.get_host_info();
    // The link leaves the bookkeeping to its caller; without this line the next request would go
    // out at once.
    record_request_outcome(result);
    // Three of the 31 seconds pass between the two requests, which leaves the 28 expected below.
    virtual_now += 3;
    client_link.rpc_port = server->port();
    EXPECT_EQ(client_link.get_cc_status(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<sleep 28000>"), std::string::npos) << err;
    // Both texts land in one capture, so their positions give the order: first the failed
    // connection, then the pause before the next request.
    EXPECT_LT(err.find(connect_text), err.find("<sleep 28000>"));
}

TEST_F(ClientLinkTest, AClockSetBackAfterAFailureNeverMakesTheWaitLongerThan31Seconds) {
    for (const Operation& op : waiting_operations) {
        SCOPED_TRACE(op.name);
        // The failure was recorded, then the clock went back an hour.
        client_link.last_failure_time = virtual_now + 3600;
        const int64_t before = virtual_now;
        testing::internal::CaptureStderr();
        EXPECT_EQ((client_link.*op.call)(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("<sleep 31000>"), 0u) << err;
        EXPECT_EQ(virtual_now, before + 31);
    }
}

// A valid reply body for each kind, so that one fault at a time can be added to it.
std::string valid_body(const std::string& kind) {
    if (kind == "get_cc_status")
        return "<cc_status>\n<network_suspend_reason>0</network_suspend_reason>\n</cc_status>\n";
    if (kind == "get_host_info") return "<host_info>\n<p_ncpus>2</p_ncpus>\n</host_info>\n";
    if (kind == "get_state") return "<client_state>\n</client_state>\n";
    // Both result kinds end here, as they share one reply format.
    return rpc_results_reply({rpc_result_xml("<name>r1</name>\n")});
}

TEST_F(ClientLinkTest, ATagWithoutANameIsRefusedBeforeTheLibraryParsesIt) {
    // In XML a name must follow "<" directly, so a blank or a line end in between is as wrong as
    // no name at all.
    for (const char* tag : {"<>", "< >", "<\n>", "< x>"}) {
        for (const Operation& op : waiting_operations) {
            SCOPED_TRACE(std::string(tag) + " / " + op.name);
            std::string body = valid_body(op.kind);
            // Puts the tag behind the first line end, with the rest of the body still valid. In
            // the cc_status body that is index 12, just inside the opened element.
            body.insert(body.find('\n') + 1, std::string(tag) + "\n");
            server->set_reply(op.kind, body);
            EXPECT_EQ((client_link.*op.call)(), ERR_XML_PARSE);
        }
    }
}

TEST_F(ClientLinkTest, RepliesThatStateNothingTheCallerReadsAreMalformed) {
    struct Case {
        const char* name;
        const char* kind;
        int (ClientLink::*call)();
        const char* body;
    };
    // Two groups: a status that lacks the field the caller needs, and elements that are complete
    // but sit inside an <error>. An element counts only at the top of the reply, so the latter
    // must not pass for an empty success.
    const Case cases[] = {
        {"empty cc_status", "get_cc_status", &ClientLink::get_cc_status,
         "<cc_status>\n</cc_status>\n"},
        {"cc_status without the suspend reason", "get_cc_status", &ClientLink::get_cc_status,
         "<cc_status>\n<network_status>0</network_status>\n</cc_status>\n"},
        {"status inside an error", "get_cc_status", &ClientLink::get_cc_status,
         "<error>\n<cc_status>\n<network_suspend_reason>0</network_suspend_reason>\n"
         "</cc_status>\n</error>\n"},
        {"active results inside an error", "get_results_active", &ClientLink::get_active_results,
         "<error><results></results></error>\n"},
        {"all results inside an error", "get_results_all", &ClientLink::get_all_results,
         "<error><results></results></error>\n"},
        {"host info inside an error", "get_host_info", &ClientLink::get_host_info,
         "<error><host_info></host_info></error>\n"},
        {"state inside an error", "get_state", &ClientLink::get_state,
         "<error><client_state></client_state></error>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->set_reply(c.kind, c.body);
        EXPECT_EQ((client_link.*c.call)(), ERR_XML_PARSE);
    }
    // The same elements at the top of the reply are read, after an element that wraps others.
    server->set_reply("get_cc_status",
                      "<notice><results/></notice>\n<cc_status>\n"
                      "<network_suspend_reason>0</network_suspend_reason>\n</cc_status>\n");
    EXPECT_EQ(client_link.get_cc_status(), 0);
    EXPECT_EQ(client_link.cc_status.network_suspend_reason, 0);
    // An <error> that stands beside the results and does not enclose them is skipped over.
    server->set_reply(
        "get_results_active",
        "<error>x</error>\n" + rpc_results_reply({rpc_result_xml("<name>r9</name>\n")}));
    ASSERT_EQ(client_link.get_active_results(), 0);
    ASSERT_EQ(client_link.active_results.results.size(), 1u);
    EXPECT_STREQ(client_link.active_results.results[0]->name, "r9");
}

TEST_F(ClientLinkTest, AReplyWithoutEndFailsOnceItPassesTheBound) {
    // One MiB, or 1,048,576 bytes, so the bound is reached soon after the stream starts.
    client_link.reply_limit_bytes = 1 << 20;
    server->set_behaviour("get_results_active", FakeRpcServer::Behaviour::endless);
    // Taken from the real steady clock, since the virtual one moves only when a test or a sleep
    // moves it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_link.get_active_results(), ERR_BUFFER_OVERFLOW);
    // The fake streams for five seconds: the link gave up long before.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    // Reserves the full length once, 160,000 bytes for 40,000 times "</b>". times must not be
    // negative, as the cast would turn it into a huge size.
    out.reserve(text.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Replies made to cost the search for their element dearly: closing tags that match nothing,
// with many elements open, or each closing many. Every tag must cost a bounded number of steps
// (one look, and at most one close for the element it opened), whatever the reply's size.
TEST_F(ClientLinkTest, FindingTheElementTakesStepsInProportionToTheTags) {
    struct Shape {
        const char* name;
        std::string body;
        int expected;
    };
    // The depths lie on both sides of the nesting limit. 999 open elements are accepted, as are 99
    // times ten, or 990, where each "</a>" also closes nine "<b>"; 1001 are refused although every
    // one of them is closed.
    const Shape shapes[] = {
        {"unmatched closing tags", repeated("<a>", 20000) + repeated("</b>", 20000),
         ERR_XML_PARSE},
        {"unmatched closing tags under many open elements",
         repeated("<a>", 999) + repeated("</b>", 40000), ERR_XML_PARSE},
        {"the same, closed again before the element",
         repeated("<a>", 999) + repeated("</b>", 40000) + repeated("</a>", 999) +
             rpc_results_reply({}),
         0},
        {"closing tags that each close many",
         repeated("<a>" + repeated("<b>", 9), 99) + repeated("</a>", 99) + rpc_results_reply({}),
         0},
        {"nesting deeper than any client's", repeated("<a>", 1001) + repeated("</a>", 1001) +
                                                  rpc_results_reply({}),
         ERR_XML_PARSE},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        server->set_reply("get_results_active", shape.body);
        uint64_t steps = 0;
        // While this points to a counter the scan adds up its steps there.
        reply_scan_steps = &steps;
        const int result = client_link.get_active_results();
        // Must be cleared before the loop body ends: the counter is a local, and a later request
        // would otherwise write through a dangling pointer.
        reply_scan_steps = nullptr;
        EXPECT_EQ(result, shape.expected);
        // The envelope's two tags besides the body's.
        const uint64_t tags = std::count(shape.body.begin(), shape.body.end(), '<') + 2;
        // For the second shape that is 999 + 40,000 + 2 = 41,001 tags and at most 82,002 steps.
        // Going through 999 open elements for each unmatched tag would take about 40 million.
        EXPECT_LE(steps, 2 * tags);
    }
}

#ifndef _WIN32
// The address space this process has mapped, in bytes; 0 when unknown.
size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    // The line holds a number in kB after the seven characters of "VmSize:"; stoull skips the
    // blanks before it and stops at the unit. Where the file does not exist the loop never runs.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// A reply that floods past its bound, in a child process whose address space is limited to
// what it already maps plus some room: with room for the bound and a margin the request ends
// as an overflow, so the reply took about the bound's memory and no more; with room for only
// part of it the request fails and the process goes on, and its next request succeeds.
TEST_F(ClientLinkTest, AFloodedReplyTakesNoMoreMemoryThanItsBound) {
    // Set before the fork. The child gets a copy of the calling thread alone, so it is the
    // parent's server that answers, outside the child's memory limit.
    server->set_behaviour("get_results_active", FakeRpcServer::Behaviour::flood);
    struct Case {
        const char* name;
        size_t room;
        int expected;
    };
    // The first case leaves 16 MiB beyond the bound for everything else the request needs; the
    // second cannot hold the reply, so an allocation has to fail before the bound is reached.
    const Case cases[] = {
        {"room for the bound", default_reply_limit_bytes + (size_t{16} << 20), ERR_BUFFER_OVERFLOW},
        {"room for a quarter of it", default_reply_limit_bytes / 4, ERR_MALLOC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As in the task, an exception that escapes ends the process.
            [&c]() noexcept {
                // Measured in the child just before the limit is set, because the limit covers all
                // that is already mapped and not only what comes later.
                const size_t mapped = mapped_bytes();
                const rlimit limit{mapped + c.room, mapped + c.room};
                // _exit ends the child at once, without running the rest of the test program or
                // its exit handlers a second time.
                if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
                const int flooded = client_link.get_active_results();
                // Shows that the failed request gave its memory back and left the link usable
                // under the same limit.
                const int next = client_link.get_cc_status();
                ::_exit(flooded != c.expected ? 1 : next != 0 ? 2 : 0);
            }();
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // With WNOHANG the call returns 0 as long as the child runs, which lets the loop watch the
        // deadline in steps of 50 ms.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                FAIL() << "the child did not end within two minutes";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The exit status has a meaning only after a normal end; an exception that escaped the
        // noexcept lambda shows up here as a signal.
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: the flooded request ended otherwise, 2: the next request failed, "
               "3: no limit could be set";
    }
}
#endif

TEST_F(ClientLinkTest, ConnectingToAClientThatNeverAcceptsEndsWithTheTimeout) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses connections beyond a full backlog instead of dropping them";
#else
    // A listener with a full backlog: the kernel drops further connection attempts and would
    // retry them for over two minutes.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back into the same
    // structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Even a backlog of 0 may let some connections in, so the loop below fills the queue until an
    // attempt hangs.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    // The sockets stay open until the end of the test, because they hold the places in the queue.
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        // Non-blocking, as a connect to the full queue would otherwise hang in this very loop.
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(filler);
        ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd entry{filler, POLLOUT, 0};
        // A finished connection becomes writable at once; 200 ms without any event mean that the
        // attempt was dropped and the queue is full.
        full = ::poll(&entry, 1, 200) == 0;
    }
    ASSERT_TRUE(full) << "the backlog did not fill";

    client_link.rpc_port = ntohs(addr.sin_port);
    // The receive timeout bounds the connecting as well. Two attempts of 300 ms take about 0.6
    // seconds, well below the three allowed.
    client_link.receive_timeout_ms = 300;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    // A connection that times out gives the same -1 and the same message as one that is refused.
    EXPECT_EQ(client_link.get_cc_status(), -1);
    EXPECT_EQ(client_link.exchange_versions(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(connect_text), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    for (int filler : fillers) ::close(filler);
    ::close(listener);
#endif
}

}  // namespace
