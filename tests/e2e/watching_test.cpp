// The whole program watching Debian's real BOINC client while it runs demo tasks: what the
// journal and the cache say about the tasks must match what the client itself reports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/link.h"
#include "e2e/support/journal_lines.h"
#include "e2e/support/real_client.h"
#include "record/check.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

const std::string project_url = "http://127.0.0.1/sondrel_demo/";
const std::string project_name = "Sondrel demo";

struct ExecutingTask {
    std::string description_tail;  // application|name;platform;plan class, as the client says
    std::string resources;
};

// The client's executing tasks, asked until it runs `wanted` of them (bounded in time).
std::map<std::string, ExecutingTask> wait_for_executing_tasks(int port, size_t wanted) {
    reset_process_state();
    client_link.rpc_port = port;
    client_link.receive_timeout_ms = 5000;
    std::map<std::string, ExecutingTask> tasks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
        tasks.clear();
        if (client_link.get_active_results() == 0) {
            for (const RESULT* r : client_link.active_results.results) {
                if (!r->active_task || r->active_task_state != 1) continue;
                std::string resources = r->resources[0] ? r->resources : "1 CPUs";
                tasks[r->name] = {std::string(r->platform) + ";" + r->plan_class, resources};
            }
        }
        if (tasks.size() >= wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    client_link.last_failure_time = 0;
    return tasks;
}

TEST(WatchingTheRealClient, JournalAndCacheDescribeTheClientsRunningTasks) {
    TempDir parent;
    RealClient client(parent.file("client"), RealClientOptions{2, true});
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";
    // With two CPUs the client runs one 1-CPU task and two half-CPU tasks at once.
    const std::map<std::string, ExecutingTask> executing =
        wait_for_executing_tasks(client.port(), 3);
    ASSERT_EQ(executing.size(), 3u) << "the client did not start its demo tasks";

    // Sondrel runs in a slot of its own beside the client's task slots, as under a client.
    const std::string slot = client.data_dir() + "/slots/sondrel";
    std::filesystem::create_directories(slot);
    const std::string command = client.test_mode_command(slot, "-c 2 -n 3 > run.log 2>&1");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(slot + "/run.log");

    const std::vector<std::string> journal = lines_of(read_file(slot + "/out"));
    // The project's check accepts what the task wrote.
    EXPECT_EQ(journals::format_problems("out", journals::check_file(slot + "/out")), "");
    std::map<std::string, int> delai_of, resources_of, end_runs_of;
    int active_project_records = 0;
    for (const std::string& line : journal) {
        const std::vector<std::string> f = fields_of(line);
        if (f.size() < 2) continue;
        if (f[1] == "delai") {
            // T;delai;project;app|name;;received;deadline
            ASSERT_EQ(f.size(), 7u) << line;
            EXPECT_EQ(f[2], project_name) << line;
            EXPECT_EQ(f[3], "demo_app|Demo application") << line;
            EXPECT_EQ(f[4], "") << line;
            EXPECT_LT(std::stoll(f[5]), std::stoll(f[6])) << line;
            ++delai_of[f[3]];
        } else if (f[1] == "resources") {
            // T;resources;task;model;project;app|name;platform;plan class;resources
            ASSERT_EQ(f.size(), 9u) << line;
            auto task = executing.find(f[2]);
            ASSERT_NE(task, executing.end()) << "not executing at the client: " << line;
            EXPECT_EQ(f[3] + ";" + f[4] + ";" + f[5],
                      "cpu;" + project_name + ";demo_app|Demo application");
            EXPECT_EQ(f[6] + ";" + f[7], task->second.description_tail) << line;
            EXPECT_EQ(f[8], task->second.resources) << line;
            ++resources_of[f[2]];
        } else if (f[1] == "active_project") {
            ++active_project_records;
            EXPECT_EQ(f[2], project_name) << line;
        } else if (f[1] == "run") {
            // End of task: T;run;task;model;project;app|name;platform;plan class;count;resources
            ASSERT_EQ(f.size(), 10u) << line;
            auto task = executing.find(f[2]);
            ASSERT_NE(task, executing.end()) << line;
            EXPECT_EQ(f[8], "3") << "executing in each of the three cycles: " << line;
            EXPECT_EQ(f[9], task->second.resources) << line;
            ++end_runs_of[f[2]];
        }
    }
    EXPECT_EQ(delai_of["demo_app|Demo application"], 3);
    for (const auto& [name, task] : executing) {
        EXPECT_EQ(resources_of[name], 1) << name;
        EXPECT_EQ(end_runs_of[name], 1) << name;
    }
    EXPECT_EQ(active_project_records, 1);
    EXPECT_NE(
        std::find(journal.begin(), journal.end(), "projet;" + project_url + ";" + project_name),
        journal.end());

    // The last lines are the executing tasks, one Activetask line each.
    ASSERT_GE(journal.size(), 3u);
    for (size_t i = journal.size() - 3; i < journal.size(); ++i)
        EXPECT_EQ(journal[i].rfind("Activetask\tcpu;" + project_name + ";demo_app|", 0), 0u)
            << journal[i];

    // The cache knows the tasks, measured their input files and read their slots.
    const std::vector<std::string> cache = lines_of(read_file(slot + "/cache"));
    int results = 0, occupations = 0;
    for (const std::string& line : cache) {
        const auto [word, key, value] = cache_entry_of(line);
        if (word == "Result") {
            ++results;
            EXPECT_TRUE(executing.count(key)) << line;
        } else if (word == "File") {
            double size = 0.0;
            ASSERT_TRUE(std::filesystem::exists(key)) << line;
            size = static_cast<double>(std::filesystem::file_size(key));
            EXPECT_DOUBLE_EQ(std::stod(value), size) << line;
        } else if (word == "Occupation") {
            ++occupations;
            // description, then one slot size per reading; a running task's slot is not empty
            const std::vector<std::string> f = fields_of(value);
            ASSERT_GT(f.size(), 5u) << line;
            EXPECT_GT(std::stod(f.back()), 0.0) << line;
        }
    }
    EXPECT_EQ(results, 3);
    EXPECT_EQ(occupations, 3);

    const std::string errors = read_file(slot + "/stderr.txt");
    for (const char* failure : {"Erreur", "failed", "can't connect", "Mise en veille"})
        EXPECT_EQ(errors.find(failure), std::string::npos) << errors;
}

}  // namespace
