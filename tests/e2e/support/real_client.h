// Debian's real BOINC client, started by a test on a private data directory and a free
// loopback port, stopped by its PID at the end whatever happens.
#pragma once

#include <string>

struct RealClientOptions {
    int ncpus = 2;
    bool demo_tasks = false;   // a demo project with tasks that really run
    bool accelerator = false;  // a coprocessor besides the CPU, so that the GPU block runs
    // When above 0: Sondrel's own non-CPU-intensive project, whose one task runs the freshly
    // built program for this many cycles of `sondrel_cycle_length` seconds, and a loopback
    // upload handler that keeps the uploaded journal.
    int sondrel_cycles = 0;
    int sondrel_cycle_length = 2;
    int sondrel_tasks = 1;  // tasks of Sondrel's project: sondrel_wu_r0, sondrel_wu2_r0, ...
    std::string password = "";  // the GUI RPC password; empty allows every request
    // Two more projects, named "A<B" and "Tom & Jerry <Lab>", each with one long task of an
    // application whose user-friendly name and command line hold "<" and "&".
    bool odd_names = false;
    // Sondrel's journal gzip'd by the client before it is uploaded (<gzip_when_done/>).
    bool gzip_when_done = false;
};

// What scripts/demo-client.sh writes for Sondrel's own project.
inline constexpr const char* sondrel_project_url = "http://127.0.0.1/sondrel/";
inline constexpr const char* sondrel_project_dir_name = "127.0.0.1_sondrel";
inline constexpr const char* sondrel_result_name = "sondrel_wu_r0";
inline constexpr const char* sondrel_output_name = "sondrel_wu_r0_0";
inline constexpr int sondrel_host_id = 4242;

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
    const std::string& password() const { return options_.password; }
    std::string project_dir(const std::string& dir_name) const {
        return data_dir_ + "/projects/" + dir_name;
    }
    // The shell command that runs the freshly built Sondrel in test mode against this client,
    // from `dir`, ended by timeout after `seconds`; `options` follow (-c, -n, redirections).
    std::string test_mode_command(const std::string& dir, const std::string& options,
                                  int seconds = 120) const;
    // Where the upload handler keeps what the client uploaded.
    std::string upload_dir() const { return data_dir_ + "/uploads"; }

    // The client alone, stopped as a user stops it (its tasks are asked to quit) and started
    // again on the same directory and port; true once it is gone, or answers again.
    bool stop_client();
    bool start_client();

  private:
    bool run_script(const std::string& arguments);
    bool wait_until_ready();

    RealClientOptions options_;
    std::string data_dir_;
    int port_ = 0;
    int pid_ = -1;
    bool ready_ = false;
};
