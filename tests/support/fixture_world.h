// A small BOINC world for tests: a data directory with client_state.xml, project directories
// holding input, application and output files of known sizes, slot directories with files of
// known sizes, and the GUI RPC replies that describe the same world.
//
// Typical use:
//     FixtureWorld world(temp.file("boinc"));
//     world.add_project("http://alpha.example/", "Alpha");
//     world.add_app("http://alpha.example/", "astro", "Astro Search");
//     world.add_app_version("http://alpha.example/", "astro", 714, "x86_64-pc-linux-gnu", "",
//                           {{"astro_7.14", 4096}});
//     world.add_workunit("http://alpha.example/", "wu_a1", "astro", {{"in_a1", 1000}});
//     world.add_result("http://alpha.example/", "wu_a1_0", "wu_a1", 714).executing(1, "1 CPUs");
//     world.write_files();                  // or write_files(StateFile::absent): RPC only
//     FakeRpcServer server;
//     serve_world(server, world);
//     run_options.data_dir = world.data_dir();
//     client_link.rpc_port = server.port();
//     ScopedCwd cwd(world.own_slot_dir());  // the program runs in its own slot
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_rpc_server.h"
#include "gui_rpc_client.h"

// A file of known size, named relative to its directory ("sub/x" makes a subdirectory).
// Files are created sparse, so large sizes take no disk space.
struct WorldFile {
    std::string name;
    uint64_t size = 0;
};

struct WorldProject {
    std::string master_url;
    std::string name;
    std::string host_id = "12345";  // a decimal integer, as the client's RPC sends it
    bool non_cpu_intensive = false;
};

struct WorldApp {
    std::string project_url;
    std::string name;
    std::string user_friendly_name;
};

struct WorldAppVersion {
    std::string project_url;
    std::string app_name;
    int version_num = 0;
    std::string platform;
    std::string plan_class;
    std::vector<WorldFile> files;  // in the project directory
};

struct WorldWorkunit {
    std::string project_url;
    std::string name;
    std::string app_name;
    std::vector<WorldFile> input_files;  // in the project directory
};

struct WorldResult {
    std::string project_url;
    std::string name;
    std::string wu_name;
    std::string platform;
    int version_num = 0;
    std::string plan_class;
    double received_time = 1700000000.0;
    double report_deadline = 1701000000.0;
    int state = 2;  // 2 files downloaded, 5 files uploaded
    bool ready_to_report = false;
    double final_cpu_time = 0.0;
    double final_elapsed_time = 0.0;
    bool suspended_via_gui = false;
    bool project_suspended_via_gui = false;
    bool listed_active = true;  // part of the active-only results reply
    std::string resources;      // sent only when not empty, as the client does

    // The active task, sent in an <active_task> block when active_task is true.
    bool active_task = false;
    int active_task_state = 0;  // 1 executing, 9 suspended
    int slot = -1;
    double elapsed_time = 0.0;
    double estimated_cpu_time_remaining = 0.0;
    double working_set_size_smoothed = 0.0;
    double current_cpu_time = 0.0;
    double checkpoint_cpu_time = 0.0;

    std::vector<WorldFile> slot_files;        // in slots/<slot>
    std::vector<uint64_t> output_file_sizes;  // <name>_0, <name>_1 ... in the project directory

    // Shorthands for the common task states.
    WorldResult& executing(int slot_number, const std::string& resources_text = "");
    WorldResult& suspended_in_slot(int slot_number);  // started, then suspended through the GUI
    WorldResult& queued();                            // downloaded, never started
};

enum class StateFile { present, absent };

// What a newer client writes where the world's client writes nothing, as it stands in both
// client_state.xml and the get_state reply: inside a host_info block, inside each work unit, and
// at the end of the top level. Empty parts are left out.
struct WorldExtraXml {
    std::string host_info;
    std::string workunit;
    std::string top_level;
};

class FixtureWorld {
  public:
    // The world's BOINC data directory; created (with its parents) by write_files.
    explicit FixtureWorld(std::string data_dir);

    const std::string& data_dir() const { return data_dir_; }
    int own_slot = 0;  // the program's own slot: its working directory

    WorldProject& add_project(const std::string& url, const std::string& name);
    WorldApp& add_app(const std::string& url, const std::string& name,
                      const std::string& user_friendly_name);
    WorldAppVersion& add_app_version(const std::string& url, const std::string& app_name,
                                     int version_num, const std::string& platform,
                                     const std::string& plan_class = "",
                                     std::vector<WorldFile> files = {});
    WorldWorkunit& add_workunit(const std::string& url, const std::string& name,
                                const std::string& app_name,
                                std::vector<WorldFile> input_files = {});
    // The platform is taken from the app version when one matches.
    WorldResult& add_result(const std::string& url, const std::string& name,
                            const std::string& wu_name, int version_num,
                            const std::string& plan_class = "");

    WorldProject* project(const std::string& url);
    WorldResult* result(const std::string& name);
    void remove_result(const std::string& name);  // the client has forgotten it

    // Directories as the client lays them out.
    std::string project_dir(const std::string& url) const;
    std::string slot_dir(int slot) const;
    std::string own_slot_dir() const { return slot_dir(own_slot); }

    // Creates the data directory, the own slot, every project, slot and output file, and
    // client_state.xml (or removes it when absent: the program must then use the RPC state).
    void write_files(StateFile state_file = StateFile::present) const;
    void write_client_state() const;
    void remove_client_state() const;

    // client_state.xml, grouped per project as the client writes it.
    std::string client_state_xml() const;
    // Reply bodies for the fake GUI RPC server.
    std::string result_xml(const WorldResult& result) const;
    std::string results_reply(bool active_only) const;  // <results>...</results>
    std::string state_reply() const;                    // <client_state>...</client_state>
    std::string cc_status_reply(int network_suspend_reason = 0) const;
    std::string host_info_reply() const;
    std::string version_reply(int major = 7) const;

    // The RESULT the program would receive for this result over GUI RPC (parsed by libboinc).
    void fill_result(const WorldResult& result, RESULT& out) const;

    const std::deque<WorldProject>& projects() const { return projects_; }
    const std::deque<WorldApp>& apps() const { return apps_; }
    const std::deque<WorldAppVersion>& app_versions() const { return app_versions_; }
    const std::deque<WorldWorkunit>& workunits() const { return workunits_; }
    const std::deque<WorldResult>& results() const { return results_; }

    WorldExtraXml extra_xml;

    // What host_info_reply announces.
    std::string host_model = "Fixture CPU @ 3.00GHz";
    int host_ncpus = 8;

  private:
    std::string state_body(bool for_rpc) const;

    std::string data_dir_;
    std::deque<WorldProject> projects_;
    std::deque<WorldApp> apps_;
    std::deque<WorldAppVersion> app_versions_;
    std::deque<WorldWorkunit> workunits_;
    std::deque<WorldResult> results_;
};

// Loads the world's replies into the server: get_results_active, get_results_all, get_state,
// get_cc_status, get_host_info and exchange_versions. Call again after changing the world.
inline void serve_world(FakeRpcServer& server, const FixtureWorld& world) {
    server.set_reply("get_results_active", world.results_reply(true));
    server.set_reply("get_results_all", world.results_reply(false));
    server.set_reply("get_state", world.state_reply());
    server.set_reply("get_cc_status", world.cc_status_reply());
    server.set_reply("get_host_info", world.host_info_reply());
    server.set_reply("exchange_versions", world.version_reply());
}

// Creates a file of exactly `size` bytes (sparse), with its parent directories.
void make_sized_file(const std::string& path, uint64_t size);

// Standard-error text with every BOINC message prefix ("HH:MM:SS (pid):") replaced by "<P>",
// so messages can be compared byte for byte.
std::string mask_msg_prefix(const std::string& text);
