#include "journal/report.h"

namespace journals {

extern const std::string_view chart_js;

std::string render_report(Database&, const std::string&) {
    return std::string(chart_js.substr(0, 10));
}

int report_command(const std::string&, const std::string&, const std::string&) { return 2; }

}  // namespace journals
