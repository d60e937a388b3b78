// A real MariaDB server for one test, as a BOINC project's database: a fresh data directory in
// a private directory, listening on a free loopback port and on a socket of its own, stopped by
// its PID at the end.
#pragma once

#include <string>

class MariadbServer {
  public:
    MariadbServer();
    ~MariadbServer();
    MariadbServer(const MariadbServer&) = delete;
    MariadbServer& operator=(const MariadbServer&) = delete;

    bool running() const { return pid_ > 0 && ready_; }
    // Why the server is not running, for the skip message.
    const std::string& why_not() const { return why_not_; }
    // Runs SQL as the server's administrator (through its socket), in `database` unless empty;
    // the client's output, or "" with `ok` false when it fails.
    std::string sql(const std::string& database, const std::string& statements, bool* ok = nullptr);
    int port() const { return port_; }
    const std::string& socket() const { return socket_; }
    int pid() const { return pid_; }
    // Stops the server now (a test of a database that went away).
    void stop();

  private:
    std::string dir_, socket_;
    int port_ = 0;
    int pid_ = -1;
    bool ready_ = false;
    std::string why_not_;
};
