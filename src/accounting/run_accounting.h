// Per-cycle accounting of an executing task: run count and readings.
#pragma once

#include <string>

#include "gui_rpc_client.h"

void account_executing_task(const RESULT& result, const std::string& name,
                            const std::string& description, const std::string& slot);
void take_reading(const RESULT& result, const std::string& name, const std::string& description,
                  const std::string& slot);
