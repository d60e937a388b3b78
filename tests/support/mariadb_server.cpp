/*
 * Installs a MariaDB data directory under a temporary directory, forks mariadbd on it and polls
 * until it answers a ping. The constructor does not throw on the failures it checks: it records a
 * reason in why_not_ and returns, leaving ready_ false. Later sql() calls reach the server through
 * its private socket, by way of the command-line client. The data, logs, socket and scratch files
 * share dir_, which the destructor removes after stopping the process.
 */
#include "support/mariadb_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"

namespace {

constexpr auto ready_deadline = std::chrono::seconds(60);
constexpr auto stop_deadline = std::chrono::seconds(30);

// The effective user's name, or "root" when the password database has no entry for it. It is
// passed on as --user, without which mariadbd refuses to run as root.
std::string user_name() {
    const passwd* user = ::getpwuid(::geteuid());
    return user ? user->pw_name : "root";
}

// Runs a shell command bounded in time; its output into `log`. Whether it succeeded.
bool run(const std::string& command, const std::string& log) {
    // When the 120 seconds run out, timeout exits with 124, so a hung command counts as failed
    // like any other non-zero status.
    return std::system(("timeout 120 " + command + " > " + shell_quoted(log) + " 2>&1").c_str()) ==
           0;
}

// Polls every 50 ms and reaps the child once it has ended. The result is the raw wait status, not
// the exit code; -1 means that the limit passed first.
int wait_for(int pid, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

MariadbServer::MariadbServer() {
    const char* daemon = "/usr/sbin/mariadbd";
    if (::access(daemon, X_OK) != 0 ||
        std::system("command -v mariadb-install-db > /dev/null") != 0) {
        why_not_ = "no MariaDB server installed (Debian package mariadb-server)";
        return;
    }
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real path. dir_ is set only
    // after that succeeds, which lets the destructor take an empty dir_ as nothing to delete.
    std::string pattern = "/tmp/sondrel-mariadb-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        why_not_ = "cannot create a directory for the server";
        return;
    }
    dir_ = pattern;
    socket_ = dir_ + "/socket";
    const std::string data = dir_ + "/data", user = user_name();
    // Socket authentication identifies the administrator by operating system user, which is why
    // sql() passes no password.
    if (!run("mariadb-install-db --no-defaults --datadir=" + shell_quoted(data) + " --user=" +
                 shell_quoted(user) + " --skip-test-db --auth-root-authentication-method=socket",
             dir_ + "/install.log")) {
        why_not_ = "mariadb-install-db failed: " + read_file(dir_ + "/install.log");
        return;
    }
    port_ = free_port();
    // --no-defaults has to be the first option, or the server rejects it; it keeps the machine's
    // own configuration files out of the test.
    const std::vector<std::string> args = {daemon,
                                           "--no-defaults",
                                           "--datadir=" + data,
                                           "--user=" + user,
                                           "--bind-address=127.0.0.1",
                                           "--port=" + std::to_string(port_),
                                           "--socket=" + socket_,
                                           "--pid-file=" + dir_ + "/mariadb.pid",
                                           "--skip-log-bin",
                                           "--skip-name-resolve",
                                           "--innodb-buffer-pool-size=16M",
                                           "--innodb-log-file-size=8M",
                                           "--innodb-flush-log-at-trx-commit=2",
                                           "--log-error=" + dir_ + "/server.log"};
    pid_ = ::fork();
    if (pid_ == 0) {
        // The server ends with the test process, should the test die.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execv needs a null-terminated array of mutable pointers. They point into the strings of
        // args, which therefore must stay alive until the exec.
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Each round tries a ping, then checks whether the child has exited, so a failed start is
    // reported without waiting the full 60 seconds. If the deadline passes instead, pid_ stays set
    // and the destructor still stops the process.
    const auto deadline = std::chrono::steady_clock::now() + ready_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::system(("mariadb-admin --no-defaults --connect-timeout=2 --socket=" +
                         shell_quoted(socket_) + " ping > /dev/null 2>&1")
                            .c_str()) == 0) {
            ready_ = true;
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its number may be reused, so stop() must not signal
            // it.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    why_not_ = "the MariaDB server did not start: " + read_file(dir_ + "/server.log");
}

void MariadbServer::stop() {
    // Makes a repeated stop do nothing, and keeps kill from receiving -1, which would address
    // every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_for(pid_, stop_deadline) == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

MariadbServer::~MariadbServer() {
    // The server must be gone before its directory is deleted, since it still writes there while
    // shutting down.
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string MariadbServer::sql(const std::string& database, const std::string& statements,
                               bool* ok) {
    // The statements travel in a file, so their quotes need no shell escaping. Both files are
    // overwritten by the next call.
    const std::string input = dir_ + "/statements.sql", output = dir_ + "/output.txt";
    write_file(input, statements);
    const bool done =
        run("mariadb --no-defaults -N -B --socket=" + shell_quoted(socket_) + " " +
                (database.empty() ? "" : shell_quoted(database)) + " < " + shell_quoted(input),
            output);
    if (ok) *ok = done;
    return read_file(output);
}
