/*
 * Drives the process-wide client_state through its two sources: state files written to a temporary
 * data directory, and replies from a fake RPC server. The usual path is to write a file or leave
 * it out, call ensure_loaded with a fallback, check source(), then compare lookups by URL, name or
 * version with the text that source holds. client_state, client_link and run_options are globals
 * shared by the fixture tests, so SetUp points them at the test's own directory and server, and
 * loops that load repeatedly drop the loaded state between passes. The server's request log shows
 * whether the fallback was used. The closing test stands apart and checks how a project URL
 * becomes a directory path.
 */
#include "client/state_document.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <regex>
#include <string>
#include <vector>

#include "client/link.h"
#include "fakes/fake_rpc_server.h"
#include "frame/options.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

using Names = std::vector<std::string>;

// Decoys come first in document order: a lookup that compared numbers, trimmed blanks or
// spliced an apostrophe into the query would pick them.
const char* const state_file = R"(<client_state>
<project>
    <master_url>http://a.example/p/</master_url>
    <project_name>Alpha</project_name>
    <hostid>0042</hostid>
    <non_cpu_intensive></non_cpu_intensive>
</project>
<project>
    <master_url>http://b.example/it's[1]/</master_url>
    <project_name>Quote</project_name>
    <hostid>7</hostid>
</project>
<app>
    <name>o'neil]</name>
    <user_friendly_name>O Neil</user_friendly_name>
</app>
<app>
    <name>plain</name>
    <user_friendly_name>Plain app</user_friendly_name>
</app>
<app_version>
    <app_name>plain</app_name>
    <version_num> 714 </version_num>
    <platform>blanks</platform>
</app_version>
<app_version>
    <app_name>plain</app_name>
    <version_num>0714</version_num>
    <platform>leading zero</platform>
</app_version>
<app_version>
    <app_name>plain</app_name>
    <version_num>714</version_num>
    <platform>x86_64-pc-linux-gnu</platform>
    <file_ref><file_name>plain_714</file_name><main_program/></file_ref>
    <file_ref><file_name>lib.so</file_name></file_ref>
</app_version>
<workunit>
    <name>wu_three</name>
    <app_name>plain</app_name>
    <file_ref><file_name>in_a</file_name></file_ref>
    <file_ref><file_name>in_b</file_name></file_ref>
    <file_ref><file_name>in_c</file_name></file_ref>
</workunit>
<workunit>
    <name>wu_none</name>
    <app_name>o'neil]</app_name>
</workunit>
</client_state>
)";

// What the client answers to get_state; the library keeps apps, versions and work units only
// after their project.
const char* const state_reply = R"(<client_state>
<project>
<master_url>http://r.example/</master_url>
<project_name>Remote</project_name>
<hostid>0</hostid>
<non_cpu_intensive/>
</project>
<project>
<master_url>http://s.example/</master_url>
<project_name>Second</project_name>
<hostid>991</hostid>
</project>
<app>
<name>rapp</name>
<user_friendly_name>Remote app</user_friendly_name>
</app>
<app_version>
<app_name>rapp</app_name>
<version_num>714</version_num>
<platform>rpc-platform</platform>
</app_version>
<workunit>
<name>rwu</name>
<app_name>rapp</app_name>
</workunit>
</client_state>
)";

// Fixture for the tests that load client state. GoogleTest builds a new instance for each test, so
// files and logged requests do not carry over from one test to the next; only the globals do, and
// SetUp deals with those.
class ClientStateDocumentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before the assignments below, so that nothing it resets can undo them.
        reset_process_state();
        run_options.data_dir = dir.path();
        // A usable reply is registered even for tests that expect the file to be read. A needless
        // request would therefore succeed unnoticed, which is why those tests check source() or
        // the request log as well as the lookups.
        server.set_reply("get_state", state_reply);
        client_link.rpc_port = server.port();
    }

    // Puts content in the directory that run_options.data_dir names, replacing an earlier
    // client_state.xml. Writing does not touch what client_state has already loaded: a test that
    // changes the file must call invalidate() or reset() before ensure_loaded will read it.
    void write_state(const std::string& content) {
        write_file(dir.file("client_state.xml"), content);
    }

    TempDir dir;
    FakeRpcServer server;
};

TEST_F(ClientStateDocumentTest, AWellFormedFileIsTheSourceAndNoRequestIsSent) {
    write_state(state_file);
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.source(), "file");
    EXPECT_TRUE(server.requests().empty());
}

// Keys here contain an apostrophe and square brackets, characters with a meaning in XPath, and
// must still be compared as plain text.
TEST_F(ClientStateDocumentTest, FileQueriesMatchWholeTextsExactly) {
    write_state(state_file);
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    const ClientStateDocument& d = client_state;

    EXPECT_EQ(d.project_name("http://a.example/p/"), "Alpha");
    EXPECT_EQ(d.project_host_id("http://a.example/p/"), "0042");  // as stored, unconverted
    // The element's presence is what counts: Alpha has an empty non_cpu_intensive element and
    // yields true, while the Quote project has no such element and yields false.
    EXPECT_TRUE(d.project_is_non_cpu_intensive("http://a.example/p/"));
    EXPECT_EQ(d.project_name("http://b.example/it's[1]/"), "Quote");
    EXPECT_FALSE(d.project_is_non_cpu_intensive("http://b.example/it's[1]/"));
    EXPECT_EQ(d.app_user_friendly_name("o'neil]"), "O Neil");
    EXPECT_EQ(d.workunit_app_name("wu_none"), "o'neil]");
    EXPECT_EQ(d.workunit_app_name("wu_three"), "plain");
    // Three entries belong to "plain". The first two hold " 714 " and "0714" and would return
    // "blanks" or "leading zero"; the number 714 becomes the text "714" and equals only the third.
    EXPECT_EQ(d.app_version_platform("plain", 714), "x86_64-pc-linux-gnu");

    // File names come back in document order. A work unit without file_ref elements gives an empty
    // list, the same result as an unknown work unit, so callers cannot tell the two apart from
    // this list.
    EXPECT_EQ(d.workunit_file_names("wu_three"), (Names{"in_a", "in_b", "in_c"}));
    EXPECT_EQ(d.workunit_file_names("wu_none"), Names{});
    EXPECT_EQ(d.app_version_file_names("plain", 714), (Names{"plain_714", "lib.so"}));
}

TEST_F(ClientStateDocumentTest, FileQueriesFindNothingForNearMisses) {
    write_state(state_file);
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    const ClientStateDocument& d = client_state;

    // Each key is close to a stored URL or tries to break out of a quoted query: a missing final
    // slash, another letter case, the part of a URL before its apostrophe, a condition that would
    // be true for every project if spliced into XPath, and an empty key. None may match, and a
    // failed lookup gives an empty string or false instead of an error.
    for (const char* url :
         {"http://a.example/p", "HTTP://a.example/p/", "http://b.example/it", "x' or '1'='1", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(d.project_name(url), "");
        EXPECT_EQ(d.project_host_id(url), "");
        EXPECT_FALSE(d.project_is_non_cpu_intensive(url));
    }
    EXPECT_EQ(d.app_user_friendly_name("o'neil"), "");
    EXPECT_EQ(d.workunit_app_name("wu"), "");
    EXPECT_EQ(d.workunit_file_names("wu"), Names{});
    // 71 is the beginning of 714, so a prefix comparison would match here. The next line pairs an
    // existing version with an application found only in the RPC reply, which shows that both
    // parts of the key must match and that a lookup in a loaded file does not turn to the server.
    EXPECT_EQ(d.app_version_platform("plain", 71), "");
    EXPECT_EQ(d.app_version_platform("rapp", 714), "");
    EXPECT_EQ(d.app_version_file_names("plain", 0), Names{});
}

TEST_F(ClientStateDocumentTest, VersionNumbersCompareAsDecimalText) {
    // Only the exact text "714" matches; " 714 " and "0714" are other versions.
    write_state(R"(<client_state>
<app_version><app_name>a</app_name><version_num> 714 </version_num><platform>b</platform></app_version>
<app_version><app_name>a</app_name><version_num>0714</version_num><platform>z</platform></app_version>
</client_state>)");
    // The load succeeds, since the file is well formed; only the lookups come back empty. With no
    // exact entry to find, a comparison that trimmed blanks would return "b" and one that
    // converted to numbers could return "b" or "z".
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.app_version_platform("a", 714), "");
    EXPECT_EQ(client_state.app_version_file_names("a", 714), Names{});
}

TEST_F(ClientStateDocumentTest, AMissingOrBrokenFileFallsBackSilentlyToGetState) {
    // The null entry stands for an absent file and has to come first: later passes write
    // client_state.xml and nothing in the loop removes it. The other two are an empty file and one
    // whose project element is never closed.
    const char* broken[] = {nullptr, "", "<client_state><project><master_url>x</client_state>"};
    for (const char* content : broken) {
        SCOPED_TRACE(content ? content : "(absent)");
        // A server for this pass alone, so that its log can be compared with exactly one get_state
        // request. The fixture's server would gather the requests of earlier passes.
        FakeRpcServer fresh;
        fresh.set_reply("get_state", state_reply);
        client_link.rpc_port = fresh.port();
        // Drops what the previous pass loaded. Without this, ensure_loaded would keep the earlier
        // RPC answer and neither look at the new content nor send a request.
        client_state.reset();
        if (content) write_state(content);
        // A non-zero start value, so that the check for 0 below proves that the successful request
        // cleared it.
        client_link.last_failure_time = 12345;

        testing::internal::CaptureStderr();
        ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(client_state.source(), "rpc");
        EXPECT_EQ(client_link.last_failure_time, 0);
        EXPECT_EQ(fresh.requests(), std::vector<std::string>{"get_state"});
    }
}

// The client writes client_state_next.xml in full, moves client_state.xml aside, then renames
// the new file into place: in that gap the new file is the client's state.
TEST_F(ClientStateDocumentTest, DuringTheClientsReplacementTheNextFileIsRead) {
    // client_state.xml is left absent, as in the gap described above. The previous file is a
    // decoy: it parses, but has no projects, so reading it would make the "Alpha" lookup return an
    // empty string.
    write_file(dir.file("client_state_next.xml"), state_file);
    write_file(dir.file("client_state_prev.xml"), "<client_state></client_state>");
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.source(), "file");
    EXPECT_EQ(client_state.project_name("http://a.example/p/"), "Alpha");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientStateDocumentTest, ThePresentFileWinsOverTheNextOne) {
    write_state(state_file);
    // Same URL as in client_state.xml but another project name, so the name returned shows which
    // of the two files was read.
    write_file(dir.file("client_state_next.xml"),
               "<client_state><project><master_url>http://a.example/p/</master_url>"
               "<project_name>Half written</project_name></project></client_state>");
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.project_name("http://a.example/p/"), "Alpha");

    // A broken client_state.xml is no gap in a replacement: the client's answer is asked for.
    client_state.reset();
    write_state("<client_state><project>");
    // The next file is still on disk and well formed at this point, yet it is not used: it stands
    // in for an absent client_state.xml, not for one that fails to parse.
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.source(), "rpc");
}

TEST_F(ClientStateDocumentTest, RpcQueriesAnswerFromTheClientsLists) {
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    // Stops the test if the answer came from elsewhere, since the expectations below hold only for
    // the reply set in SetUp.
    ASSERT_EQ(client_state.source(), "rpc");
    const ClientStateDocument& d = client_state;

    EXPECT_EQ(d.project_name("http://r.example/"), "Remote");
    // A host id of zero is returned as the text "0". That keeps it distinct from an unknown
    // project, which gives an empty string further down.
    EXPECT_EQ(d.project_host_id("http://r.example/"), "0");
    EXPECT_EQ(d.project_host_id("http://s.example/"), "991");
    EXPECT_TRUE(d.project_is_non_cpu_intensive("http://r.example/"));
    EXPECT_FALSE(d.project_is_non_cpu_intensive("http://s.example/"));
    EXPECT_EQ(d.workunit_app_name("rwu"), "rapp");
    EXPECT_EQ(d.app_user_friendly_name("rapp"), "Remote app");
    EXPECT_EQ(d.app_version_platform("rapp", 714), "rpc-platform");

    // The same exactness as for the file: a URL without its final slash, a shortened work unit
    // name and a neighbouring version number all find nothing in the RPC lists.
    EXPECT_EQ(d.project_name("http://r.example"), "");
    EXPECT_EQ(d.project_host_id("http://nowhere/"), "");
    EXPECT_FALSE(d.project_is_non_cpu_intensive("http://nowhere/"));
    EXPECT_EQ(d.workunit_app_name("rw"), "");
    EXPECT_EQ(d.app_user_friendly_name("plain"), "");
    EXPECT_EQ(d.app_version_platform("rapp", 715), "");
}

// What BOINC 7.20's client writes without escaping (a project's name, an application's
// user-friendly name, a work unit's command line, the venue), in the layout it writes it. A
// correctly named project after them keeps its entries.
const char* const raw_projects = R"(<project>
    <master_url>http://lt.example/</master_url>
    <project_name>A<B</project_name>
    <symstore></symstore>
    <host_venue>home<1></host_venue>
    <hostid>5</hostid>
</project>
<project>
    <master_url>http://tom.example/</master_url>
    <project_name>Tom & Jerry <Lab></project_name>
    <hostid>6</hostid>
</project>
<app>
    <name>search</name>
    <user_friendly_name>Search <beta> & co</user_friendly_name>
</app>
<workunit>
    <name>wu_raw</name>
    <app_name>search</app_name>
    <command_line>
--x <1 & y
    </command_line>
</workunit>
<project>
    <master_url>http://plain.example/</master_url>
    <project_name>Plain</project_name>
    <hostid>7</hostid>
</project>
<app>
    <name>plain_app</name>
    <user_friendly_name>Plain app</user_friendly_name>
</app>
<workunit>
    <name>wu_plain</name>
    <app_name>plain_app</app_name>
    <file_ref><file_name>in_plain</file_name></file_ref>
</workunit>
)";

// Each source holds the texts as the client holds them: the file, and the get_state reply that
// the library's parser reads when the file cannot be.
TEST_F(ClientStateDocumentTest, TextsTheClientWritesUnescapedAreReadAsItHoldsThem) {
    // One text serves both sources, so the same expectations can be applied to the file reader and
    // to the library's parser.
    const std::string state = std::string("<client_state>\n") + raw_projects + "</client_state>\n";
    for (const char* source : {"file", "rpc"}) {
        SCOPED_TRACE(source);
        client_state.reset();
        FakeRpcServer fresh;
        fresh.set_reply("get_state", state);
        client_link.rpc_port = fresh.port();
        // The RPC pass overwrites the good file left by the first pass with an empty one. An empty
        // file does not load, so ensure_loaded moves on to the server.
        write_state(std::string(source) == "file" ? state : "");
        ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
        // Checked before the lookups because both sources should give the same answers: without
        // it, a pass that silently used the wrong source would still succeed.
        ASSERT_EQ(client_state.source(), source);
        const ClientStateDocument& d = client_state;
        EXPECT_EQ(d.project_name("http://lt.example/"), "A<B");
        EXPECT_EQ(d.project_name("http://tom.example/"), "Tom & Jerry <Lab>");
        EXPECT_EQ(d.project_host_id("http://tom.example/"), "6");
        // This project follows the ones with raw text. If a stray "<" or "&" had swallowed the
        // closing tags after it, this project or its application and work unit would be lost or
        // attached to the wrong parent.
        EXPECT_EQ(d.project_name("http://plain.example/"), "Plain");
        EXPECT_EQ(d.app_user_friendly_name("search"), "Search <beta> & co");
        EXPECT_EQ(d.workunit_app_name("wu_raw"), "search");
        EXPECT_EQ(d.workunit_app_name("wu_plain"), "plain_app");
        EXPECT_EQ(d.app_user_friendly_name("plain_app"), "Plain app");
        if (std::string(source) == "file") {
            EXPECT_EQ(d.workunit_file_names("wu_plain"), Names{"in_plain"});
            // child() returns the first element of that name, here wu_raw. Its command line must
            // keep the line break after the opening tag and the line break and four blanks before
            // the closing tag, so nothing is trimmed while the raw "<" and "&" are handled.
            EXPECT_EQ(std::string(d.document()
                                      .child("client_state")
                                      .child("workunit")
                                      .child_value("command_line")),
                      "\n--x <1 & y\n    ");
        }
    }
}

// The names the client writes raw, in each list Sondrel reads, beside the texts it escapes
// itself (the host's descriptions, a byte above 127 as a character reference) and the
// scheduler's own gui_urls block, which it copies as received.
const char* const raw_names = R"(<client_state>
<host_info>
    <domain_name>h<1</domain_name>
    <p_model>Intel &amp; Co &#195;&#169;</p_model>
</host_info>
<platform_name>x86_64<pc</platform_name>
<project>
    <master_url>http://n.example/</master_url>
    <project_name>N</project_name>
    <scheduler_url>http://n.example/cgi?a&b</scheduler_url>
    <gui_urls>
<gui_url>
    <name>Forum &amp; help</name>
    <url>http://n.example/forum?a&amp;b</url>
</gui_url>
    </gui_urls>
</project>
<app>
    <name>s<1&</name>
    <user_friendly_name>S</user_friendly_name>
</app>
<file>
    <name>f<1&</name>
    <md5_cksum>m&</md5_cksum>
    <file_signature>
s<ig
</file_signature>
</file>
<app_version>
    <app_name>s<1&</app_name>
    <version_num>3</version_num>
    <platform>x86_64<pc</platform>
    <plan_class>mt<1</plan_class>
    <file_ref>
        <file_name>f<1&</file_name>
        <open_name>o&</open_name>
    </file_ref>
    <coproc>
        <type>t<</type>
        <count>1</count>
    </coproc>
</app_version>
<workunit>
    <name>w<1&</name>
    <app_name>s<1&</app_name>
    <file_ref>
        <file_name>in<1&</file_name>
    </file_ref>
</workunit>
<result>
    <name>r<1&</name>
    <wu_name>w<1&</wu_name>
    <platform>x86_64<pc</platform>
    <plan_class>mt<1</plan_class>
    <state>2</state>
</result>
<active_task_set>
<active_task>
    <project_master_url>http://n.example/</project_master_url>
    <result_name>r<1&</result_name>
    <slot_path>/s<1</slot_path>
</active_task>
</active_task_set>
</client_state>
)";

TEST_F(ClientStateDocumentTest, NamesTheClientWritesUnescapedAreReadFromEveryList) {
    for (const char* source : {"file", "rpc"}) {
        SCOPED_TRACE(source);
        client_state.reset();
        FakeRpcServer fresh;
        fresh.set_reply("get_state", raw_names);
        client_link.rpc_port = fresh.port();
        write_state(std::string(source) == "file" ? raw_names : "");
        ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
        ASSERT_EQ(client_state.source(), source);
        const ClientStateDocument& d = client_state;
        EXPECT_EQ(d.project_name("http://n.example/"), "N");
        // Now the keys hold the awkward characters too. "s<1&" is compared with the text as the
        // client holds it, so callers pass names as they are, without escaping them first.
        EXPECT_EQ(d.app_user_friendly_name("s<1&"), "S");
        EXPECT_EQ(d.workunit_app_name("w<1&"), "s<1&");
        EXPECT_EQ(d.app_version_platform("s<1&", 3), "x86_64<pc");
        // The remaining checks need the parsed file: they walk document(), take an element from
        // result_element(), or read file names, and are run for the file source alone.
        if (std::string(source) != "file") continue;
        EXPECT_EQ(d.workunit_file_names("w<1&"), Names{"in<1&"});
        EXPECT_EQ(d.app_version_file_names("s<1&", 3), Names{"f<1&"});
        // result_element() hands out a node of the loaded document, not a copy of its texts. The
        // node should not be used after that document has been dropped or read again.
        const pugi::xml_node result = d.result_element("r<1&");
        EXPECT_STREQ(result.child_value("wu_name"), "w<1&");
        EXPECT_STREQ(result.child_value("plan_class"), "mt<1");
        EXPECT_STREQ(result.child_value("state"), "2");
        const pugi::xml_node root = d.document().child("client_state");
        // The entity and the references are each decoded once. &#195; becomes the character
        // U+00C3, stored in UTF-8 as C3 83, and &#169; becomes U+00A9, stored as C2 A9. The result
        // is four bytes, not the two bytes C3 A9.
        EXPECT_STREQ(root.child("host_info").child_value("p_model"), "Intel & Co \xC3\x83\xC2\xA9")
            << "escaped once, by the client; Sondrel reads it from get_host_info, whose parser "
               "turns each reference back into its byte";
        EXPECT_STREQ(root.child("file").child_value("name"), "f<1&");
        EXPECT_STREQ(root.child("file").child_value("file_signature"), "\ns<ig\n");
        // This block arrives already escaped, so "&amp;" must turn into a single "&". Treating it
        // like the raw names would leave "Forum &amp; help". The scheduler URL below is the
        // opposite case: its bare "&" has to survive unchanged.
        EXPECT_STREQ(root.child("project").child("gui_urls").child("gui_url").child_value("name"),
                     "Forum & help");
        EXPECT_STREQ(root.child("project").child_value("scheduler_url"),
                     "http://n.example/cgi?a&b");
        EXPECT_STREQ(root.child("active_task_set").child("active_task").child_value("result_name"),
                     "r<1&");
    }
}

#ifndef _WIN32
// A FIFO in the state file's place is no file: the client's answer is asked for at once,
// where opening it would wait for a writer that never comes.
TEST_F(ClientStateDocumentTest, AFifoInPlaceOfTheFileIsNotWaitedOn) {
    ASSERT_EQ(::mkfifo(dir.file("client_state.xml").c_str(), 0600), 0);
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.source(), "rpc");
    EXPECT_EQ(client_state.project_name("http://r.example/"), "Remote");
}
#endif

TEST_F(ClientStateDocumentTest, BothSourcesMissingFailsWithTheFallbacksMessage) {
    // kind is the request name that belongs to the fallback. It selects which request the server
    // refuses, is the one entry expected in its log, and labels the trace.
    struct Case {
        StateFallback fallback;
        const char* kind;
        std::regex message;
    };
    // Both fallbacks report the same words in different layouts. get_state puts the time and
    // number after them, as in "Erreur reception state (01:02:03 (4):)", while get_all_results
    // puts them in front, as in "01:02:03 (4): Erreur reception state". Each message ends with a
    // line break.
    const Case cases[] = {
        {StateFallback::get_state, "get_state",
         std::regex(R"(^Erreur reception state \(\d\d:\d\d:\d\d \(\d+\):\)\n$)")},
        {StateFallback::get_all_results, "get_results_all",
         std::regex(R"(^\d\d:\d\d:\d\d \(\d+\): Erreur reception state\n$)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        FakeRpcServer refusing;
        // The server does receive the request and then refuses it, so the log below has one entry
        // although the load fails. That single entry also shows that a refusal is not tried again.
        refusing.set_behaviour(c.kind, FakeRpcServer::Behaviour::unauthorized);
        client_link.rpc_port = refusing.port();
        // Set to zero so that a positive value afterwards can only come from this pass.
        client_link.last_failure_time = 0;

        testing::internal::CaptureStderr();
        EXPECT_FALSE(client_state.ensure_loaded(c.fallback));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_search(err, c.message)) << err;
        EXPECT_GT(client_link.last_failure_time, 0);
        EXPECT_EQ(refusing.requests(), std::vector<std::string>{c.kind});

        // The next call tries the file again.
        write_state(state_file);
        EXPECT_TRUE(client_state.ensure_loaded(c.fallback));
        EXPECT_EQ(client_state.source(), "file");
        // The second case also needs both sources missing. The file written above has to go, and
        // invalidate() must follow, or ensure_loaded would be satisfied by the state just loaded
        // and never reach the refusing server.
        std::remove(dir.file("client_state.xml").c_str());
        client_state.invalidate();
    }
}

TEST_F(ClientStateDocumentTest, AllResultsFallbackFillsTheAllResultsList) {
    // SetUp registers a reply for get_state only, so this fallback needs its own.
    server.set_reply("get_results_all", rpc_results_reply({rpc_result_xml("<name>t1</name>\n")}));
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_all_results));
    EXPECT_EQ(client_state.source(), "rpc");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"get_results_all"});
    // Stops the test before the next line indexes an empty list. The results land in
    // client_link.all_results, which is where code using this fallback finds them, not in
    // client_state.
    ASSERT_EQ(client_link.all_results.results.size(), 1u);
    EXPECT_STREQ(client_link.all_results.results[0]->name, "t1");
}

// Shows the life of a loaded state: repeated ensure_loaded calls keep it, while invalidate() and
// reset() each cause the next call to read the file again.
TEST_F(ClientStateDocumentTest, TheFileIsReadOncePerPhase) {
    write_state(state_file);
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    std::string changed = state_file;
    changed.replace(changed.find("Alpha"), 5, "Omega");
    write_state(changed);

    // The file already says "Omega", but a state is loaded, so the call returns true without
    // reading anything. Passing the other fallback makes no difference, and the empty log at the
    // end confirms that no request was sent for it.
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_all_results));
    EXPECT_EQ(client_state.project_name("http://a.example/p/"), "Alpha");

    client_state.invalidate();
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.project_name("http://a.example/p/"), "Omega");

    changed.replace(changed.find("Omega"), 5, "Delta");
    write_state(changed);
    client_state.reset();
    // After reset() and before the next load, lookups answer as for an unknown key. The file on
    // disk holds "Delta" by now, so this also shows that a lookup does not load anything by
    // itself.
    EXPECT_EQ(client_state.project_name("http://a.example/p/"), "");
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    EXPECT_EQ(client_state.project_name("http://a.example/p/"), "Delta");
    EXPECT_TRUE(server.requests().empty());
}

// Elements whose compared texts are not one plain text node, listed twice, or not directly
// under the root: every look-up must select what the XPath selection by equality selects.
const char* const awkward_state_file = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<client_state>
<project><master_url>http://p/</master_url><project_name>first</project_name></project>
<project><master_url>http://p/</master_url><project_name>second</project_name></project>
<project><master_url>http://q/</master_url><master_url>http://r/</master_url>
  <project_name>two urls</project_name><hostid>9</hostid><non_cpu_intensive>0</non_cpu_intensive>
</project>
<project><master_url/><project_name>empty url</project_name></project>
<app><name>a<b>p</b>p</name><user_friendly_name>nested</user_friendly_name></app>
<app><name><![CDATA[c<d>]]></name><user_friendly_name>cdata</user_friendly_name></app>
<app><name>m<![CDATA[i]]>x<!-- dropped -->ed</name><user_friendly_name>mixed</user_friendly_name></app>
<app><name> spaced </name><user_friendly_name>blanks kept</user_friendly_name></app>
<app_version><app_name>v</app_name><app_name>w</app_name><version_num>1</version_num>
  <version_num>2</version_num><platform>combined</platform></app_version>
<app_version><app_name>w</app_name><version_num>2</version_num><platform>later</platform>
</app_version>
<workunit><name>wu</name><app_name>direct</app_name></workunit>
<other><workunit><name>deep</name><app_name>nested</app_name></workunit></other>
<workunit><name>wu</name><app_name>duplicate</app_name></workunit>
<result><name>r</name><state>5</state></result>
<result><name>r</name><state>4</state></result>
</client_state>
<client_state>
<workunit><name>deep</name><app_name>second root</app_name></workunit>
<result><name>s</name><state>3</state></result>
</client_state>
)";

// Uses pugixml's own XPath engine as the reference. Each key is looked up through client_state and
// through an equality query on the same parsed document, and the two answers must agree, including
// when nothing matches.
TEST_F(ClientStateDocumentTest, LookupsSelectWhatXPathSelects) {
    write_state(awkward_state_file);
    ASSERT_TRUE(client_state.ensure_loaded(StateFallback::get_state));
    ASSERT_EQ(client_state.source(), "file");
    const pugi::xml_document& document = client_state.document();
    auto selected = [&](const char* query, const std::string& key, const char* child,
                        const std::string& version = "") {
        pugi::xpath_variable_set variables;
        // The variables must be in the set before the query is compiled, because pugixml rejects a
        // query that names an unknown one. Binding the key this way needs no quoting. As c_str()
        // is passed, a key with an embedded NUL is compared only up to it.
        variables.set("key", key.c_str());
        variables.set("version", version.c_str());
        // select_node gives the first match in document order, which settles duplicates. If
        // nothing matches, the node is null and child_value returns an empty string, the same as a
        // failed lookup.
        return std::string(
            document.select_node(pugi::xpath_query(query, &variables)).node().child_value(child));
    };
    const char* project = "/client_state/project[master_url = $key]";
    const char* workunit = "/client_state/workunit[name = $key]";
    const char* app = "/client_state/app[name = $key]";
    const char* version = "/client_state/app_version[app_name = $key and version_num = $version]";
    const char* result = "/client_state/result[name = $key]";

    // Mixes keys that match with keys that match only under another reading of the markup: "app",
    // "c<d>" and "mixed" are what three application names would become if their tags, CDATA and
    // comments were interpreted. The explicit length 7 keeps the NUL and "tail" in the key;
    // without it the string would end at "wu".
    const std::vector<std::string> keys = {"http://p/",
                                           "http://q/",
                                           "http://r/",
                                           "",
                                           "app",
                                           "a",
                                           "c<d>",
                                           "mixed",
                                           " spaced ",
                                           "spaced",
                                           "v",
                                           "w",
                                           "wu",
                                           "deep",
                                           "r",
                                           "s",
                                           "x",
                                           std::string("wu\0tail", 7),
                                           "a<b>p</b>p",
                                           "<![CDATA[c<d>]]>",
                                           "m<![CDATA[i]]>x<!-- dropped -->ed"};
    for (const std::string& key : keys) {
        SCOPED_TRACE("key '" + key + "'");
        EXPECT_EQ(client_state.project_name(key), selected(project, key, "project_name"));
        EXPECT_EQ(client_state.project_host_id(key), selected(project, key, "hostid"));
        // Comparing with "0" tests for presence: the one project here that has the element holds
        // that text. Since the element is there, the lookup must return true even though its
        // content is 0.
        EXPECT_EQ(client_state.project_is_non_cpu_intensive(key),
                  selected(project, key, "non_cpu_intensive") == "0");
        EXPECT_EQ(client_state.workunit_app_name(key), selected(workunit, key, "app_name"));
        EXPECT_EQ(client_state.app_user_friendly_name(key),
                  selected(app, key, "user_friendly_name"));
        EXPECT_EQ(client_state.result_element(key).child_value("state"),
                  selected(result, key, "state"));
        // An XPath equality holds if any of several same-named children matches. The first
        // app_version lists names v and w and versions 1 and 2, so all four pairs select it, and w
        // with 2 gives "combined" rather than "later". Version 3 matches nothing.
        for (int number : {1, 2, 3}) {
            EXPECT_EQ(client_state.app_version_platform(key, number),
                      selected(version, key, "platform", std::to_string(number)));
        }
    }
    // The cases above, spelled out.
    EXPECT_EQ(client_state.project_name("http://p/"), "first");
    // Found through its second master_url. Literal values are needed as well because the
    // comparisons in the loop would also hold if both sides were wrongly empty.
    EXPECT_EQ(client_state.project_name("http://r/"), "two urls");
    // The client writes an application's name as it is: what looks like markup in it is text.
    EXPECT_EQ(client_state.app_user_friendly_name("app"), "");
    EXPECT_EQ(client_state.app_user_friendly_name("a<b>p</b>p"), "nested");
    EXPECT_EQ(client_state.app_user_friendly_name("<![CDATA[c<d>]]>"), "cdata");
    EXPECT_EQ(client_state.app_user_friendly_name("m<![CDATA[i]]>x<!-- dropped -->ed"), "mixed");
    EXPECT_EQ(client_state.app_version_platform("w", 1), "combined");
    EXPECT_EQ(client_state.workunit_app_name("wu"), "direct");
    // The first "deep" work unit sits inside another element and is not a direct child of
    // client_state, so it is skipped. The match comes from the second client_state root, which
    // shows that all roots are searched.
    EXPECT_EQ(client_state.workunit_app_name("deep"), "second root");
    // The key ends at its NUL, leaving "wu", and of the two work units with that name the first
    // one wins.
    EXPECT_EQ(client_state.workunit_app_name(std::string("wu\0tail", 7)), "direct");
    EXPECT_STREQ(client_state.result_element("r").child_value("state"), "5");
}

// Needs no fixture, as project_directory depends here only on its two arguments.
TEST(ProjectDirectory, FollowsTheClientsNamingOfProjectDirectories) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://h/a/b/", "D/projects/h_a_b"},
        {"https://h/a/b/", "D/projects/h_a_b"},
        {"http://h:8080/p/", "D/projects/h_8080_p"},
        {"https://www.example.org/~user/boinc/", "D/projects/www.example.org__user_boinc"},
        {"http://boinc.bakerlab.org/rosetta", "D/projects/boinc.bakerlab.org_rosetta"},
        {"http://a-b_c.d/x__/", "D/projects/a-b_c.d_x__"},
        {"http://h/p?x=1&y=2", "D/projects/h_p_x_1_y_2"},
        {"h/p/", "D/projects/h_p"},  // no scheme: the whole text
        {"http://", "D/projects/"},
        {"ab/", "D/projects/ab"},
        {"/", "D/projects/"},
        {"", "D/projects/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(project_directory("D", c.url), c.expected) << c.url;
    }
}

}  // namespace
