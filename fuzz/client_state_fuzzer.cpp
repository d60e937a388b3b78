// client_state.xml and everything that reads it: the input is the file. The queries are asked
// for the names the file itself holds, then the passes of two cycles and the end of the task
// run against a client whose results are the file's own <result> elements; when the file
// cannot be loaded, the client's get_state reply carries the same text instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "accounting/completion.h"
#include "accounting/new_work_units.h"
#include "accounting/survey.h"
#include "client/state_document.h"
#include "frame/options.h"
#include "support/link_peer.h"
#include "support/process_state.h"

namespace {

// One mebibyte, 1,048,576 bytes; a larger input is turned away before any state is reset or file
// written.
constexpr size_t largest_input = 1 << 20;
// Made once per process and shared by every input, each of which overwrites client_state.xml in
// it.
std::string data_dir;

// The body has to bring its own final newline; the \003 after the closing tag is the end marker.
std::string reply(const std::string& body) {
    return "<boinc_gui_rpc_reply>\n" + body + "</boinc_gui_rpc_reply>\n\003";
}

// The file's <result> elements, as the client lists its results: each with the master URL of
// the project it follows in the file.
std::string results_of(const std::string& text) {
    std::string results = "<results>\n";
    // The search resumes one character after the last start, so a result opened inside an unclosed
    // one is listed as well, and both run to the same closing tag.
    for (size_t start = text.find("<result>"); start != std::string::npos;
         start = text.find("<result>", start + 1)) {
        const size_t end = text.find("</result>", start);
        if (end == std::string::npos) break;
        std::string url;
        // The nearest master_url opened before the result counts only if it is also closed before
        // it; otherwise the URL stays empty. A missing closing tag gives npos, which is never
        // below start.
        const size_t url_start = text.rfind("<master_url>", start);
        const size_t url_end = text.find("</master_url>", url_start);
        if (url_start != std::string::npos && url_end < start)
            url = text.substr(url_start + 12, url_end - url_start - 12);
        results.append("<result>\n<project_url>").append(url).append("</project_url>\n");
        // Copies from behind the opening tag through the closing one: with start 100 and end 150
        // that is 51 characters, 108 to 158.
        results.append(text, start + 8, end + 9 - start - 8).append("\n");
    }
    return results + "</results>\n";
}

// Needs a loaded document. The answers are dropped, since only the look-ups themselves are being
// exercised.
void ask_every_query() {
    const pugi::xml_document& document = client_state.document();
    for (const pugi::xpath_node& node : document.select_nodes("//project/master_url")) {
        const std::string url = node.node().text().as_string();
        client_state.project_name(url);
        client_state.project_host_id(url);
        client_state.project_is_non_cpu_intensive(url);
        project_directory(data_dir, url);
    }
    for (const pugi::xpath_node& node : document.select_nodes("//workunit/name")) {
        const std::string name = node.node().text().as_string();
        client_state.workunit_app_name(name);
        client_state.workunit_file_names(name);
    }
    for (const pugi::xpath_node& node : document.select_nodes("//app/name"))
        client_state.app_user_friendly_name(node.node().text().as_string());
    for (const pugi::xpath_node& node : document.select_nodes("//app_version")) {
        const std::string app = node.node().child("app_name").text().as_string();
        // pugixml reads a missing element as 0 here and as an empty string above, so incomplete
        // versions are asked about too.
        const int version = node.node().child("version_num").text().as_int();
        client_state.app_version_platform(app, version);
        client_state.app_version_file_names(app, version);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/sondrel-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    data_dir = pattern;
    // Registered after data_dir was constructed, so it runs before that string is destroyed.
    std::atexit([] { std::filesystem::remove_all(data_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > largest_input) return 0;
    reset_process_state("/dev/null");
    use_still_clock();
    run_options.test_mode = true;
    run_options.data_dir = data_dir;

    const std::string text(reinterpret_cast<const char*>(data), size);
    FILE* file = std::fopen((data_dir + "/client_state.xml").c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    const std::string results = reply(results_of(text));
    const std::string state = reply(text + "\n");
    // The lambda holds results and state by reference; both are declared before the peer and so
    // outlive it, and its destructor joins the threads that use them.
    LinkPeer peer([&](const std::string& request) -> std::string {
        if (request.find("<get_results>") != std::string::npos) return results;
        if (request.find("<get_state/>") != std::string::npos) return state;
        if (request.find("<get_cc_status/>") != std::string::npos)
            return reply(
                "<cc_status>\n<network_suspend_reason>0</network_suspend_reason>\n"
                "</cc_status>\n");
        return reply("<error>unknown request</error>\n");
    });

    if (client_state.ensure_loaded(StateFallback::get_state)) ask_every_query();
    // The second round starts from the task tables the first one left, but with the client's state
    // reset.
    for (int cycle = 0; cycle < 2; ++cycle) {
        client_state.reset();
        // Closing treats every task missing from the active list as finished, so it runs only when
        // the survey returns nonzero.
        if (survey_active_results()) close_finished_results();
        track_output_files();
    }
    count_new_work_units();
    write_dl_app_records();
    write_end_run_records();
    write_active_task_lines();
    prune_file_table();
    return 0;
}
