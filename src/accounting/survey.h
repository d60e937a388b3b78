// Active task survey: new tasks, resources and the executing tasks of the cycle.
#pragma once

#include <string>
#include <vector>

#include "frame/state.h"

// Process-run state, never saved.
extern TextTable resources_map;                    // task key -> resources text
extern std::vector<std::string> active_task_list;  // one cycle's executing tasks
extern double cpu_load;                            // CPUs of the executing tasks

// False when the active-results request failed (the finished-task pass is then skipped).
bool survey_active_results();

// A project's name by master URL, and an application's user-friendly name: from the Project
// and App tables, else asked of the loaded client state and then remembered there. Empty when
// neither knows it; the caller writes its own message.
std::string lookup_project_name(const std::string& url);
std::string lookup_user_friendly_name(const std::string& app_name);

// Resources text of a task and the CPU count that begins it.
double resources_cpu_count(const std::string& resources);
