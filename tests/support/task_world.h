// A whole task of the program in a small BOINC world, in virtual time: five tasks of one
// application start, write their output files, finish and leave the client's list over five
// one-minute cycles, and the task ends with its summaries. The program's files (journal,
// checkpoint, cache) lie in the given directory beside the world, so that a second process
// run, as after a kill, can take them up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_rpc_server.h"
#include "support/fixture_world.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

// The texts the client gives the world's one project and application.
struct WorldNames {
    std::string project = "Alpha";
    std::string app = "astro";
    std::string user_friendly_name = "Astro Search";
};

class TaskWorld {
  public:
    static constexpr int64_t start_time = 1'700'100'000;
    static constexpr int cycle_count = 5;
    static constexpr int cycle_length = 60;

    // `extra` is what the client writes beyond the world's own texts; without a state file the
    // program reads the client's get_state reply.
    explicit TaskWorld(const std::string& dir, WorldNames names = {}, WorldExtraXml extra = {},
                       StateFile state_file = StateFile::present);
    ~TaskWorld();
    TaskWorld(const TaskWorld&) = delete;
    TaskWorld& operator=(const TaskWorld&) = delete;

    // Brings the world to what the client shows in the given cycle; each change happens once,
    // as it would in the client, whichever run of the program watches it.
    void stage_world(int cycle);

    // What start-up does for a first start or a restart: options, then the checkpoint, the
    // cache and the journal as the program restores them, and with `headers` the header records.
    void start_process(bool headers = false);
    // A restart as the client makes it: start-up, the world as the next cycle finds it, and
    // the clock where the uninterrupted task would be when that cycle starts.
    void restart_process(bool headers = false);
    // Runs the cycles and the end of the task; the status for boinc_finish.
    int run_to_end();

    std::string journal_text() const;  // message prefixes masked
    std::vector<std::string> journal_lines() const;
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string slot_file(const std::string& name) const;

    VirtualClock clock;
    FakeRpcServer server;
    std::string stderr_text;

  private:
    void build_world();

    std::string dir_;
    WorldNames names_;
    StateFile state_file_;
    FixtureWorld world_;
    std::unique_ptr<ScopedCwd> cwd_;
    int staged_ = 0;
};

// The journal's lines, with the processor clock of `active_project` records (measured anew
// by each process run) masked as "<MHz>".
std::vector<std::string> masked_lines_of(const std::string& text);
