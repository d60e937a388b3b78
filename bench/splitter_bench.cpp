// What `check` (and so `import`, which reads through it) pays for one journal line whose free
// texts can take their ";" in many ways, beside an honest line of the same size: the cost of a
// line must follow its length, not its shape.
//
//   build-bench/bench/sondrel_splitter_bench [--benchmark_filter=...]
//
// Each figure checks a journal of the header, one cycle record and four lines of the shape,
// each about 96 KB (the task's longest line is 99,998 bytes).
#include <benchmark/benchmark.h>

#include <string>

#include "record/check.h"
#include "record/records.h"

namespace {

constexpr size_t line_bytes = 96 * 1024;
constexpr int line_count = 4;

const std::string journal_head =
    "12:00:00 (42): method 3;2400\nLongueur_wu;120\nCredit_cycle;7.000000;2\n"
    "12:00:01 (42): cycle1\n";
const std::string task_description = "Fixture CPU;Alpha;astro|Astro Search;x86_64-pc-linux-gnu;";

// `lead`, then `unit` repeated up to the line's size, then `tail`.
std::string line_of(const std::string& lead, const std::string& unit, const std::string& tail) {
    std::string line = lead;
    while (line.size() + unit.size() + tail.size() < line_bytes) line += unit;
    return line + tail + "\n";
}

void run(benchmark::State& state, const std::string& line, const std::string& head = journal_head) {
    std::string journal = head;
    for (int i = 0; i < line_count; ++i) journal += line;
    for (auto _ : state) {
        journals::CheckResult result = journals::check_text(journal);
        benchmark::DoNotOptimize(result.status);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(journal.size()));
}

// The floor: a conso record as the task writes it, its readings making up the size.
void BM_HonestConso(benchmark::State& state) {
    run(state, line_of("1000;conso|wu_a;" + task_description + ";", "1048575;", "1"));
}

// One "|" early, numbers, and a last element that is not one: no split fits, and every try
// used to re-read the rest of the line.
void BM_ConsoBarEarlyBadLast(benchmark::State& state) {
    run(state, line_of("1000;conso|wu_a;Fixture CPU;Alpha;a|b;", "1;", "x"));
}

// Every part could be an application pair, and the list ends wrong.
void BM_ConsoBarsEverywhere(benchmark::State& state) {
    run(state, line_of("1000;conso|wu_a;", "a|b;", "x"));
}

// CPU pairs hold "|" themselves: each could also be the application pair.
void BM_CheckPairsBadLast(benchmark::State& state) {
    run(state, line_of("1000;check|wu_a;Fixture CPU;Alpha;", "59|50;", "x"));
}

// Slot sizes after a description whose free texts may take any of the parts.
void BM_OccupationManyParts(benchmark::State& state) {
    run(state, line_of("1000;occupation;Fixture CPU;Alpha;a|b;", "1;", "y"));
}

// A resources text of many ";": the description's model and pair and the text itself compete.
void BM_ResourcesManyParts(benchmark::State& state) {
    run(state, line_of("1000;resources;wu_a;Fixture CPU;Alpha;a|b;x86_64;;", "a|b;", "0.5 CPUs"));
}

// A run record whose run count could sit at any of the parts.
void BM_RunManyNumbers(benchmark::State& state) {
    run(state, line_of("1000;run;wu_a;M;Alpha;a|b;x86_64;;", "1;", ";"));
}

// The journal gave its model and as many application pairs as are kept, each the one before
// it and one ";c" more; every pair then fits the line, and the rest is split after each.
void BM_ConsoKnownPairsNested(benchmark::State& state) {
    std::string head = journal_head + "hostid;1\np_model;M;1;1\n";
    std::string pair = "a|b";
    for (size_t i = 0; i < journals::KnownTexts::max_pairs; ++i, pair += ";c")
        head += "1000;delai;Alpha;" + pair + ";;1;2\n1000;resources;wu_" + std::to_string(i) +
                ";M;Alpha;" + pair + ";x86;;1 CPUs\n";
    std::string lead = "1000;conso|wu_a;M;Alpha;a|b";
    for (size_t i = 0; i < journals::KnownTexts::max_pairs + 2; ++i) lead += ";c";
    run(state, line_of(lead + ";", "1;", "1"), head);
}

// A GPU detection message whose text repeats the format's words.
void BM_MessageRepeats(benchmark::State& state) {
    run(state, line_of("Device ", "x already detected as NVIDIA ", "y"));
}

}  // namespace

BENCHMARK(BM_HonestConso)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoBarEarlyBadLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoBarsEverywhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPairsBadLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OccupationManyParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourcesManyParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunManyNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoKnownPairsNested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageRepeats)->Unit(benchmark::kMillisecond);
