// The report: one self-contained HTML page with charts of what the imported journals hold.
#pragma once

#include <string>

#include "journal/database.h"

namespace journals {

// The page for the database's content; `task` names the task whose readings are drawn (the
// task with the most readings when empty).
std::string render_report(Database& db, const std::string& task);

// The `report` command: exit status 0, 2 when the database or the output file fails.
int report_command(const std::string& url, const std::string& out, const std::string& task);

}  // namespace journals
