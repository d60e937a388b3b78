// The GPU block against a fake client: local detection for version 7 and later, the client's
// own description for version 6, nothing for any other answer.
#include "host/gpu_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "client/link.h"
#include "fakes/fake_rpc_server.h"
#include "frame/journal.h"
#include "gpu/fake_gpu_libraries.h"
#include "support/process_state.h"
#include "support/record_lines.h"
#include "support/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// Only the major number varies; minor and release stay 0, so whatever differs between two runs of
// the block with different replies comes from the major version alone.
std::string version_reply(int major) {
    return "<server_version>\n<major>" + std::to_string(major) +
           "</major>\n<minor>0</minor>\n<release>0</release>\n</server_version>\n";
}

// Both coprocessor elements are written even for a count of 0, so the block meets an explicit zero
// rather than a missing element. The clock rate of 1733999 appears in the expected records as
// 1733: divided by 1000 and cut, where rounding would give 1734.
std::string host_info_reply(int ati_count, int nvidia_count) {
    return "<host_info>\n<p_ncpus>4</p_ncpus>\n<coprocs>\n"
           "<coproc_cuda>\n<count>" +
           std::to_string(nvidia_count) +
           "</count>\n<name>GeForce GTX 1080</name>\n<clockRate>1733999</clockRate>\n"
           "<multiProcessorCount>20</multiProcessorCount>\n</coproc_cuda>\n"
           "<coproc_ati>\n<count>" +
           std::to_string(ati_count) +
           "</count>\n<name>Tahiti</name>\n<target>20</target>\n<engineClock>925</engineClock>\n"
           "<numberOfSIMD>32</numberOfSIMD>\n</coproc_ati>\n</coprocs>\n</host_info>\n";
}

// The block works on process-wide objects (the client link, the journal, the GPU inventory), so
// each test starts from a reset and talks to a fake server of its own. Tests choose the libraries
// through fakes, call run_block(), then compare the requests, the journal and the standard error
// it leaves behind.
class GpuBlock : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path given here is the one journal_text() reads back.
        reset_process_state(dir.file("out"));
        client_link.rpc_port = server.port();
    }

    // Runs the block after the host information request of the host description.
    void run_block(int major, int ati_count, int nvidia_count) {
        // Both replies must be in place before the first request. The version 6 path sends no host
        // information request of its own, so its records can only come from the reply fetched
        // here.
        server.set_reply("exchange_versions", version_reply(major));
        server.set_reply("get_host_info", host_info_reply(ati_count, nvidia_count));
        ASSERT_EQ(client_link.get_host_info(), 0);
        ::testing::internal::CaptureStderr();
        // The capture starts after the host information request, so errors holds what the block
        // itself wrote and nothing of the request before it.
        run_gpu_block();
        errors = ::testing::internal::GetCapturedStderr();
    }

    // Valid only after run_block(), whose host information request is the first entry; erasing
    // from an empty list would be undefined. Tests that call run_gpu_block() directly compare
    // server.requests() instead.
    std::vector<std::string> exchanges() const {
        std::vector<std::string> kinds = server.requests();
        kinds.erase(kinds.begin());  // the host information request
        return kinds;
    }

    // Every line also matches its record's shared description.
    std::string journal_text() const {
        std::string text = read_file(dir.file("out"));
        EXPECT_EQ(record_problems(text), "");
        return text;
    }

    // Members are destroyed in reverse order, so the fakes and the server are gone before the
    // directory that holds the journal.
    TempDir dir;
    FakeRpcServer server;
    FakeGpuLibraries fakes;  // no vendor library unless a test gives one
    // Standard error of the latest run_block() only: each run replaces it.
    std::string errors;
};

// The client reports 3 NVIDIA GPUs and no ATI one, counts that would each give a message under
// version 6. Here they have no effect: one version exchange, then records from the libraries
// alone.
TEST_F(GpuBlock, Version7WritesDetectedGpusThenTheDetectionMessages) {
    // A board is given as target, clock, SIMD count, while the record puts the clock last:
    // 8:850:20 becomes 8;20;850.
    fakes.cal("board=8:850:20");
    // The OpenCL device has no target number, so its record carries -1 in that place, followed by
    // 24 units and 1100 MHz.
    fakes.opencl("platform=ok;device=gpu:HD Graphics 630:Intel(R) Corporation:24:1100");
    run_block(7, 0, 3);
    EXPECT_THAT(exchanges(), ElementsAre("exchange_versions"));
    EXPECT_EQ(journal_text(),
              "GPU;ATI/AMD;0;ATI Radeon HD 5800/5900 series (Cypress/Hemlock);8;20;850\n"
              "GPU;Intel;0;HD Graphics 630;-1;24;1100\n"
              "No NVIDIA library found\n");
    EXPECT_EQ(errors, "");  // never a "non conforme" message, whatever the client reports
}

// Used as a format, the %s and %n in the name would make the print function look for arguments
// that were never passed. The name goes through both paths, once in a record and twice in a
// message.
TEST_F(GpuBlock, Version7MessagesAreWrittenAsTextNotAsFormats) {
    fakes.opencl("platform=ok;device=gpu:100% GPU %s %n:NVIDIA Corporation:2:3");
    // This is the same device as the OpenCL one: 3000 divided by 1000 is 3, with 2 units, which
    // matches 2:3 above. Hence one record and an "already detected" message instead of two
    // records.
    fakes.cuda("device=100% GPU %s %n:3000:2");
    run_block(7, 0, 0);
    EXPECT_EQ(journal_text(),
              "GPU;NVIDIA;0;100% GPU %s %n;-1;2;3\n"
              "No ATI library found.\n"
              "Device 100% GPU %s %n already detected as NVIDIA 100% GPU %s %n\n");
}

// The inventory lives as long as the process and run_gpu_block() does not empty it, so the second
// run writes the first board again before the new one, and the messages of both runs.
TEST_F(GpuBlock, SecondRunWritesTheEarlierRecordsAgainWithTheNewOnes) {
    fakes.cal("board=8:850:20");
    run_block(7, 0, 0);
    fakes.cal("board=20:925:32");
    // A fresh file separates the second run's output from the first. It is read directly because
    // journal_text() looks at the first file.
    journal.open(dir.file("out2").c_str(), "wb");
    run_block(7, 0, 0);
    EXPECT_EQ(
        read_file(dir.file("out2")),
        "GPU;ATI/AMD;0;ATI Radeon HD 5800/5900 series (Cypress/Hemlock);8;20;850\n"
        "GPU;ATI/AMD;0;AMD Radeon HD 7870/7950/7970/R9 280/R9 280X series (Tahiti);20;32;925\n"
        "No NVIDIA library found\nNo OpenCL library found\n"
        "No NVIDIA library found\nNo OpenCL library found\n");
}

// The journal as the block writes it when a library hangs: what the probes before it found,
// then the line that names the probe that ran out of time, last.
TEST_F(GpuBlock, Version7WithAHangingLibraryWritesWhatCameBackAndTheTimeoutLineLast) {
    // The CUDA probe runs before the ATI one, so its record survives the hang. The ATI board
    // itself is lost although it was given, and no OpenCL line follows because detection ends at
    // the timeout.
    fakes.cuda("device=GeForce GTX 1080:1733999:20");
    fakes.cal("board=8:850:20;hang=calDeviceGetAttribs");
    run_block(7, 0, 1);
    EXPECT_EQ(journal_text(),
              "GPU;NVIDIA;0;GeForce GTX 1080;-1;20;1733\n"
              "ATI GPU detection timed out after 2 seconds\n");
    EXPECT_EQ(errors, "");
}

// The records are compared whole. The error lines are compared only by their tails, because the
// time and the number in their prefix change from run to run.
struct Version6Case {
    const char* name;
    int ati_count;
    int nvidia_count;
    std::string records;
    std::vector<std::string> error_tails;  // each error line after the message prefix
};

// Test logs name the case by its label rather than by its bytes.
void PrintTo(const Version6Case& c, std::ostream* os) { *os << c.name; }

class GpuBlockVersion6 : public GpuBlock, public ::testing::WithParamInterface<Version6Case> {};

TEST_P(GpuBlockVersion6, RecordsFromTheClientAndCountMessages) {
    const Version6Case& c = GetParam();
    // Were detection to run, this board would add a Radeon HD 5800/5900 record that no case
    // expects.
    fakes.cal("board=8:850:20");  // local detection must not run
    run_block(6, c.ati_count, c.nvidia_count);
    // Version 6 costs a second version exchange, where version 7 and later make one.
    EXPECT_THAT(exchanges(), ElementsAre("exchange_versions", "exchange_versions"));
    EXPECT_EQ(journal_text(), c.records);

    std::vector<std::string> lines;
    // Cuts the text into lines that keep their line end: "a\nb\n" gives "a\n" from 0, then "b\n"
    // from 2. The assertion also guards the loop, since npos + 1 is 0 and would send start back to
    // the beginning for ever.
    for (size_t start = 0; start < errors.size();) {
        size_t end = errors.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated message: " << errors;
        lines.push_back(errors.substr(start, end + 1 - start));
        start = end + 1;
    }
    // Fatal, because the loop below indexes error_tails by line number.
    ASSERT_EQ(lines.size(), c.error_tails.size()) << errors;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The prefix is what remains once the expected tail's length is taken off. For a line
        // shorter than its tail the subtraction wraps, substr gives the whole line, and the
        // comparison below fails on an empty string instead of throwing.
        const std::string prefix = lines[i].substr(0, lines[i].size() - c.error_tails[i].size());
        EXPECT_EQ(lines[i].substr(prefix.size()), c.error_tails[i]);
        // std::regex: GoogleTest's own regular expressions on Windows know no bracket classes.
        EXPECT_TRUE(
            std::regex_match(prefix, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\):")))
            << prefix;
    }
}

// Each vendor is judged by itself: a count of 1 gives a record, 0 or 2 gives a message and no
// record. With two NVIDIA GPUs not even the first is recorded, yet the ATI record is still
// written.
INSTANTIATE_TEST_SUITE_P(
    Counts, GpuBlockVersion6,
    ::testing::Values(
        Version6Case{"one_nvidia_no_ati",
                     0,
                     1,
                     "GPU;NVIDIA;0;GeForce GTX 1080;-1;20;1733\n",
                     {" Nombre de GPU ATI/AMD non conforme: 0\n"}},
        Version6Case{"one_of_each",
                     1,
                     1,
                     "GPU;ATI/AMD;0;Tahiti;20;32;925\nGPU;NVIDIA;0;GeForce GTX 1080;-1;20;1733\n",
                     {}},
        Version6Case{"two_nvidia_one_ati",
                     1,
                     2,
                     "GPU;ATI/AMD;0;Tahiti;20;32;925\n",
                     {" Nombre de GPU NVIDIA non conforme: 2\n"}},
        Version6Case{"none",
                     0,
                     0,
                     "",
                     {" Nombre de GPU ATI/AMD non conforme: 0\n",
                      " Nombre de GPU NVIDIA non conforme: 0\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One host seen through clients of each major version: a CAL board the detection finds, and
// a client that reports one NVIDIA GPU and no ATI one.
struct ClientVersionCase {
    int major;
    std::vector<std::string> exchanges;
    std::string records;
    std::string errors;  // standard error after each line's message prefix
};

void PrintTo(const ClientVersionCase& c, std::ostream* os) { *os << "client " << c.major; }

class GpuBlockByClientVersion : public GpuBlock,
                                public ::testing::WithParamInterface<ClientVersionCase> {};

TEST_P(GpuBlockByClientVersion, ExchangesRecordsAndMessages) {
    const ClientVersionCase& c = GetParam();
    fakes.cal("board=8:850:20");
    run_block(c.major, 0, 1);
    EXPECT_EQ(exchanges(), c.exchanges);
    EXPECT_EQ(journal_text(), c.records);
    // Every prefix is removed before the comparison, so the whole of standard error is checked at
    // once, including that it is empty where no message is due.
    EXPECT_EQ(
        std::regex_replace(errors, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\):"), ""),
        c.errors);
}

// What detection gives for the one CAL board. The NVIDIA GPU the client reports is absent from it,
// which tells the two sources apart.
const std::string detected =
    "GPU;ATI/AMD;0;ATI Radeon HD 5800/5900 series (Cypress/Hemlock);8;20;850\n"
    "No NVIDIA library found\nNo OpenCL library found\n";
const std::vector<std::string> one_exchange = {"exchange_versions"};
const std::vector<std::string> two_exchanges = {"exchange_versions", "exchange_versions"};

// Version 5 makes the same two exchanges as version 6 but leaves neither record nor message. From
// 7 on the result no longer changes with the version.
INSTANTIATE_TEST_SUITE_P(
    Majors, GpuBlockByClientVersion,
    ::testing::Values(ClientVersionCase{5, two_exchanges, "", ""},
                      ClientVersionCase{6, two_exchanges,
                                        "GPU;NVIDIA;0;GeForce GTX 1080;-1;20;1733\n",
                                        " Nombre de GPU ATI/AMD non conforme: 0\n"},
                      ClientVersionCase{7, one_exchange, detected, ""},
                      ClientVersionCase{8, one_exchange, detected, ""},
                      ClientVersionCase{9, one_exchange, detected, ""}),
    [](const auto& info) { return "client_" + std::to_string(info.param.major); });

TEST_F(GpuBlock, UnusableVersionRepliesWriteNoRecord) {
    // A well-formed reply without a major number. The block asks twice, as it does for a version
    // below 7, and then writes nothing despite the board that detection could find.
    server.set_reply("exchange_versions", "<server_version>\n</server_version>\n");
    fakes.cal("board=8:850:20");
    run_gpu_block();
    EXPECT_THAT(server.requests(), ElementsAre("exchange_versions", "exchange_versions"));
    EXPECT_EQ(journal_text(), "");
}

TEST_F(GpuBlock, NoClientWritesNoRecord) {
    int closed_port = 0;
    {
        // The inner scope destroys this server before the block runs, which leaves a port number
        // that was valid a moment ago and has no server behind it.
        FakeRpcServer gone;
        closed_port = gone.port();
    }
    client_link.rpc_port = closed_port;
    fakes.cal("board=8:850:20");
    run_gpu_block();
    EXPECT_EQ(journal_text(), "");
    // An empty journal alone could hide records that were found but not written; the inventory
    // shows that none were collected.
    EXPECT_THAT(gpu_inventory.records, IsEmpty());
}

}  // namespace
