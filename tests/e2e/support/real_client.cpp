/*
 * Runs a real BOINC client for one test by calling the demo script through the shell and polling
 * the client's GUI RPC port. The constructor picks a directory and a port, run_script starts the
 * client and reads its pid, and wait_until_ready then polls until it answers. Stopping and
 * restarting reuse the same directory and port, and the destructor stops the client and removes
 * its files. An empty data directory name means that setup never got far enough to have anything
 * to stop.
 */
#include "e2e/support/real_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "gui_rpc_client.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace {

constexpr auto ready_deadline = std::chrono::seconds(20);
// The client ends by itself after this long, should a test process die before stopping it.
constexpr int life_limit_seconds = 1800;

std::string script() { return std::string(SONDREL_SOURCE_DIR) + "/scripts/demo-client.sh"; }

// True once the client answers a version exchange on the port.
bool answers(int port) {
    // A successful connection is not enough: the client must also reply with a major version above
    // 0.
    RPC_CLIENT rpc;
    if (rpc.init("127.0.0.1", port) != 0) return false;
    VERSION_INFO version;
    return rpc.exchange_versions("probe", version) == 0 && version.major > 0;
}

}  // namespace

// Failures do not throw; they leave ready_ false, so a test must check running() before using the
// client.
RealClient::RealClient(const std::string& parent_dir, RealClientOptions options)
    : options_(std::move(options)) {
    ::mkdir(parent_dir.c_str(), 0755);
    // mkdtemp replaces the X's in this string in place, so data_dir_ is set only once the
    // directory exists.
    std::string pattern = parent_dir + "/boinc-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    data_dir_ = pattern;
    port_ = free_port();
    if (port_ == 0) return;

    std::string arguments = "start " + shell_quoted(data_dir_) + " " + std::to_string(port_) +
                            " --ncpus " + std::to_string(options_.ncpus) + " --limit " +
                            std::to_string(life_limit_seconds);
    if (options_.demo_tasks) arguments += " --demo-tasks";
    if (options_.accelerator) arguments += " --accelerator";
    if (options_.odd_names) arguments += " --odd-names";
    if (options_.gzip_when_done) arguments += " --gzip-when-done";
    // With 0 cycles none of the Sondrel arguments are passed, whatever the cycle length and task
    // count say.
    if (options_.sondrel_cycles > 0) {
        arguments += " --sondrel " + shell_quoted(SONDREL_BINARY) + " --cycles " +
                     std::to_string(options_.sondrel_cycles) + " --cycle-length " +
                     std::to_string(options_.sondrel_cycle_length) + " --sondrel-tasks " +
                     std::to_string(options_.sondrel_tasks);
    }
    if (!options_.password.empty()) arguments += " --password " + shell_quoted(options_.password);
    if (run_script(arguments)) ready_ = wait_until_ready();
}

// Output is appended to a log beside the data directory, not in it, so the destructor has to
// remove it separately.
bool RealClient::run_script(const std::string& arguments) {
    std::string command = shell_quoted(script()) + " " + arguments + " >> " +
                          shell_quoted(data_dir_ + ".start.log") + " 2>&1";
    int status = std::system(command.c_str());
    pid_ = -1;
    std::ifstream pid_file(data_dir_ + "/boinc.pid");
    // A failed read can leave 0 in pid_, and kill on pid 0 would signal the test's own process
    // group, hence the reset to -1.
    if (!(pid_file >> pid_)) pid_ = -1;
    return status == 0 && pid_ > 0;
}

bool RealClient::wait_until_ready() {
    auto deadline = std::chrono::steady_clock::now() + ready_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers(port_)) return true;
        // Signal 0 delivers nothing and only tests that the process exists, which ends the wait
        // early instead of using up the deadline.
        if (::kill(pid_, 0) != 0) return false;  // the client is gone
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool RealClient::stop_client() {
    if (data_dir_.empty()) return false;
    ready_ = false;
    std::string command = shell_quoted(script()) + " stop-client " + shell_quoted(data_dir_) +
                          " >> " + shell_quoted(data_dir_ + ".start.log") + " 2>&1";
    bool stopped = std::system(command.c_str()) == 0 && (pid_ <= 0 || ::kill(pid_, 0) != 0);
    // Forgetting the pid keeps the destructor from later killing an unrelated process that was
    // given the same number.
    pid_ = -1;
    return stopped;
}

bool RealClient::start_client() {
    if (data_dir_.empty() || port_ == 0) return false;
    // The order matters: run_script sets the pid that wait_until_ready checks between its polls.
    ready_ = run_script("start-client " + shell_quoted(data_dir_)) && wait_until_ready();
    return ready_;
}

RealClient::~RealClient() {
    if (data_dir_.empty()) return;
    std::string command = shell_quoted(script()) + " stop " + shell_quoted(data_dir_) + " >> " +
                          shell_quoted(data_dir_ + ".start.log") + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        // The script could not stop the client, so it is killed directly if its pid is known.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        return;  // the directory stays for a look at boinc.log
    }
    // The error_code overloads report failures without throwing, which would end the test process
    // from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
    std::filesystem::remove(data_dir_ + ".start.log", ignored);
}

std::string RealClient::test_mode_command(const std::string& dir, const std::string& options,
                                          int seconds) const {
    // The options go in unquoted so that the shell acts on redirections in them; relative paths
    // there resolve in the given directory, because the cd comes first.
    return "cd " + shell_quoted(dir) + " && timeout " + std::to_string(seconds) + " " +
           shell_quoted(SONDREL_BINARY) + " -t " + shell_quoted(data_dir_) + " -p " +
           std::to_string(port_) + " " + options;
}
