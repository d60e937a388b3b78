// Throughput of `sondrel-journal check` and `import` (SQLite) on a generated 100 MB journal
// set, against the floor of reading the same bytes. Run on demand:
//     build-bench/bench/sondrel_journal_bench [megabytes] [directory]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/check.h"
#include "journal/import.h"

namespace {

// One own task of a busy host: 180 cycles, eight tasks at a time, each task closed with
// a few hundred readings, as a long task's records look.
std::string own_task(int host, int index) {
    const std::string d =
        "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz;Example@Home;sim|Simulation;"
        "x86_64-pc-linux-gnu;mt";
    const long long base = 1'700'000'000LL + index * 10'800LL;
    std::string out =
        "12:00:00 (4242): method 3;3192\nLongueur_wu;10800\nCredit_cycle;7.000000;180\n";
    int next_task = 0;
    for (int cycle = 1; cycle <= 180; ++cycle) {
        const std::string t = std::to_string(base + cycle * 60);
        out += "12:00:00 (4242): cycle" + std::to_string(cycle) + "\n";
        if (cycle == 1) {
            out += "hostid;" + std::to_string(host) +
                   "\np_model;Intel(R) Core(TM) i7-8700 CPU @ "
                   "3.20GHz;12;12\nGPU;NVIDIA;0;GeForce GTX 1080;-1;20;1733\n";
        }
        if (cycle % 6 == 0) {
            const std::string name = "sim_" + std::to_string(host) + "_" + std::to_string(index) +
                                     "_" + std::to_string(next_task++);
            out += t + ";delai;Example@Home;sim|Simulation;;" + std::to_string(base - 100) + ";" +
                   std::to_string(base + 864000) + "\n";
            out += t + ";resources;" + name + "_0;" + d + ";1 CPUs\n";
            std::string sets, cpus, slots;
            for (int r = 0; r < 400; ++r) {
                sets += ';';
                sets += std::to_string(180'000'000 + r * 1000);
                cpus += ';';
                cpus += std::to_string(r * 27);
                cpus += '|';
                cpus += std::to_string(r * 27 - r % 7);
                slots += ';';
                slots += std::to_string(20480 + r * 3);
                slots += ".5";
            }
            out += t + ";upload;" + d + ";1048576.000000;10800.250000\n";
            out += t + ";download;Example@Home;sim|Simulation;4194304.000000;mt;10800.250000\n";
            out += t + ";conso|" + name + ";" + d + sets + "\n";
            out += t + ";check|" + name + ";" + d + cpus + "\n";
            out += t + ";occupation;" + d + slots + "\n";
            out += t + ";duree|" + name + ";" + d + ";10800.250000;11000.500000;\n";
            out += t + ";run;" + name + "_0;" + d + ";180;1 CPUs;\n";
        }
    }
    const std::string t = std::to_string(base + 180 * 60);
    out += t + ";New_wu;Example@Home;sim|Simulation;30\n";
    out += t + ";Dl_app;Example@Home;sim|Simulation;52428800.000000;\n";
    out += "Activetask\t" + d + ";1 CPUs\n";
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This process's CPU time: on a shared machine it says more than the wall clock.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const double wanted_mb = argc > 1 ? std::atof(argv[1]) : 100;
    const std::string dir = argc > 2 ? argv[2] : "journal-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    uint64_t total = 0;
    for (int i = 0; total < wanted_mb * 1e6; ++i) {
        const std::string text = own_task(1000 + i % 50, i);
        files.push_back(dir + "/journal_" + std::to_string(i) + ".out");
        FILE* f = std::fopen(files.back().c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        total += text.size();
    }
    const double mb = total / 1e6;
    std::printf("journal set: %zu files, %.1f MB in %s\n", files.size(), mb, dir.c_str());

    // The floor: reading the bytes (from the page cache, as the runs below do).
    std::vector<char> buffer(1 << 20);
    double floor_s = 0, floor_cpu = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        for (const std::string& file : files) {
            int fd = ::open(file.c_str(), O_RDONLY);
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            ::close(fd);
        }
        floor_s = seconds_since(start);
        floor_cpu = cpu_seconds() - cpu;
    }
    std::printf("%-16s %9s %9s\n", "", "MB/s wall", "MB/s CPU");
    std::printf("%-16s %9.1f %9.1f\n", "read floor", mb / floor_s, mb / floor_cpu);

    auto start = std::chrono::steady_clock::now();
    double cpu = cpu_seconds();
    for (const std::string& file : files) {
        if (journals::check_file(file).status != 0) {
            std::fprintf(stderr, "%s: not valid\n", file.c_str());
            return 1;
        }
    }
    const double check_s = seconds_since(start), check_cpu = cpu_seconds() - cpu;
    std::printf("%-16s %9.1f %9.1f\n", "check", mb / check_s, mb / check_cpu);

    if (std::getenv("SONDREL_BENCH_CHECK_ONLY")) return 0;
    const std::string db_path = dir + "/journals.db";
    std::unique_ptr<journals::Database> db = journals::open_database(db_path);
    journals::create_schema(*db);
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    long long readings = 0;
    for (const std::string& file : files) {
        journals::ImportResult result = journals::import_journal(*db, file);
        if (result.outcome != journals::ImportOutcome::imported) return 1;
        readings += result.readings;
    }
    const double import_s = seconds_since(start), import_cpu = cpu_seconds() - cpu;
    std::printf("%-16s %9.1f %9.1f   (%lld readings rows)\n", "import (SQLite)", mb / import_s,
                mb / import_cpu, readings);
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    for (const std::string& file : files) journals::import_journal(*db, file);
    const double again_s = seconds_since(start), again_cpu = cpu_seconds() - cpu;
    std::printf("%-16s %9.1f %9.1f   (nothing added)\n", "import again", mb / again_s,
                mb / again_cpu);
    if (!std::getenv("SONDREL_BENCH_KEEP")) std::filesystem::remove_all(dir);
    return 0;
}
