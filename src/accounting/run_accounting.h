// Per-cycle accounting of an executing task: run count and readings.
#pragma once

#include <string>

#include "gui_rpc_client.h"

// The directory holding the client's slots, with a trailing slash; empty when the working
// directory has no parent to give. A slot's directory is this followed by the slot number.
std::string slots_directory();
// `slot_path` is the task's slot directory; empty when it is not known, and then the reading
// has no occupation figure.
void account_executing_task(const RESULT& result, const std::string& name,
                            const std::string& description, const std::string& slot_path);
void take_reading(const RESULT& result, const std::string& name, const std::string& description,
                  const std::string& slot_path);
