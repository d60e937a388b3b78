// Sondrel as what it is made to be: a task of Debian's real BOINC client, in a project of its
// own marked non-CPU-intensive. The client starts it in a slot with its start-up data, suspends
// and resumes it, is stopped and started again under it, and uploads its journal at the end.
// One client and one task carry the whole road, which keeps the run short.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common_defs.h"
#include "e2e/support/journal_lines.h"
#include "e2e/support/real_client.h"
#include "e2e/support/task_at_client.h"
#include "gui_rpc_client.h"
#include "record/check.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

constexpr int cycle_count = 10;
constexpr int cycle_length = 2;
// The client believes it has this many CPUs: the task's start-up data carries it.
constexpr int client_cpus = 3;
const std::string client_password = "e2e-task-password";
const std::string demo_project_dir = "127.0.0.1_sondrel_demo";
const std::string demo_project_name = "Sondrel demo";

// boinccmd's task operation on Sondrel's task; its exit status. Run from the root directory so
// that it does not pick up a gui_rpc_auth.cfg of its working directory.
int task_command(int port, const std::string& password, const std::string& operation) {
    std::string command = "cd / && timeout 30 boinccmd --host 127.0.0.1:" + std::to_string(port);
    if (!password.empty()) command += " --passwd " + shell_quoted(password);
    command += " --task " + std::string(sondrel_project_url) + " " + sondrel_result_name + " " +
               operation + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void pause_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
}

// Line numbers of the first header record of each process run.
std::vector<size_t> header_starts(const std::vector<std::string>& lines) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < lines.size(); ++i)
        if (after_prefix(lines[i]).rfind("method 3;", 0) == 0) starts.push_back(i);
    return starts;
}

std::vector<int> range(int first, int last) {
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

// The checkpoint's first line, the last completed cycle, from whichever slot holds it (the
// demo tasks write none).
int checkpointed_cycle(const std::string& data_dir) {
    std::error_code ignored;
    for (const auto& slot : std::filesystem::directory_iterator(data_dir + "/slots", ignored)) {
        const std::string path = slot.path().string() + "/checkpoint";
        if (std::filesystem::exists(path)) return std::atoi(read_file(path).c_str());
    }
    return -1;
}

// The client's own record of the task in its state file: what the task wrote to standard error.
std::string stderr_kept_by_client(const std::string& data_dir) {
    const std::string state = read_file(data_dir + "/client_state.xml");
    const size_t at = state.find("<name>" + std::string(sondrel_result_name) + "</name>");
    if (at == std::string::npos) return "";
    const size_t begin = state.find("<stderr_txt>", at);
    const size_t end = state.find("</stderr_txt>", at);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
    return state.substr(begin, end - begin);
}

std::string client_processor_model(int port) {
    RPC_CLIENT rpc;
    HOST_INFO host;
    if (rpc.init("127.0.0.1", port) != 0 || rpc.get_host_info(host) != 0) return "";
    return host.p_model;
}

// On failure, what the task and the client left behind, for a look at what went wrong.
class LeftBehind {
  public:
    explicit LeftBehind(const RealClient& client) : client_(client) {}
    ~LeftBehind() {
        if (!::testing::Test::HasFailure() || client_.data_dir().empty()) return;
        std::error_code ignored;
        std::cerr << "client log:\n" << read_file(client_.data_dir() + "/boinc.log");
        std::cerr << "the task's standard error as the client kept it:\n"
                  << stderr_kept_by_client(client_.data_dir()) << "\n";
        for (const auto& slot :
             std::filesystem::directory_iterator(client_.data_dir() + "/slots", ignored))
            std::cerr << slot.path().string() << "/stderr.txt:\n"
                      << read_file(slot.path().string() + "/stderr.txt");
        for (const std::string& path :
             {client_.project_dir(sondrel_project_dir_name) + "/" + sondrel_output_name,
              client_.upload_dir() + "/" + sondrel_output_name})
            std::cerr << path << ":\n" << read_file(path);
    }

  private:
    const RealClient& client_;
};

TEST(SondrelAsTheClientsTask, RunsSuspendedAndRestartedWithoutLosingACycleAndIsUploaded) {
    TempDir parent;
    RealClientOptions options;
    options.ncpus = client_cpus;
    options.demo_tasks = true;
    options.sondrel_cycles = cycle_count;
    options.sondrel_cycle_length = cycle_length;
    options.password = client_password;
    RealClient client(parent.file("client"), options);
    ASSERT_TRUE(client.running()) << "the real BOINC client did not start";
    const LeftBehind left_behind(client);
    const int port = client.port();
    const std::string model = client_processor_model(port);
    // While the task runs, its output file is in the project directory, where the slot's
    // soft-link file points.
    const std::string running_journal =
        client.project_dir(sondrel_project_dir_name) + "/" + sondrel_output_name;
    auto journal_now = [&] { return lines_of(read_file(running_journal)); };
    auto last_cycle = [&] {
        const std::vector<int> cycles = cycles_in(journal_now());
        return cycles.empty() ? 0 : cycles.back();
    };

    ASSERT_TRUE(wait_for([&] { return last_cycle() >= 2; }, 40))
        << "the client did not run Sondrel's task; journal:\n"
        << read_file(running_journal);

    // Suspended through the GUI RPC: refused without the password, done with it.
    EXPECT_NE(task_command(port, "", "suspend"), 0) << "the client's password is not in force";
    ASSERT_EQ(task_command(port, client_password, "suspend"), 0);
    ASSERT_TRUE(wait_for(
        [&] {
            return task_at_client(port, sondrel_result_name).active_task_state == PROCESS_SUSPENDED;
        },
        15))
        << "the client did not keep the task suspended";
    pause_seconds(1.0);  // the task's API thread takes the request within a second
    const int cycle_at_suspend = last_cycle();
    const double fraction_at_suspend = task_at_client(port, sondrel_result_name).fraction_done;
    pause_seconds(3.0 * cycle_length);
    EXPECT_EQ(last_cycle(), cycle_at_suspend) << "a cycle ran while the task was suspended";
    EXPECT_EQ(task_at_client(port, sondrel_result_name).fraction_done, fraction_at_suspend);
    // Progress is cycles done over cycles planned plus one; the request may have caught the task
    // between a cycle's record and its progress report.
    const double done_cycles = fraction_at_suspend * (cycle_count + 1);
    EXPECT_TRUE(std::fabs(done_cycles - cycle_at_suspend) < 1e-3 ||
                std::fabs(done_cycles - (cycle_at_suspend - 1)) < 1e-3)
        << "fraction done " << fraction_at_suspend << " at cycle " << cycle_at_suspend;

    ASSERT_EQ(task_command(port, client_password, "resume"), 0);
    EXPECT_TRUE(wait_for([&] { return last_cycle() > cycle_at_suspend; }, 30));
    EXPECT_TRUE(wait_for(
        [&] {
            return task_at_client(port, sondrel_result_name).fraction_done > fraction_at_suspend;
        },
        20));
    {
        const std::vector<std::string> lines = journal_now();
        EXPECT_EQ(header_starts(lines).size(), 1u) << "the suspended task was restarted";
        EXPECT_EQ(cycles_in(lines), range(1, last_cycle())) << "a cycle lost or repeated";
    }

    // The client stopped and started again under the running task.
    ASSERT_TRUE(wait_for([&] { return last_cycle() >= cycle_at_suspend + 2; }, 30));
    ASSERT_LT(last_cycle(), cycle_count - 1) << "too little of the task left to restart it";
    ASSERT_TRUE(client.stop_client());
    const int checkpointed = checkpointed_cycle(client.data_dir());
    const std::string journal_at_stop = read_file(running_journal);
    ASSERT_GT(checkpointed, 0) << "no checkpoint in the task's slot";
    ASSERT_TRUE(client.start_client()) << "the client did not start again";

    ASSERT_TRUE(wait_for(
        [&] { return task_at_client(port, sondrel_result_name).state == RESULT_FILES_UPLOADED; },
        (cycle_count + 2) * cycle_length + 40))
        << "the task did not reach the uploaded state; journal:\n"
        << read_file(running_journal);
    EXPECT_EQ(task_at_client(port, sondrel_result_name).exit_status, 0);

    const std::string uploaded_text =
        read_file(client.upload_dir() + "/" + std::string(sondrel_output_name));
    ASSERT_FALSE(uploaded_text.empty()) << "nothing reached the upload handler";
    EXPECT_EQ(uploaded_text.rfind(journal_at_stop, 0), 0u)
        << "the restart did not append to the journal as it was";
    const std::vector<std::string> journal = lines_of(uploaded_text);
    // The project's check accepts the uploaded journal, restart and all.
    EXPECT_EQ(journals::format_problems("uploaded",
                                        journals::check_file(client.upload_dir() + "/" +
                                                             std::string(sondrel_output_name))),
              "");

    // Two process runs, each opened by the three header records.
    const std::vector<size_t> headers = header_starts(journal);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], 0u);
    for (size_t start : headers) {
        ASSERT_LT(start + 2, journal.size());
        EXPECT_EQ(journal[start + 1], "Longueur_wu;" + std::to_string(cycle_count * cycle_length));
        EXPECT_EQ(journal[start + 2], "Credit_cycle;7.000000;" + std::to_string(cycle_count));
    }

    // The second run goes on with the cycle after the checkpoint; the first may have begun that
    // cycle before the client asked it to quit.
    const std::vector<std::string> first_run(journal.begin(), journal.begin() + headers[1]);
    const std::vector<std::string> second_run(journal.begin() + headers[1], journal.end());
    const std::vector<int> cycles_before = cycles_in(first_run);
    EXPECT_TRUE(cycles_before == range(1, checkpointed) ||
                cycles_before == range(1, checkpointed + 1))
        << "checkpoint at cycle " << checkpointed;
    EXPECT_EQ(cycles_in(second_run), range(checkpointed + 1, cycle_count));

    // The host block of each run: the host id of the start-up data, the client's processor
    // model and count, and this machine's count.
    int hostid_records = 0, p_model_records = 0;
    for (const std::string& line : journal) {
        if (line.rfind("hostid;", 0) == 0) {
            ++hostid_records;
            EXPECT_EQ(line, "hostid;" + std::to_string(sondrel_host_id));
        } else if (line.rfind("p_model;", 0) == 0) {
            ++p_model_records;
            EXPECT_EQ(line, "p_model;" + model + ";" + std::to_string(client_cpus) + ";" +
                                std::to_string(platform::processor_count()));
        }
    }
    if (!model.empty()) {
        EXPECT_EQ(hostid_records, 2);
        EXPECT_EQ(p_model_records, 2);
    } else {
        EXPECT_GE(hostid_records, 2);
    }

    // The other project's tasks, read over the GUI RPC of a client that asks a password for
    // anything but reading, and the own task counted as the non-CPU-intensive task it is.
    int demo_tasks = 0, own_task = 0, own_project = 0;
    for (const std::string& line : journal) {
        const std::vector<std::string> f = fields_of(line);
        if (f.size() == 9 && f[1] == "resources") {
            if (f[2].rfind("demo_wu_", 0) == 0) {
                ++demo_tasks;
                EXPECT_EQ(f[4], demo_project_name) << line;
            } else if (f[2] == sondrel_result_name) {
                ++own_task;
                EXPECT_EQ(f[4] + ";" + f[5] + ";" + f[8], "Sondrel;sondrel|Sondrel;0.01 CPUs");
            }
        } else if (f.size() == 7 && f[1] == "active_project" && f[2] == "Sondrel") {
            ++own_project;
            EXPECT_EQ(f[4], std::to_string(client_cpus)) << line;
            EXPECT_EQ(f[6], std::to_string(sondrel_host_id)) << line;
        }
    }
    EXPECT_GE(demo_tasks, 2);
    EXPECT_GE(own_task, 1);
    EXPECT_EQ(own_project, 1) << "reported once per task of this program, restart or not";

    // One end-of-task block, closed by the Activetask lines of the tasks still running.
    size_t first_active_line = journal.size();
    while (first_active_line > 0 && journal[first_active_line - 1].rfind("Activetask\t", 0) == 0)
        --first_active_line;
    EXPECT_GE(journal.size() - first_active_line, 2u) << "no Activetask lines at the end";
    int dl_app_records = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        if (i < first_active_line) {
            EXPECT_NE(journal[i].rfind("Activetask", 0), 0u) << "line " << i << ": " << journal[i];
        }
        const std::vector<std::string> f = fields_of(journal[i]);
        if (f.size() > 1 && f[1] == "Dl_app") ++dl_app_records;
    }
    EXPECT_EQ(dl_app_records, 2) << "one Dl_app record per application, once";
    for (size_t i = first_active_line; i < journal.size(); ++i) {
        const bool own = journal[i].find(";Sondrel;sondrel|Sondrel;") != std::string::npos;
        const bool demo =
            journal[i].find(";" + demo_project_name + ";demo_app|") != std::string::npos;
        EXPECT_TRUE(own || demo) << journal[i];
    }

    // The cache lies in Sondrel's project directory, shared by its tasks on this host; the
    // input files it measured are the other project's real files.
    const std::string cache_path = client.project_dir(sondrel_project_dir_name) + "/cache";
    const std::vector<std::string> cache = lines_of(read_file(cache_path));
    ASSERT_FALSE(cache.empty()) << "no cache in " << cache_path;
    const std::string demo_dir = client.project_dir(demo_project_dir) + "/";
    int file_entries = 0;
    for (const std::string& line : cache) {
        const auto [word, key, value] = cache_entry_of(line);
        if (word != "File") continue;
        ++file_entries;
        EXPECT_EQ(key.rfind(demo_dir, 0), 0u) << line;
        ASSERT_TRUE(std::filesystem::exists(key)) << line;
        EXPECT_DOUBLE_EQ(std::stod(value), static_cast<double>(std::filesystem::file_size(key)))
            << line;
    }
    EXPECT_GE(file_entries, 2);
}

}  // namespace
