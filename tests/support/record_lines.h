// The journal lines a writer's test sees, held against the shared description of each record.
#pragma once

#include <string>

// One "line N: why" for every line of `text` that no record description matches; empty when
// every line is a record the project's tools read.
std::string record_problems(const std::string& text);
