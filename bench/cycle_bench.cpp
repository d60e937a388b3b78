// What one cycle's accounting costs against a client with many tasks: the active task survey,
// the finished-task pass and one output-file pass, over GUI RPC and client_state.xml.
#include <benchmark/benchmark.h>

#include <string>

#include "accounting/completion.h"
#include "accounting/survey.h"
#include "client/link.h"
#include "client/state_document.h"
#include "frame/options.h"
#include "frame/state.h"
#include "host/host.h"
#include "support/fixture_world.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

// `tasks` results of one application, a tenth of them executing, each with an input file.
void build_world(FixtureWorld& world, int tasks) {
    const std::string url = "https://bench.example/project/";
    world.add_project(url, "Bench");
    world.add_app(url, "bench_app", "Bench application");
    world.add_app_version(url, "bench_app", 100, "x86_64-pc-linux-gnu", "",
                          {{"bench_app_1.00", 1 << 20}});
    for (int i = 0; i < tasks; ++i) {
        const std::string wu = "wu_" + std::to_string(i);
        world.add_workunit(url, wu, "bench_app", {{wu + "_in", 4096}});
        WorldResult& result = world.add_result(url, wu + "_0", wu, 100);
        if (i % 10 == 0) {
            result.executing(i / 10 + 1, "1 CPUs");
            result.output_file_sizes = {1000, 500};
        } else {
            result.queued();
        }
    }
    world.write_files();
}

void run_cycle_accounting() {
    client_state.reset();
    if (survey_active_results()) close_finished_results();
    track_output_files();
}

// The world served by a fake client, with the program in its own slot.
struct ServedWorld {
    TempDir temp;
    FixtureWorld world{temp.file("boinc")};
    FakeRpcServer server;

    explicit ServedWorld(int tasks) {
        reset_process_state("/dev/null");
        build_world(world, tasks);
        serve_world(server, world);
        run_options.data_dir = world.data_dir();
        client_link.rpc_port = server.port();
        host.model = "cpu";
    }
};

// Every task known from earlier cycles: the usual cycle.
void BM_cycle_known_tasks(benchmark::State& s) {
    ServedWorld served(static_cast<int>(s.range(0)));
    ScopedCwd cwd(served.world.own_slot_dir());
    run_cycle_accounting();
    for (auto _ : s) run_cycle_accounting();
}
BENCHMARK(BM_cycle_known_tasks)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// Every task new: the first cycle on a host, which reads client_state.xml and measures files.
void BM_cycle_new_tasks(benchmark::State& s) {
    ServedWorld served(static_cast<int>(s.range(0)));
    ScopedCwd cwd(served.world.own_slot_dir());
    for (auto _ : s) {
        collection = CollectionState{};
        resources_map.clear();
        run_cycle_accounting();
    }
}
BENCHMARK(BM_cycle_new_tasks)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
