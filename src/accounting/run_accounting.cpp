#include "accounting/run_accounting.h"

void account_executing_task(const RESULT&, const std::string&, const std::string&,
                            const std::string&) {}
void take_reading(const RESULT&, const std::string&, const std::string&, const std::string&) {}
