/*
 * Creates a PostgreSQL cluster with initdb in a temporary directory, starts the server on a
 * loopback port and waits until it accepts connections. As root, both programs run under the user
 * nobody, which spawn() switches to in the child. A constructor step that fails leaves its reason
 * in why_not_ and ready_ false. Databases are then created and used over TCP through libpq, and
 * the destructor stops the server before it deletes the directory.
 */
#include "support/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"

namespace {

constexpr auto init_deadline = std::chrono::seconds(120);
constexpr auto ready_deadline = std::chrono::seconds(30);
constexpr auto stop_deadline = std::chrono::seconds(20);

// The newest Debian PostgreSQL installed, as its bin directory.
std::string server_bin_dir() {
    glob_t found{};
    std::string dir;
    if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0) {
        int best = -1;
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            std::string path = found.gl_pathv[i];
            // atoi stops at the slash after the version, so versions compare as numbers: 15 beats
            // 9, although glob's alphabetical order lists 9 last.
            int version = std::atoi(path.c_str() + std::string("/usr/lib/postgresql/").size());
            if (version > best) {
                best = version;
                dir = std::filesystem::path(path).parent_path().string();
            }
        }
    }
    ::globfree(&found);
    return dir;
}

// The identity for a child process; uid and gid count only when switch_to is set.
struct User {
    bool switch_to = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts a program as `user`, its output into `log`; the server dies with the test process.
int spawn(const User& user, const std::vector<std::string>& args, const std::string& log) {
    // The parent gets the child's PID, or -1 when fork fails. The child never returns from here:
    // it becomes the program or exits with 126 or 127.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Opened before the identity changes, so the log is created with the caller's rights.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    // The order matters: setgroups and setgid need root's privileges, which setuid gives up. The
    // parent-death signal is requested afterwards because Linux clears it when the credentials
    // change.
    if (user.switch_to &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0))
        ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Waits for a child up to a deadline; -1 when it is still running.
int wait_for(int pid, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // A child that has ended yields its raw wait status: exit code 0 gives 0, exit code 1
        // gives 256.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

PostgresServer::PostgresServer() {
    bin_ = server_bin_dir();
    if (bin_.empty()) {
        why_not_ = "no PostgreSQL server installed (Debian package postgresql)";
        return;
    }
    std::string pattern = "/tmp/sondrel-pg-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        why_not_ = "cannot create a directory for the server";
        return;
    }
    dir_ = pattern;
    User user;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            why_not_ = "running as root and there is no user nobody to run the server as";
            return;
        }
        // mkdtemp made the directory for root alone, so nobody could not enter it without the
        // change of owner.
        user = {true, nobody->pw_uid, nobody->pw_gid};
        if (::chown(dir_.c_str(), user.uid, user.gid) != 0) {
            why_not_ = "cannot give the server's directory to nobody";
            return;
        }
    }
    ::chmod(dir_.c_str(), 0700);
    const std::string data = dir_ + "/data", log = dir_ + "/server.log";
    // Trust authentication lets the later connections do without a password. --no-sync skips
    // flushing to disk, which a throwaway cluster does not need.
    const int init = spawn(user,
                           {bin_ + "/initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E",
                            "UTF8", "--locale=C", "--no-sync"},
                           dir_ + "/initdb.log");
    const int init_status = init > 0 ? wait_for(init, init_deadline) : -1;
    if (init_status != 0) {
        // Only a child that outlived the deadline is killed; one that ended with an error was
        // already reaped by wait_for.
        if (init > 0 && init_status == -1) {
            ::kill(init, SIGKILL);
            ::waitpid(init, nullptr, 0);
        }
        why_not_ = "initdb failed: " + read_file(dir_ + "/initdb.log");
        return;
    }
    port_ = free_port();
    // -k puts the Unix socket in the private directory, because the default location may not be
    // writable for this user. With fsync off, a crash of the machine could corrupt the data, which
    // is acceptable as the cluster is deleted anyway.
    pid_ = spawn(user,
                 {bin_ + "/postgres", "-D", data, "-p", std::to_string(port_), "-k", dir_, "-c",
                  "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
                  "-c", "max_connections=40", "-c", "shared_buffers=16MB"},
                 log);
    const std::string conninfo =
        "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
    const auto deadline = std::chrono::steady_clock::now() + ready_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        // PQping needs no valid login and reports OK only once the server accepts connections;
        // while it is still starting up, the loop goes on.
        if (PQping(conninfo.c_str()) == PQPING_OK) {
            ready_ = true;
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped, so the destructor must not signal this PID.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_not_ = "the PostgreSQL server did not start: " + read_file(log);
}

PostgresServer::~PostgresServer() {
    if (pid_ > 0) {
        // SIGINT: fast shutdown, the server ends its sessions and stops at once.
        ::kill(pid_, SIGINT);
        // SIGKILL follows only when the fast shutdown takes more than 20 seconds.
        if (wait_for(pid_, stop_deadline) == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (!dir_.empty()) {
        // The error_code overload keeps a failed deletion from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string PostgresServer::new_database(const std::string& name, const std::string& encoding) {
    const std::string base = "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/";
    // The name goes into the statement unquoted, so it must be a plain lower-case identifier.
    // Another encoding can only be chosen when copying template0, and the C locale fits every
    // encoding. With "LATIN1" the statement ends in ENCODING 'LATIN1'.
    execute("postgres", "CREATE DATABASE " + name +
                            (encoding.empty() ? ""
                                              : " TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C' "
                                                "ENCODING '" + encoding + "'"));
    return base + name;
}

void PostgresServer::execute(const std::string& database, const std::string& sql) {
    const std::string url =
        "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
    // Each call has a connection of its own, so session settings do not carry over. PQfinish is
    // needed even when connecting failed, since the PGconn is allocated all the same.
    PGconn* conn = PQconnectdb(url.c_str());
    PQclear(PQexec(conn, sql.c_str()));
    PQfinish(conn);
}
