// Debian's real BOINC client, started by a test on a private data directory and a free
// loopback port, stopped by its PID at the end whatever happens.
#pragma once

#include <string>

struct RealClientOptions {
    int ncpus = 2;
    bool demo_tasks = false;   // a demo project with tasks that really run
    bool accelerator = false;  // a coprocessor besides the CPU, so that the GPU block runs
};

class RealClient {
  public:
    // Creates a fresh data directory under `parent_dir`, starts `boinc` and waits (bounded)
    // until its GUI RPC answers.
    explicit RealClient(const std::string& parent_dir, RealClientOptions options = {});
    ~RealClient();
    RealClient(const RealClient&) = delete;
    RealClient& operator=(const RealClient&) = delete;

    bool running() const { return pid_ > 0 && ready_; }
    int port() const { return port_; }
    const std::string& data_dir() const { return data_dir_; }

  private:
    std::string data_dir_;
    int port_ = 0;
    int pid_ = -1;
    bool ready_ = false;
};
