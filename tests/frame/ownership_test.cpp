// One task of the program at a time owns the project's cache: a second one waits, reading
// nothing, while another live process holds the lock, or while the cache's mark names a task
// that the client has not finished (killed, it is about to be restarted).
#include "frame/ownership.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/link.h"
#include "fakes/fake_rpc_server.h"
#include "frame/journal.h"
#include "frame/state.h"
#include "record/records.h"
#include "platform/platform.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

// What start-up's load of the cache saw: how many loads, and how many sleeps came before each.
std::vector<size_t> loads_after_sleeps;
VirtualClock* current_clock = nullptr;
std::string loaded_mark;

void load_counting() {
    loads_after_sleeps.push_back(current_clock->sleeps().size());
    collection.Delai["r1"] = "v";
    found_mark.task = loaded_mark;
}

class Ownership : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_process_state();
        task_files.cache_path = dir.file("cache");
        task_files.output_path = dir.file("out");
        task_files.task = "sondrel_wu2_r0";
        loads_after_sleeps.clear();
        loaded_mark.clear();
        // After the reset, which puts the real clock back.
        virtual_clock = std::make_unique<VirtualClock>(1'700'000'000);
        current_clock = virtual_clock.get();
    }
    void TearDown() override {
        reset_process_state();
        current_clock = nullptr;
        virtual_clock.reset();
    }

    TempDir dir;
    std::unique_ptr<VirtualClock> virtual_clock;
};

TEST_F(Ownership, ASecondTaskWaitsForTheLockAndSaysWhoseItWas) {
    int64_t theirs = -1;
    ASSERT_EQ(
        platform::lock_file(collection_lock_path(task_files.cache_path), "sondrel_wu_r0", theirs),
        platform::FileLock::taken);
    int sleeps = 0;
    current_clock->on_sleep = [&](int64_t) {
        if (++sleeps == 2) platform::unlock_file(theirs);  // the owner ends during this sleep
    };
    take_collection(load_counting);
    // Loaded once, only after the owner had gone.
    EXPECT_EQ(loads_after_sleeps, std::vector<size_t>{2});
    EXPECT_EQ(ownership.waited_for, "sondrel_wu_r0");
    EXPECT_EQ(ownership.waited_seconds, current_clock->slept_ms() / 1000);
    // Now this process holds it.
    int64_t another = -1;
    EXPECT_EQ(platform::lock_file(collection_lock_path(task_files.cache_path), "x", another),
              platform::FileLock::held);

    ASSERT_EQ(journal.open(task_files.output_path.c_str(), "wb"), 0);
    write_collection_wait_record();
    const std::string line = read_file(task_files.output_path);
    EXPECT_NE(line.find(" attente cache;sondrel_wu_r0;" + std::to_string(ownership.waited_seconds) +
                        "\n"),
              std::string::npos)
        << line;
    journals::Record record;
    std::string error;
    EXPECT_TRUE(journals::parse_record(line.substr(0, line.size() - 1), record, error)) << error;
    EXPECT_EQ(record.kind, journals::RecordKind::cache_wait);
}

TEST_F(Ownership, ATaskThatDidNotWaitWritesNoRecord) {
    take_collection(load_counting);
    EXPECT_EQ(loads_after_sleeps, std::vector<size_t>{0});
    ASSERT_EQ(journal.open(task_files.output_path.c_str(), "wb"), 0);
    write_collection_wait_record();
    EXPECT_EQ(read_file(task_files.output_path), "");
}

std::string results_reply(const std::string& name, int state) {
    return "<results><result><name>" + name + "</name><state>" + std::to_string(state) +
           "</state></result></results>";
}

// A mark of a task that the client still runs: its tables wait for its restart, and the lock
// is given back meanwhile so that the restarted task can take it.
TEST_F(Ownership, TheTablesOfATaskTheClientStillRunsWaitForIt) {
    FakeRpcServer client;
    ASSERT_NE(client.port(), 0);
    client_link.rpc_port = client.port();
    client.set_reply("get_results_all", results_reply("sondrel_wu_r0", 2));
    loaded_mark = "sondrel_wu_r0";
    bool lock_free_while_waiting = false;
    current_clock->on_sleep = [&](int64_t) {
        int64_t probe = -1;
        lock_free_while_waiting = platform::lock_file(collection_lock_path(task_files.cache_path),
                                                      "probe", probe) == platform::FileLock::taken;
        platform::unlock_file(probe);
        EXPECT_TRUE(collection.Delai.empty()) << "another task's tables kept while waiting";
        client.set_reply("get_results_all", results_reply("sondrel_wu_r0", 5));  // uploaded
    };
    take_collection(load_counting);
    EXPECT_EQ(loads_after_sleeps, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(lock_free_while_waiting);
    EXPECT_EQ(ownership.waited_for, "sondrel_wu_r0");
    EXPECT_EQ(collection.Delai.at("r1"), "v");
}

// Marks that never hold the collection back: this task's own, that of a task the client has
// finished or does not know, and any mark when the client cannot be asked.
TEST_F(Ownership, MarksThatDoNotHoldTheTablesBack) {
    FakeRpcServer client;
    ASSERT_NE(client.port(), 0);
    client.set_reply("get_results_all", results_reply("finished_r0", 5));
    const struct {
        const char* mark;
        int port;
    } cases[] = {{"sondrel_wu2_r0", client.port()},
                 {"finished_r0", client.port()},
                 {"unknown_r0", client.port()},
                 {"sondrel_wu_r0", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        reset_process_state();
        virtual_clock = std::make_unique<VirtualClock>(1'700'000'000);
        current_clock = virtual_clock.get();
        task_files.cache_path = dir.file("cache");
        task_files.task = "sondrel_wu2_r0";
        client_link.rpc_port = c.port;
        loads_after_sleeps.clear();
        loaded_mark = c.mark;
        take_collection(load_counting);
        EXPECT_EQ(loads_after_sleeps.size(), 1u);
        EXPECT_TRUE(ownership.waited_for.empty());
    }
}

}  // namespace
