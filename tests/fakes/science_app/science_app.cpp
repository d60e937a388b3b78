// The short demo tasks' application. Its input file ("in") holds three numbers: the seconds
// the task works, the share of each second it computes (0 to 1, the rest it sleeps) and the
// MiB of memory it keeps in use. Each second it grows a state file in its slot by 64 KiB,
// tells the client its progress and, every other second, that it checkpointed, so the client
// reports CPU time, checkpoint CPU time, working set and slot disk use as for a real science
// task. At the end it writes its result ("out") and finishes through the BOINC API.
#include <boinc_api.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string resolved(const char* logical_name) {
    char physical[1024];
    if (boinc_resolve_filename(logical_name, physical, sizeof physical) != 0) return logical_name;
    return physical;
}

// Work the compiler cannot drop: a running sum over the memory kept in use.
unsigned long long compute_until(std::chrono::steady_clock::time_point end,
                                 std::vector<unsigned char>& memory) {
    unsigned long long sum = 0;
    size_t at = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 4096; ++i) {
            memory[at] = static_cast<unsigned char>(memory[at] + sum);
            sum = sum * 6364136223846793005ULL + memory[at] + 1442695040888963407ULL;
            at = (at + 4093) % memory.size();
        }
    }
    return sum;
}

}  // namespace

int main() {
    if (const int status = boinc_init()) {
        std::fprintf(stderr, "boinc_init returned %d\n", status);
        return status;
    }
    double seconds = 10, share = 0.5, mib = 16;
    std::ifstream(resolved("in")) >> seconds >> share >> mib;
    if (!(seconds > 0)) seconds = 10;
    if (!(share >= 0 && share <= 1)) share = 0.5;
    if (!(mib >= 1 && mib <= 256)) mib = 16;

    // Every page touched, so that it counts in the working set.
    std::vector<unsigned char> memory(static_cast<size_t>(mib * 1024 * 1024), 1);
    const std::vector<char> block(64 * 1024, 'x');
    unsigned long long sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int second = 0; second < static_cast<int>(seconds); ++second) {
        const auto tick = start + std::chrono::seconds(second);
        sum += compute_until(tick + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(share)),
                             memory);
        std::ofstream("state", std::ios::app).write(block.data(), block.size());
        boinc_fraction_done((second + 1) / seconds);
        if (second % 2 == 1) boinc_checkpoint_completed();
        std::this_thread::sleep_until(tick + std::chrono::seconds(1));
    }
    std::ofstream out(resolved("out"));
    out << "demo result after " << seconds << " s, " << share << " CPU share, " << mib
        << " MiB: " << sum << "\n";
    // Results of a few KiB, as a small science task uploads.
    for (int line = 0; line < 256; ++line) out << std::string(63, 'a' + line % 26) << "\n";
    out.close();
    boinc_finish(0);
}
