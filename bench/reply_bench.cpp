// What a GUI RPC reply costs the link to read, by shape and size: replies built to make the
// search for their element costly beside an ordinary result list of the same size. The figure
// is the CPU time of the thread that runs the link (the fake server's sending is left out);
// per MiB it must stay flat as the size grows.
//
//     build-bench/bench/sondrel_reply_bench [largest size in MiB, 64 by default]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "client/link.h"
#include "fakes/fake_rpc_server.h"
#include "support/process_state.h"

namespace {

double thread_cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string repeated(const std::string& text, size_t bytes) {
    std::string out;
    out.reserve(bytes + text.size());
    while (out.size() < bytes) out += text;
    return out;
}

struct Shape {
    const char* name;
    std::function<std::string(size_t bytes)> body;
};

const Shape shapes[] = {
    {"<a> then </b>, halves",
     [](size_t bytes) { return repeated("<a>", bytes * 3 / 7) + repeated("</b>", bytes * 4 / 7); }},
    {"999 <a> then </b>",
     [](size_t bytes) { return repeated("<a>", 999 * 3) + repeated("</b>", bytes); }},
    {"result list",
     [](size_t bytes) {
         const std::string result = rpc_result_xml(
             "<name>wu_0123456789_0</name>\n<wu_name>wu_0123456789</wu_name>\n"
             "<project_url>http://alpha.example/</project_url>\n<state>2</state>\n"
             "<active_task>\n<active_task_state>1</active_task_state>\n<slot>3</slot>\n"
             "<current_cpu_time>1234.5</current_cpu_time>\n</active_task>\n");
         return "<results>\n" + repeated(result, bytes) + "</results>\n";
     }},
};

}  // namespace

int main(int argc, char** argv) {
    const size_t largest_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    reset_process_state();
    FakeRpcServer server;
    client_link.rpc_port = server.port();
    std::printf("%-24s %10s %12s %12s %8s\n", "shape", "size", "CPU s", "CPU s/MiB", "result");
    for (const Shape& shape : shapes) {
        for (size_t kib = 112; kib <= largest_mib * 1024; kib *= 4) {
            server.set_reply("get_results_active", shape.body(kib * 1024));
            const double start = thread_cpu_seconds();
            const int result = client_link.get_active_results();
            const double spent = thread_cpu_seconds() - start;
            client_link.last_failure_time = 0;
            std::printf("%-24s %7zu KiB %12.4f %12.4f %8d\n", shape.name, kib, spent,
                        spent / (static_cast<double>(kib) / 1024), result);
        }
    }
    return 0;
}
