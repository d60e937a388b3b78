// A real PostgreSQL server for one test: a fresh cluster in a private directory, listening on
// a free loopback port, stopped by its PID at the end. PostgreSQL refuses to run as root, so
// under root the server runs as the unprivileged user "nobody".
#pragma once

#include <string>

class PostgresServer {
  public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool running() const { return pid_ > 0 && ready_; }
    // Why the server is not running, for the skip message.
    const std::string& why_not() const { return why_not_; }
    // A URL of a new, empty database on the server; in the given encoding when one is given.
    std::string new_database(const std::string& name, const std::string& encoding = "");
    // Runs one SQL statement as the server's superuser in the named database.
    void execute(const std::string& database, const std::string& sql);
    int port() const { return port_; }
    // The server's own process, whose children are its connections and workers.
    int pid() const { return pid_; }

  private:
    std::string dir_;
    std::string bin_;
    int port_ = 0;
    int pid_ = -1;
    bool ready_ = false;
    std::string why_not_;
};
