#include "accounting/survey.h"

std::map<std::string, std::string> resources_map;
std::vector<std::string> active_task_list;
double cpu_load = 0.0;

bool survey_active_results() { return false; }
double resources_cpu_count(const std::string&) { return 0.0; }
