// Puts every process-wide object of the program back to its start value, so that each test
// starts from a fresh process run. The journal is opened on `journal_path` when one is given.
#pragma once

#include <string>

void reset_process_state(const std::string& journal_path = "");
