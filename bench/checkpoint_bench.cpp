// What one cycle's checkpoint costs, and how much of it is the flush to disk that makes the
// cache and the checkpoint survive a power cut. Run it in a directory on the disk to measure
// (the current directory is used): tmpfs makes the flushes free.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "frame/state.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point flush_began;
Clock::duration flush_time{};

// Times the flushes to disk ("sync", "sync directory") of every checkpoint.
size_t timing_hook(const char* operation, const std::string&, size_t size, bool done) {
    if (std::string(operation).rfind("sync", 0) != 0) return size;
    if (!done)
        flush_began = Clock::now();
    else
        flush_time += Clock::now() - flush_began;
    return size;
}

void fill_collection(int tasks) {
    collection = CollectionState{};
    for (int i = 0; i < tasks; ++i) {
        std::string name = "wu_" + std::to_string(i) + "_0";
        std::string description = "Intel(R) Core(TM) i7;Project;app|App;x86_64-pc-linux-gnu;mt";
        collection.Result[name] = description;
        collection.Delai[name] = "1700000000;1700600000";
        collection.Dir[name] = "/var/lib/boinc/projects/example.org_project";
        collection.Occupation[name] = description + std::string(200, ';');
        collection.Run[name + ";" + description] = 12.5;
        collection.File["/var/lib/boinc/projects/example.org_project/in_" + std::to_string(i)] =
            1e6;
    }
}

void BM_write_checkpoint(benchmark::State& s) {
    const std::string dir = (std::filesystem::current_path() / "checkpoint_bench").string();
    std::filesystem::create_directories(dir);
    task_files.cache_path = dir + "/cache";
    task_files.task = dir + "/out";
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    fill_collection(static_cast<int>(s.range(0)));
    flush_time = {};
    platform::file_operation_hook = timing_hook;
    for (auto _ : s) {
        progress.cycle_counter += 1;
        benchmark::DoNotOptimize(write_checkpoint());
    }
    platform::file_operation_hook = nullptr;
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
    s.counters["flush_ms"] =
        benchmark::Counter(std::chrono::duration<double, std::milli>(flush_time).count() /
                           static_cast<double>(s.iterations()));
}
BENCHMARK(BM_write_checkpoint)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
