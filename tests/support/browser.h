// Debian's chromium, headless, on a page from a file: the DOM after the page's scripts ran.
#pragma once

#include <string>
#include <vector>

struct PageRun {
    bool browser_found = false;
    bool rendered = false;
    std::string dom;  // after the scripts ran
    std::string log;  // the browser's own output, for failure messages
};

// Loads the page in a fresh profile with every network feature off; bounded in time.
PageRun render_page(const std::string& path);

// What the report's script records on each chart's canvas.
struct ChartState {
    std::string id;
    long points = 0;   // data values that are not zero
    long painted = 0;  // pixels drawn
    std::string view;  // the application it shows, for a chart drawn one at a time
};
std::vector<ChartState> charts_of(const std::string& dom);
