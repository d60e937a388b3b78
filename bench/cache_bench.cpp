// How long the per-cycle cache write and the start-up cache load take on a large collection.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "frame/state.h"

namespace {

// Each map gets one entry per task under the same task name, so the state grows in step with
// `tasks`. Run is the exception in its key: name and description joined by ";". File is keyed by
// path.
CollectionState large_collection(int tasks) {
    CollectionState state;
    for (int i = 0; i < tasks; ++i) {
        std::string name = "wu_" + std::to_string(i) + "_0";
        std::string description = "Intel(R) Core(TM) i7;Project;app|App;x86_64-pc-linux-gnu;mt";
        state.Result[name] = description;
        state.Delai[name] = "1700000000;1700600000";
        state.Dir[name] = "/var/lib/boinc/projects/example.org_project";
        state.Occupation[name] = description + std::string(200, ';');
        state.Conso[name] = description + ";123456789;123456789;123456789";
        state.Check[name] = description + ";100|90;200|180;300|270";
        state.Run[name + ";" + description] = 12.5;
        state.Ecart_releve[name] = 39.6;
        state.Prochain_releve[name] = 1700000000.0;
        state.Nb_file_result[name] = 2;
        state.File["/var/lib/boinc/projects/example.org_project/in_" + std::to_string(i)] = 1e6;
    }
    state.Last_new_wu = 1700000000;
    return state;
}

void BM_cache_text(benchmark::State& s) {
    CollectionState state = large_collection(static_cast<int>(s.range(0)));
    // Declared outside the loop so that the counter can report the size of the last text built.
    size_t bytes = 0;
    for (auto _ : s) {
        std::string text = cache_text(state);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    s.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_cache_text)->Arg(100)->Arg(2000);

void BM_load_cache(benchmark::State& s) {
    // Built once before the loop, so the cost of writing the text stays out of the load's figure.
    std::string text = cache_text(large_collection(static_cast<int>(s.range(0))));
    for (auto _ : s) {
        // The stream reads straight from `text` in memory, which keeps the disk out of the
        // measurement.
        FILE* stream = fmemopen(text.data(), text.size(), "r");
        // Without this reset, later passes would load into maps the previous pass had filled.
        collection = CollectionState{};
        load_cache(stream);
        std::fclose(stream);
        benchmark::DoNotOptimize(collection.Result.size());
    }
}
BENCHMARK(BM_load_cache)->Arg(100)->Arg(2000);

}  // namespace
