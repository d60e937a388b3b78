// Another application's slot built to hurt whoever measures it: a chain of nested directories
// far deeper than Sondrel keeps open, beside 100,000 files. Sondrel, run by Debian's real client
// as its task, goes on with every cycle, reads that slot as one it cannot measure while the chain
// is there, measures the files exactly once it is gone, and finishes with its readings.
//
// The chain is 600 deep, not the 10,000 of the platform test: the client measures its tasks'
// slots too (its disk check, once a minute), with a recursive walk that runs out of stack past
// about 1,000 levels and kills the client, and with it the task under test. The files stay
// under the demo task's disk bound (10^8 bytes), beyond which the client aborts it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common_defs.h"
#include "e2e/support/journal_lines.h"
#include "e2e/support/real_client.h"
#include "e2e/support/task_at_client.h"
#include "record/check.h"
#include "support/directory_chain.h"
#include "support/temp_dir.h"

namespace {

constexpr int cycle_count = 16;
constexpr int cycle_length = 2;
constexpr int chain_depth = 600;
constexpr int files = 100000;
constexpr long file_bytes = 512;
// A demo task that runs for 900 seconds, longer than the whole test.
const std::string hostile_task = "demo_wu_2_r0";

// The slot sizes of each task's `Occupation` entry in the cache, in reading order.
std::map<std::string, std::vector<double>> slot_readings(const std::string& cache) {
    std::map<std::string, std::vector<double>> sizes;
    for (const std::string& line : lines_of(cache)) {
        const auto [word, key, value] = cache_entry_of(line);
        if (word != "Occupation") continue;
        const std::vector<std::string> f = fields_of(value);
        // The result description's five fields come first.
        for (size_t i = 5; i < f.size(); ++i) sizes[key].push_back(std::stod(f[i]));
    }
    return sizes;
}

// What the client and its tasks said, for a failure's message.
std::string what_they_said(const RealClient& client) {
    std::string said = "client log:\n" + read_file(client.data_dir() + "/boinc.log");
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(client.data_dir() + "/slots", ignored)) {
        const std::string err = read_file(entry.path().string() + "/stderr.txt");
        if (!err.empty())
            said += "standard error in slot " + entry.path().filename().string() + ":\n" + err;
    }
    return said;
}

// Shows what_they_said when the test fails, however it returns; made after the client, so that
// it speaks before the client stops.
struct SaidOnFailure {
    const RealClient& client;
    ~SaidOnFailure() {
        if (::testing::Test::HasFailure()) std::cerr << what_they_said(client);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(AHostileSlot, NeitherADeepChainNorManyFilesKeepSondrelFromItsReadings) {
    TempDir parent(tree_scratch_dir());
    RealClientOptions options;
    options.ncpus = 2;
    options.demo_tasks = true;
    options.sondrel_cycles = cycle_count;
    options.sondrel_cycle_length = cycle_length;
    RealClient client(parent.file("client"), options);
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";
    const SaidOnFailure said_on_failure{client};
    const int port = client.port();
    const std::string running_journal =
        client.project_dir(sondrel_project_dir_name) + "/" + sondrel_output_name;
    auto last_cycle = [&] {
        const std::vector<int> cycles = cycles_in(lines_of(read_file(running_journal)));
        return cycles.empty() ? 0 : cycles.back();
    };

    TaskAtClient hostile;
    ASSERT_TRUE(wait_for(
        [&] {
            return (hostile = task_at_client(port, hostile_task)).executing && hostile.slot >= 0;
        },
        40))
        << "the client did not start " << hostile_task;
    const std::string slot = client.data_dir() + "/slots/" + std::to_string(hostile.slot);

    // The slot fills while Sondrel runs its cycles.
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::create_directories(slot + "/many");
    ASSERT_EQ(make_files(slot + "/many", files, file_bytes), files);
    const double files_seconds = seconds_since(start);
    auto chain = std::make_unique<DirectoryChain>(slot + "/deep", chain_depth);
    ASSERT_TRUE(chain->ok());
    std::cout << "[ made    ] " << files << " files in " << files_seconds << " s, a chain of "
              << chain_depth << " directories in " << seconds_since(start) - files_seconds
              << " s\n";

    // At least one whole cycle measures the slot with the chain in it, and two without.
    const int cycle_with_chain = last_cycle() + 1;
    ASSERT_TRUE(wait_for([&] { return last_cycle() > cycle_with_chain; }, 4 * cycle_length + 20))
        << "Sondrel's cycles stopped with the chain in place";
    chain.reset();
    const int cycle_without_chain = last_cycle() + 1;
    ASSERT_LE(cycle_without_chain + 1, cycle_count)
        << "too little of the task left after the chain";

    ASSERT_TRUE(wait_for(
        [&] { return task_at_client(port, sondrel_result_name).state == RESULT_FILES_UPLOADED; },
        cycle_count * cycle_length + 60))
        << "Sondrel's task did not finish and upload its journal; journal:\n"
        << read_file(running_journal);
    std::cout << "[ ran     ] until upload " << seconds_since(start) << " s after the slot filled\n";
    EXPECT_EQ(task_at_client(port, sondrel_result_name).exit_status, 0);

    // One process run, every cycle, and a journal the project's check accepts.
    const std::string uploaded = client.upload_dir() + "/" + sondrel_output_name;
    const std::vector<std::string> journal = lines_of(read_file(uploaded));
    std::vector<int> expected_cycles;
    for (int cycle = 1; cycle <= cycle_count; ++cycle) expected_cycles.push_back(cycle);
    EXPECT_EQ(cycles_in(journal), expected_cycles);
    EXPECT_EQ(journals::format_problems("uploaded", journals::check_file(uploaded)), "");

    // The hostile slot read as unmeasurable (0) while the chain was there, and as the 100,000
    // files of 512 bytes, with the demo application's few small files, once it was gone; the other
    // executing tasks' slots, Sondrel's own among them, read all along.
    std::map<std::string, std::vector<double>> readings =
        slot_readings(read_file(client.project_dir(sondrel_project_dir_name) + "/cache"));
    const std::vector<double> hostile_readings = readings[hostile_task];
    std::ostringstream shown;
    for (double size : hostile_readings) shown << size << " ";
    std::cout << "[ readings] " << hostile_task << ": " << shown.str() << "\n";
    ASSERT_GE(hostile_readings.size(), 3u) << shown.str();
    int unmeasured = 0;
    for (double size : hostile_readings) unmeasured += size == 0.0;
    EXPECT_GE(unmeasured, 1) << shown.str();
    EXPECT_GE(hostile_readings.back(), files * (file_bytes / 1024.0)) << shown.str();
    EXPECT_LT(hostile_readings.back(), files * (file_bytes / 1024.0) + 64) << shown.str();
    readings.erase(hostile_task);
    EXPECT_TRUE(readings.count(sondrel_result_name));
    for (const auto& [task, sizes] : readings)
        for (double size : sizes) EXPECT_GT(size, 0.0) << task;
}

}  // namespace
