// The host block: its guard, its values in normal and test mode, its records, and the host
// information request that decides on the GPU block.
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "boinc_api.h"
#include "client/link.h"
#include "fakes/fake_rpc_server.h"
#include "frame/options.h"
#include "frame/state.h"
#include "platform/platform.h"
#include "support/process_state.h"
#include "support/record_lines.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

// Where the virtual clock starts, so times the block stores can be compared exactly.
constexpr int64_t start_time = 1'700'000'000;

// The adapters of the sysfs fixture: the one without a readable id is left out.
const std::string fixture_edd_records =
    "edd;PCI\\VEN_8086&DEV_3E92&SUBSYS_86941043&REV_00;"
    "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "edd;PCI\\VEN_10DE&DEV_1B80&SUBSYS_85AA1043&REV_A1;"
    "NVIDIA Corporation GP104 [GeForce GTX 1080]\n"
    "edd;PCI\\VEN_FFF1&DEV_1234&SUBSYS_00000000&REV_01;Device fff1:1234\n";

// A GPU count and name are all this reply says about coprocessors, which is enough for the host
// block to go on to the GPU block.
const std::string host_info_with_gpu =
    "<host_info>\n<p_ncpus>4</p_ncpus>\n<coprocs>\n<coproc_cuda>\n<count>1</count>\n"
    "<name>GeForce GTX 1080</name>\n</coproc_cuda>\n</coprocs>\n</host_info>\n";

int count_of(const std::vector<std::string>& kinds, const std::string& kind) {
    int count = 0;
    for (const std::string& k : kinds) count += k == kind;
    return count;
}

// The host block reads its input from process-wide objects and leaves its results there, in the
// journal and in requests to the fake server. SetUp() fixes all of these; a test then picks test
// mode or use_normal_mode(), calls run_phase() once per cycle and compares what was left.
class HostBlock : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_process_state(dir_.file("out"));
        display_root = std::string(SONDREL_FIXTURES_DIR) + "/sysfs";
        // A reply of an earlier test must not decide on this test's GPU block.
        client_link.host_info.clear_host_info();
        client_link.host_info.coprocs.clear();
        client_link.rpc_port = server_.port();
        // The version exchange fails, so a GPU block that runs shows only as that request.
        server_.set_behaviour("exchange_versions", FakeRpcServer::Behaviour::close_early);
        // Held by pointer so that the clock starts here, once the process state is reset, and ends
        // in TearDown().
        clock_ = std::make_unique<VirtualClock>(start_time);
    }

    void TearDown() override { clock_.reset(); }

    // Stands in for the client's start-up data. The ncpus given is the client's count, the third
    // field of the p_model record; the fourth is counted on the machine running the test.
    void use_normal_mode(int host_id, const char* model, int ncpus) {
        run_options.test_mode = false;
        init_data.hostid = host_id;
        // strncpy fills the rest of the field with zeros, so nothing of an earlier model stays
        // behind. It adds no terminator to a text as long as the field, so models passed here must
        // be shorter.
        std::strncpy(init_data.host_info.p_model, model, sizeof init_data.host_info.p_model);
        init_data.host_info.p_ncpus = ncpus;
    }

    // Runs the host block as one cycle would; the journal as the file then holds it.
    HostPhase run_phase() {
        testing::internal::CaptureStderr();
        const HostPhase phase = run_host_phase();
        // Appended, not replaced: a test that runs several cycles sees the messages of all of
        // them.
        stderr_ += testing::internal::GetCapturedStderr();
        return phase;
    }

    // Every line also matches its record's shared description.
    std::string journal_text() const {
        std::string text = read_file(dir_.file("out"));
        EXPECT_EQ(record_problems(text), "");
        return text;
    }

    TempDir dir_;
    FakeRpcServer server_;
    std::unique_ptr<VirtualClock> clock_;
    std::string stderr_;
};

// These tests hold the adapters of a sysfs fixture; Windows lists the host's own adapters.
#ifdef _WIN32
#define SKIP_WITHOUT_DISPLAY_FIXTURE() \
    GTEST_SKIP() << "display adapters come from Windows' device list, not from a sysfs fixture"
#else
// A macro because GTEST_SKIP returns from the function it stands in, which must be the test body
// itself. Here it becomes an expression without effect, so the call and its semicolon form a
// statement on either platform.
#define SKIP_WITHOUT_DISPLAY_FIXTURE() static_cast<void>(0)
#endif

TEST_F(HostBlock, TestModeWritesFixedValuesAndTheAdaptersThenAsksForHostInfo) {
    SKIP_WITHOUT_DISPLAY_FIXTURE();
    run_options.test_mode = true;

    EXPECT_EQ(run_phase(), HostPhase::continue_cycle);

    // In test mode the client's processor count is 5 and the local one 4. As they differ, swapping
    // the two fields would show.
    EXPECT_EQ(journal_text(), "hostid;1\np_model;cpu;5;4\n" + fixture_edd_records);
    // The request list is compared whole: the fake's default reply leads to no GPU block, which
    // would have added a version exchange.
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"get_host_info"});
    EXPECT_EQ(host.local_ncpus, 4);
    EXPECT_EQ(client_link.last_failure_time, 0);
}

TEST_F(HostBlock, NormalRunTakesTheStartUpDataAndTheLocalProcessorCount) {
    SKIP_WITHOUT_DISPLAY_FIXTURE();
    use_normal_mode(4242, "AMD Ryzen 7 5800X 8-Core Processor", 16);

    EXPECT_EQ(run_phase(), HostPhase::continue_cycle);

    EXPECT_EQ(journal_text(), "hostid;4242\np_model;AMD Ryzen 7 5800X 8-Core Processor;16;" +
                                  std::to_string(platform::processor_count()) + "\n" +
                                  fixture_edd_records);
    EXPECT_EQ(host.model, "AMD Ryzen 7 5800X 8-Core Processor");
    EXPECT_EQ(host.client_ncpus, 16);
}

// Once a cycle has stored a processor model, the block is done for the life of the process.
TEST_F(HostBlock, LaterCyclesOfTheProcessWriteNothingAndSendNoRequest) {
    run_options.test_mode = true;
    run_phase();
    // The journal is compared with its own earlier content, not with the fixture's adapters, so
    // this test needs no skip on Windows.
    const std::string after_first = journal_text();

    EXPECT_EQ(run_phase(), HostPhase::continue_cycle);
    EXPECT_EQ(run_phase(), HostPhase::continue_cycle);

    EXPECT_EQ(journal_text(), after_first);
    EXPECT_EQ(count_of(server_.requests(), "get_host_info"), 1);
}

// An empty model cannot mark the block as done, so each cycle writes all records again and repeats
// the host information request and the GPU block.
TEST_F(HostBlock, EmptyProcessorModelRepeatsTheWholeBlockInEveryCycle) {
    SKIP_WITHOUT_DISPLAY_FIXTURE();
    use_normal_mode(4242, "", 2);
    server_.set_reply("get_host_info", host_info_with_gpu);

    run_phase();
    // Measured after one cycle instead of written as a number, so the test does not depend on how
    // often the GPU block tries a failing exchange.
    const int exchanges_in_one_block = count_of(server_.requests(), "exchange_versions");
    run_phase();

    // Without this, a GPU block that never ran would pass the last comparison, as 0 equals 2 * 0.
    ASSERT_GT(exchanges_in_one_block, 0);
    const std::string once = "hostid;4242\np_model;;2;" +
                             std::to_string(platform::processor_count()) + "\n" +
                             fixture_edd_records;
    EXPECT_EQ(journal_text(), once + once);
    EXPECT_EQ(count_of(server_.requests(), "get_host_info"), 2);
    EXPECT_EQ(count_of(server_.requests(), "exchange_versions"), 2 * exchanges_in_one_block);
}

TEST_F(HostBlock, HostIdZeroEndsTheCycleAtOnceWithoutRecordsOrRequests) {
    use_normal_mode(0, "Intel(R) Xeon(R)", 8);
    // Set to a known value and the clock moved on by 7 seconds, so the new cycle start can only
    // have come from the block.
    progress.cycle_start = start_time;
    clock_->set_seconds(start_time + 7);

    EXPECT_EQ(run_phase(), HostPhase::end_cycle);
    EXPECT_EQ(progress.cycle_start, start_time + 7);
    EXPECT_EQ(run_phase(), HostPhase::end_cycle) << "the guard lets the block run again";

    EXPECT_EQ(journal_text(), "");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(stderr_, "");
}

TEST_F(HostBlock, ModelFillingTheWholeStartUpFieldIsCutAt255Characters) {
    use_normal_mode(7, "", 1);
    // Overwrites every byte of the field, terminator included, so the end of the text cannot be
    // found by looking for a zero. The model must come out as 255 characters with nothing read
    // from beyond the field.
    std::memset(init_data.host_info.p_model, 'x', sizeof init_data.host_info.p_model);

    run_phase();

    EXPECT_EQ(host.model, std::string(255, 'x'));
}

// The first two flags set up the fake client, the third is the outcome expected. A failing request
// outweighs a GPU in the prepared reply.
struct CoprocessorCase {
    const char* name;
    bool host_info_fails;
    bool reports_gpu;
    bool gpu_block_runs;
};

// Test logs name the case by its label rather than by its bytes.
void PrintTo(const CoprocessorCase& c, std::ostream* os) { *os << c.name; }

class HostBlockCoprocessors : public HostBlock,
                              public ::testing::WithParamInterface<CoprocessorCase> {};

TEST_P(HostBlockCoprocessors, GpuBlockRunsOnlyWhenTheClientKnowsACoprocessor) {
    const CoprocessorCase& c = GetParam();
    run_options.test_mode = true;
    if (c.reports_gpu) server_.set_reply("get_host_info", host_info_with_gpu);
    // Applied on top of the reply, so in HostInfoFails a GPU is prepared but the request is
    // refused, and the GPU block must stay out.
    if (c.host_info_fails)
        server_.set_behaviour("get_host_info", FakeRpcServer::Behaviour::unauthorized);

    run_phase();

    // The version exchange is the first thing the GPU block asks for, so its presence among the
    // requests shows whether the block ran.
    EXPECT_EQ(count_of(server_.requests(), "exchange_versions") > 0, c.gpu_block_runs);
    if (c.host_info_fails) {
        EXPECT_NE(stderr_.find(" Erreur reception host_info\n"), std::string::npos) << stderr_;
        EXPECT_EQ(client_link.last_failure_time, start_time);
    } else {
        // Covers WithAGpu too, where the version exchange is closed early: that failure must leave
        // neither this message nor a failure time, which belong to the host information request.
        EXPECT_EQ(stderr_.find("Erreur"), std::string::npos) << stderr_;
        EXPECT_EQ(client_link.last_failure_time, 0);
    }
    // The host records reach the file before the request, whatever its outcome.
    EXPECT_EQ(journal_text().rfind("hostid;1\np_model;cpu;5;4\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostBlockCoprocessors,
                         ::testing::Values(CoprocessorCase{"OnlyTheCpu", false, false, false},
                                           CoprocessorCase{"WithAGpu", false, true, true},
                                           CoprocessorCase{"HostInfoFails", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host without any display adapter still writes its host records and asks the client.
TEST_F(HostBlock, NoDisplayAdapterWritesNoEddRecord) {
    SKIP_WITHOUT_DISPLAY_FIXTURE();
    run_options.test_mode = true;
    TempDir empty_sysfs;
    // Replaces the root chosen in SetUp() with an empty directory, so the search for adapters
    // finds none. The directory has to outlive run_phase().
    display_root = empty_sysfs.path();

    run_phase();

    EXPECT_EQ(journal_text(), "hostid;1\np_model;cpu;5;4\n");
    EXPECT_EQ(count_of(server_.requests(), "get_host_info"), 1);
}

}  // namespace
