/*
 * Runs a headless browser through the shell on a local page, sends its DOM and log to files in a
 * temporary directory, and reads them back into a PageRun. The chart reader then picks the canvas
 * tags out of such DOM text with regular expressions.
 */
#include "support/browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "support/temp_dir.h"

PageRun render_page(const std::string& path) {
    PageRun run;
    const char* browser = nullptr;
    // No break here, so chromium-browser wins when both are executable.
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(candidate, X_OK) == 0) browser = candidate;
    if (!browser) return run;
    run.browser_found = true;
    TempDir profile;
    const std::string command =
        "timeout 120 " + std::string(browser) +
        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
        " --disable-background-networking --disable-component-update --disable-sync"
        " --enable-logging=stderr --user-data-dir=" +
        shell_quoted(profile.file("profile")) + " --virtual-time-budget=10000 --dump-dom " +
        shell_quoted("file://" + path) + " > " + shell_quoted(profile.file("dom")) + " 2> " +
        shell_quoted(profile.file("log"));
    const int status = std::system(command.c_str());
    run.dom = read_file(profile.file("dom"));
    run.log = read_file(profile.file("log"));
    // The command runs under timeout, which exits with 124 when it has to stop the browser, so a
    // page that hangs counts as not rendered, as does an empty DOM.
    run.rendered = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !run.dom.empty();
    // Script errors the page itself did not catch still show in the browser's console log.
    if (run.log.find("Uncaught") != std::string::npos) run.rendered = false;
    return run;
}

std::vector<ChartState> charts_of(const std::string& dom) {
    std::vector<ChartState> charts;
    const std::regex canvas("<canvas[^>]*>");
    const std::regex id("id=\"([^\"]*)\""), points("data-points=\"(\\d+)\""),
        painted("data-painted=\"(\\d+)\""), view("data-view=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), canvas);
         it != std::sregex_iterator(); ++it) {
        const std::string tag = it->str();
        ChartState state;
        std::smatch m;
        if (std::regex_search(tag, m, id)) state.id = m[1];
        // An attribute missing from the tag, or one without digits, leaves the field's default of
        // 0.
        if (std::regex_search(tag, m, points)) state.points = std::atol(m[1].str().c_str());
        if (std::regex_search(tag, m, painted)) state.painted = std::atol(m[1].str().c_str());
        if (std::regex_search(tag, m, view)) state.view = m[1];
        charts.push_back(state);
    }
    return charts;
}
