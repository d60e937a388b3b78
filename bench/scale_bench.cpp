// What a cycle costs against clients of 100 to 20,000 tasks, each figure beside its floor.
//
//     sondrel_scale_bench [--tasks 100,1000,5000,20000] [--executing-every 1] [--repeat 3]
//                         [--rounds 2] [--dir /tmp]
//
// For each size the parent writes a synthetic client data directory, serves the matching GUI
// RPC replies on a loopback port and runs two fresh child processes against them: the floor
// (one pugixml load of client_state.xml plus one library parse of the get_results reply, the
// least any cycle must do) and the program's own phases. Times are the child's own CPU time
// (user + system, getrusage), the least of several repeats; peak RSS is the child's VmHWM.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "accounting/completion.h"
#include "accounting/correction.h"
#include "accounting/new_work_units.h"
#include "accounting/survey.h"
#include "client/link.h"
#include "client/state_document.h"
#include "fakes/fake_rpc_server.h"
#include "frame/clock.h"
#include "frame/driver.h"
#include "frame/journal.h"
#include "frame/options.h"
#include "frame/state.h"
#include "host/host.h"
#include "support/process_state.h"
#include "synthetic_world.h"

namespace {

using Figures = std::map<std::string, double>;

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The least CPU time of `repeat` runs of `body`, in milliseconds.
double least_cpu_ms(
    int repeat, const std::function<void()>& body, const std::function<void()>& before = [] {}) {
    double least = 1e300;
    for (int i = 0; i < repeat; ++i) {
        before();
        double start = cpu_ms();
        body();
        least = std::min(least, cpu_ms() - start);
    }
    return least;
}

// The peak resident set of this process, in MiB (VmHWM counts from the last exec only).
double peak_rss_mib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    double kib = 0;
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
    }
    if (status) std::fclose(status);
    return kib / 1024.0;
}

// Lowers the peak back to the present resident set; false where the kernel does not allow it.
bool reset_peak_rss() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

void emit(const char* key, double value) { std::printf("%s %.6f\n", key, value); }

// The floor: what any program must do each cycle to know the client's state and tasks.
int run_floor(const std::string& data_dir, int port, int repeat) {
    client_link.rpc_port = port;
    const std::string path = data_dir + "/client_state.xml";
    pugi::xml_document document;
    double least = least_cpu_ms(repeat, [&] {
        if (!document.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto)) {
            std::exit(3);
        }
        if (client_link.get_active_results() != 0) std::exit(4);
    });
    emit("floor_cycle_ms", least);
    emit("floor_load_ms", least_cpu_ms(repeat, [&] {
             document.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto);
         }));
    emit("floor_rpc_ms", least_cpu_ms(repeat, [] { client_link.get_active_results(); }));
    // The most a program must hold at once: the document beside the all-results list.
    client_link.active_results.clear();
    if (client_link.get_all_results() != 0) std::exit(4);
    emit("floor_rss_mib", peak_rss_mib());
    return 0;
}

void start_fresh_collection(double last_new_wu) {
    collection = CollectionState{};
    collection.Last_new_wu = static_cast<int64_t>(last_new_wu);
    resources_map.clear();
    output_size_map.clear();
    active_task_list.clear();
    cpu_load = 0.0;
}

// The phases of one cycle that depend on the client's tasks, in the driver's order; the wait,
// the host phase of a process run's first cycle and the once-a-second watch are left out.
void run_cycle() {
    now += 60;
    progress.cycle_start = now;
    client_state.reset();
    ++progress.cycle_counter;
    journal.printf("%s cycle%d\n", "bench", progress.cycle_counter);
    journal.flush();
    compute_correction_factor();
    if (survey_active_results()) close_finished_results();
    journal.flush();
    write_checkpoint();
}

// The end of the program's task, in the driver's order.
void run_end_of_task() {
    now += 60;
    count_new_work_units();
    write_dl_app_records();
    write_end_run_records();
    journal.flush();
    write_active_task_lines();
    prune_file_table();
    collection.Run.clear();
    write_checkpoint();
    journal.flush();
}

// The output files that one output-file pass probes, as the pass names them.
std::vector<std::string> probed_paths() {
    std::vector<std::string> paths;
    for (const auto& [task_name, description] : collection.Result) {
        auto dir = collection.Dir.find(task_name);
        if (dir == collection.Dir.end()) continue;
        auto count = collection.Nb_file_result.find(task_name);
        int known = count == collection.Nb_file_result.end() ? 0 : count->second;
        for (int i = 0; i <= known; ++i) {
            paths.push_back(dir->second + "/" + task_name + "_" + std::to_string(i));
        }
    }
    return paths;
}

int run_program(const std::string& data_dir, const std::string& own_slot, int port, int repeat,
                double last_new_wu) {
    if (::chdir(own_slot.c_str()) != 0) return 5;
    reset_process_state(own_slot + "/out");
    run_options.data_dir = data_dir;
    client_link.rpc_port = port;
    host.model = "Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz";
    host.client_ncpus = 16;
    task_files.cache_path = own_slot + "/cache";
    now = static_cast<int64_t>(last_new_wu) + 100000;

    emit("first_cycle_ms",
         least_cpu_ms(repeat, run_cycle, [&] { start_fresh_collection(last_new_wu); }));
    // The floor's own work, on the program's own objects, taking turns with the cycles so that
    // both meet the machine's load alike.
    double least_floor = 1e300;
    double least_cycle = 1e300;
    for (int i = 0; i < repeat + 2; ++i) {
        least_floor = std::min(least_floor, least_cpu_ms(1, [] {
                                   client_state.reset();
                                   client_state.ensure_loaded(StateFallback::get_state);
                                   client_link.get_active_results();
                               }));
        least_cycle = std::min(least_cycle, least_cpu_ms(1, run_cycle));
    }
    emit("known_cycle_ms", least_cycle);
    emit("beside_floor_ms", least_floor);
    // Where a known-task cycle goes: the survey with and without readings due, the
    // finished-task pass and the checkpoint.
    emit("survey_ms", least_cpu_ms(repeat + 2, [] {
             now += 60;
             client_state.reset();
             survey_active_results();
         }));
    emit("survey_no_readings_ms", least_cpu_ms(repeat + 2, [] {
             client_state.reset();
             survey_active_results();
         }));
    emit("finished_pass_ms", least_cpu_ms(repeat + 2, close_finished_results));
    emit("checkpoint_ms", least_cpu_ms(repeat + 2, [] { write_checkpoint(); }));

    // Two passes bring every task's known output-file count to its number of files.
    track_output_files();
    track_output_files();
    emit("pass_ms", least_cpu_ms(repeat + 2, track_output_files));
    const std::vector<std::string> paths = probed_paths();
    emit("pass_floor_ms", least_cpu_ms(repeat + 2, [&] {
             struct stat info;
             for (const std::string& path : paths) ::stat(path.c_str(), &info);
         }));
    emit("cycles_rss_mib", peak_rss_mib());

    // The end of the task, its peak apart from the cycles' where the kernel allows.
    const std::string cycle_cache = own_slot + "/cache.cycle";
    std::filesystem::copy_file(task_files.cache_path, cycle_cache,
                               std::filesystem::copy_options::overwrite_existing);
    const bool peak_reset = reset_peak_rss();
    double start = cpu_ms();
    run_end_of_task();
    emit("end_of_task_ms", cpu_ms() - start);
    emit("end_rss_mib", peak_rss_mib());
    emit("peak_reset", peak_reset ? 1 : 0);

    // The cache of the last cycle, loaded and written again, against raw I/O of its bytes.
    emit("cache_load_ms", least_cpu_ms(repeat + 2, [&] {
             collection = CollectionState{};
             FILE* file = std::fopen(cycle_cache.c_str(), "rb");
             load_cache(file);
             std::fclose(file);
         }));
    const std::string text = cache_text(collection);
    std::string bytes(text.size(), '\0');
    emit("raw_load_ms", least_cpu_ms(repeat + 2, [&] {
             FILE* file = std::fopen(cycle_cache.c_str(), "rb");
             if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::exit(7);
             std::fclose(file);
         }));
    if (bytes != text) return 6;  // a cache that does not load back to its own bytes
    emit("cache_bytes", static_cast<double>(text.size()));
    emit("cache_write_ms", least_cpu_ms(repeat + 2, [] { write_cache(); }));
    const std::string raw_path = own_slot + "/raw";
    emit("raw_write_ms", least_cpu_ms(repeat + 2, [&] {
             FILE* file = std::fopen((raw_path + ".new").c_str(), "wb");
             std::fwrite(text.data(), 1, text.size(), file);
             std::fclose(file);
             std::rename((raw_path + ".new").c_str(), raw_path.c_str());
         }));
    return 0;
}

// Runs this program again in a fresh process and reads the figures it prints.
Figures run_child(const char* self, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        std::vector<char*> argv{const_cast<char*>(self)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(self, argv.data());
        _exit(127);
    }
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Figures figures;
    std::istringstream lines(output);
    std::string key;
    double value;
    while (lines >> key >> value) figures[key] = value;
    figures["exit_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return figures;
}

// Over rounds: the least of each time and of the floor's peak, the most of the program's peaks,
// any failure.
void keep_best(Figures& kept, const Figures& round) {
    for (const auto& [key, value] : round) {
        auto found = kept.find(key);
        if (found == kept.end()) {
            kept[key] = value;
        } else if ((key.find("rss") != std::string::npos && key.rfind("floor", 0) != 0) ||
                   key == "exit_status") {
            found->second = std::max(found->second, value);
        } else {
            found->second = std::min(found->second, value);
        }
    }
}

std::vector<int> parse_sizes(const char* text) {
    std::vector<int> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) sizes.push_back(std::atoi(item.c_str()));
    return sizes;
}

struct Row {
    int tasks;
    double state_mb;
    Figures floor;
    Figures program;
};

// The floor of a cycle: the least of the fresh process's time and of the same work timed
// beside the program's cycles; load on the machine only raises a time.
double cycle_floor_ms(const Figures& f, const Figures& p) {
    return std::min(f.at("floor_cycle_ms"), p.at("beside_floor_ms"));
}

void print_row(const Row& row) {
    const Figures& f = row.floor;
    const Figures& p = row.program;
    const double floor_ms = cycle_floor_ms(f, p);
    std::printf("\n%d tasks, client_state.xml %.2f MB\n", row.tasks, row.state_mb);
    auto line = [&](const char* what, double value, double floor, double limit) {
        std::printf("  %-22s %10.2f ms   floor %10.2f ms   ratio %6.2f", what, value, floor,
                    value / floor);
        if (limit > 0) std::printf("   limit %10.2f ms  %s", limit, value <= limit ? "ok" : "OVER");
        std::printf("\n");
    };
    std::printf(
        "  %-22s load %.2f + get_results %.2f ms; together %.2f, beside the cycles %.2f ms\n",
        "floor (least kept):", f.at("floor_load_ms"), f.at("floor_rpc_ms"), f.at("floor_cycle_ms"),
        p.at("beside_floor_ms"));
    line("known-task cycle", p.at("known_cycle_ms"), floor_ms, 1.5 * floor_ms + 2);
    std::printf(
        "  %-22s survey %.2f (readings %.2f), finished-task pass %.2f, checkpoint %.2f ms\n", "",
        p.at("survey_ms"), p.at("survey_ms") - p.at("survey_no_readings_ms"),
        p.at("finished_pass_ms"), p.at("checkpoint_ms"));
    line("first cycle", p.at("first_cycle_ms"), floor_ms, 3 * floor_ms + 2);
    line("output-file pass", p.at("pass_ms"), p.at("pass_floor_ms"), 0);
    line("cache write", p.at("cache_write_ms"), p.at("raw_write_ms"), 0);
    line("cache load", p.at("cache_load_ms"), p.at("raw_load_ms"), 0);
    std::printf("  %-22s %10.2f ms   (cache %.2f MB)\n", "end of task", p.at("end_of_task_ms"),
                p.at("cache_bytes") / 1e6);
    const double floor_rss = f.at("floor_rss_mib");
    const double peak = std::max(p.at("cycles_rss_mib"), p.at("end_rss_mib"));
    const double limit = 1.3 * floor_rss + 8;
    std::printf("  %-22s %10.1f MiB  floor %9.1f MiB  ratio %6.2f   limit %9.1f MiB  %s\n",
                "peak RSS", peak, floor_rss, peak / floor_rss, limit,
                peak <= limit ? "ok" : "OVER");
    std::printf("  %-22s cycles %.1f MiB, end of task %.1f MiB%s; %.1f x the state file\n", "",
                p.at("cycles_rss_mib"), p.at("end_rss_mib"),
                p.at("peak_reset") > 0 ? "" : " (peak not reset: includes the cycles)",
                peak * 1048576.0 / (row.state_mb * 1e6));
}

void print_slopes(const std::vector<Row>& rows) {
    if (rows.size() < 2) return;
    std::printf("\nSlope between sizes: CPU per 1,000 more tasks, and the exponent k of t ~ N^k\n");
    std::printf("  %-15s %20s %20s %20s %20s\n", "tasks", "floor", "known-task cycle",
                "first cycle", "output-file pass");
    for (size_t i = 1; i < rows.size(); ++i) {
        const Row& a = rows[i - 1];
        const Row& b = rows[i];
        std::printf("  %6d-%-8d", a.tasks, b.tasks);
        auto slope = [&](double ta, double tb) {
            double per_thousand = (tb - ta) / (b.tasks - a.tasks) * 1000.0;
            double exponent = std::log(tb / ta) / std::log(double(b.tasks) / a.tasks);
            std::printf(" %9.2f ms  k %5.2f", per_thousand, exponent);
        };
        slope(cycle_floor_ms(a.floor, a.program), cycle_floor_ms(b.floor, b.program));
        slope(a.program.at("known_cycle_ms"), b.program.at("known_cycle_ms"));
        slope(a.program.at("first_cycle_ms"), b.program.at("first_cycle_ms"));
        slope(a.program.at("pass_ms"), b.program.at("pass_ms"));
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "--child-floor") == 0) {
        return run_floor(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc >= 7 && std::strcmp(argv[1], "--child-program") == 0) {
        return run_program(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                           std::atof(argv[6]));
    }

    std::vector<int> sizes{100, 1000, 5000, 20000};
    int executing_every = 1;
    int repeat = 3;
    int rounds = 2;
    std::string root = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tasks") == 0) sizes = parse_sizes(argv[i + 1]);
        if (std::strcmp(argv[i], "--executing-every") == 0)
            executing_every = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) root = argv[i + 1];
    }
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';

    std::printf(
        "Sondrel at scale: one task in %d executing; least CPU time of %d repeats in each "
        "of %d rounds\n",
        executing_every, repeat, rounds);
    std::vector<Row> rows;
    for (int tasks : sizes) {
        std::string dir = root + "/sondrel-scale-XXXXXX";
        if (!::mkdtemp(dir.data())) return 1;
        SyntheticWorld world = generate_world(dir, tasks, executing_every);
        FakeRpcServer server;
        server.set_reply("get_results_active", world.active_results_reply);
        server.set_reply("get_results_all", world.all_results_reply);
        const std::string port = std::to_string(server.port());
        // Small worlds are cheap: more repeats there steady the least times.
        const std::string repeats = std::to_string(repeat * std::clamp(1000 / tasks, 1, 10));

        Row row{tasks, world.state_file_bytes / 1e6, {}, {}};
        char last_new_wu[64];
        std::snprintf(last_new_wu, sizeof last_new_wu, "%.0f", world.last_new_wu);
        // Floor and program take turns, so that both meet the machine's load alike.
        for (int round = 0; round < rounds; ++round) {
            keep_best(row.floor,
                      run_child(self, {"--child-floor", world.data_dir, port, repeats, "-"}));
            keep_best(row.program,
                      run_child(self, {"--child-program", world.data_dir, world.own_slot_dir, port,
                                       repeats, last_new_wu}));
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        if (row.floor["exit_status"] != 0 || row.program["exit_status"] != 0) {
            std::printf("%d tasks: a child failed (floor %g, program %g)\n", tasks,
                        row.floor["exit_status"], row.program["exit_status"]);
            return 1;
        }
        print_row(row);
        std::fflush(stdout);
        rows.push_back(row);
    }
    print_slopes(rows);
    return 0;
}
