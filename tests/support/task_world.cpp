/*
 * Runs the program's cycles inside the test process against a staged BOINC client that changes
 * with virtual time. The constructor builds the world and stages cycle 1; start_process then
 * resets the process-wide state, points it at the test's files and restores it, and run_to_end
 * runs the cycles. Each sleep on the clock calls stage_world for the next cycle, which rewrites
 * the client's files and the server's replies. start_process must come before run_to_end, and a
 * restart goes on with the same world, clock and files.
 */
#include "support/task_world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <utility>

#include "client/link.h"
#include "frame/clock.h"
#include "frame/driver.h"
#include "frame/journal.h"
#include "frame/options.h"
#include "frame/startup.h"
#include "frame/state.h"
#include "host/host.h"
#include "support/process_state.h"

namespace {

const std::string url = "http://alpha.example/";
const std::string not_suspended =
    "<cc_status>\n<network_suspend_reason>0</network_suspend_reason>\n</cc_status>\n";

}  // namespace

TaskWorld::TaskWorld(const std::string& dir, WorldNames names, WorldExtraXml extra,
                     StateFile state_file)
    : clock(start_time),
      dir_(dir),
      names_(std::move(names)),
      state_file_(state_file),
      world_(dir + "/boinc") {
    world_.extra_xml = std::move(extra);
    // The counter is read when the sleep begins, so the next cycle's world is in place before the
    // time moves on.
    clock.on_sleep = [this](int64_t) { stage_world(progress.cycle_counter + 1); };
    build_world();
    stage_world(1);
}

// Leaves the slot directory, then clears the hook, which captures this, before the members it uses
// are destroyed.
TaskWorld::~TaskWorld() {
    cwd_.reset();
    clock.on_sleep = nullptr;
}

// Five tasks of one application: A runs, writes two output files, is uploaded and leaves the
// list in cycle 4; B and D run to the end; E fails and leaves in cycle 5; C waits in the queue
// and is never started.
void TaskWorld::build_world() {
    world_.add_project(url, names_.project);
    world_.add_app(url, names_.app, names_.user_friendly_name);
    world_.add_app_version(url, names_.app, 714, "x86_64-pc-linux-gnu", "", {{"astro_7.14", 4096}});
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) {
        const std::string wu = std::string("wu_") + names[i];
        world_.add_workunit(url, wu, names_.app,
                            {{"in_" + std::string(names[i]), 1000u * (i + 1)}});
        WorldResult& result = world_.add_result(url, wu + "_0", wu, 714);
        result.received_time = start_time - 3600 + i;
        result.report_deadline = start_time + 86400.75;
        result.elapsed_time = 3600;
        result.estimated_cpu_time_remaining = 36000;
        result.working_set_size_smoothed = 1048575.9 + i;
        result.current_cpu_time = 59.99 + i;
        result.checkpoint_cpu_time = 50.5;
    }
    world_.result("wu_a_0")->executing(1, "1 CPUs");
    world_.result("wu_b_0")->executing(2, "0.5 CPUs");
    world_.result("wu_b_0")->slot_files = {{"state", 1536}};
    world_.result("wu_c_0")->queued().listed_active = false;
    world_.result("wu_d_0")->executing(3);
    world_.result("wu_e_0")->executing(4, "1 CPUs");
    world_.write_files(state_file_);
}

void TaskWorld::stage_world(int cycle) {
    // Goes through skipped cycles one by one: with staged_ at 1, a call for cycle 4 applies 2, 3
    // and 4. A cycle already staged changes nothing, so a restart does not repeat a removal.
    for (; staged_ < cycle; ++staged_) {
        const int next = staged_ + 1;
        WorldResult* a = world_.result("wu_a_0");
        const std::string a_output = world_.project_dir(url) + "/wu_a_0_";
        if (next == 2) a->output_file_sizes = {1000};
        if (next == 3) a->output_file_sizes = {1000, 500};
        if (next == 4) {
            // Uploaded: the output files are gone and the client holds it ready to report.
            a->output_file_sizes.clear();
            std::filesystem::remove(a_output + "0");
            std::filesystem::remove(a_output + "1");
            a->queued().listed_active = false;
            a->state = 5;
            a->ready_to_report = true;
            a->final_cpu_time = 3000.5;
            a->final_elapsed_time = 3100.25;
        }
        if (next == 5) {
            world_.remove_result("wu_a_0");
            world_.remove_result("wu_e_0");
        }
        world_.write_files(state_file_);
        serve_world(server, world_);
        server.set_reply("get_cc_status", not_suspended);
    }
}

void TaskWorld::start_process(bool headers) {
    const Clock seam = clock_seam;
    // The reset also puts back the clock, so the virtual one is saved before it and installed
    // again after.
    reset_process_state();
    clock_seam = seam;
    run_options.test_mode = true;
    run_options.data_dir = world_.data_dir();
    run_options.cycle_count = cycle_count;
    run_options.cycle_length = cycle_length;
    display_root = file("no_sys");
    client_link.rpc_port = server.port();
    task_files.output_path = file("out");
    // The checkpoint is the task's logical file in its slot, the working directory.
    task_files.checkpoint_path = slot_file("checkpoint");
    task_files.cache_path = file("cache");
    task_files.task = task_name_for("", task_files.output_path);
    // The old ScopedCwd must go before the new one is made: if it were assigned over, its
    // destructor would run last and leave the slot directory again.
    cwd_.reset();
    cwd_ = std::make_unique<ScopedCwd>(world_.own_slot_dir());

    int open_errno = 0;
    // On failure ASSERT_EQ returns from this function only, so the caller goes on with a process
    // that is not fully started.
    ASSERT_EQ(restore_task(open_errno), 0);
    progress.run_start = clock_now();
    // A restored time is kept; a zero becomes two hours before the start.
    if (collection.Last_new_wu == 0) collection.Last_new_wu = start_time - 7200;
    if (headers) write_header_records();
}

void TaskWorld::restart_process(bool headers) {
    start_process(headers);
    // Needs the counter that start_process restored. With a counter of 2 and a cycle_start of T,
    // cycle 3 is staged and the clock set to T + 60; with a counter of 0 the clock stays as it is.
    stage_world(progress.cycle_counter + 1);
    if (progress.cycle_counter > 0) clock.set_seconds(progress.cycle_start + cycle_length);
}

int TaskWorld::run_to_end() {
    testing::internal::CaptureStderr();
    const int status = run_cycles_until_end();
    stderr_text += testing::internal::GetCapturedStderr();
    return status;
}

std::string TaskWorld::slot_file(const std::string& name) const {
    return world_.own_slot_dir() + "/" + name;
}

std::string TaskWorld::journal_text() const { return mask_msg_prefix(read_file(file("out"))); }

std::vector<std::string> TaskWorld::journal_lines() const {
    return masked_lines_of(journal_text());
}

std::vector<std::string> masked_lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(";active_project;") != std::string::npos) {
            // The masked field is the second from the end: x;active_project;a;3400;7 becomes
            // x;active_project;a;<MHz>;7. The tag itself holds two semicolons, so both searches
            // find one.
            const size_t last = line.rfind(';');
            const size_t before = line.rfind(';', last - 1);
            line.replace(before + 1, last - before - 1, "<MHz>");
        }
        lines.push_back(line);
    }
    return lines;
}
