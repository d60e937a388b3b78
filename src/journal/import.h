// Importing journals into the relational schema, one transaction per journal.
#pragma once

#include <string>
#include <vector>

#include "journal/check.h"
#include "journal/database.h"

namespace journals {

// Creates the tables when they are missing.
void create_schema(Database& db);

enum class ImportOutcome { imported, already_imported, invalid, unreadable };

struct ImportResult {
    ImportOutcome outcome = ImportOutcome::imported;
    CheckResult check;
    long long tasks = 0;
    long long readings = 0;
};

// Checks and imports one journal in one transaction: an invalid journal leaves nothing
// behind, and a journal whose bytes were imported before adds nothing. Throws DatabaseError.
ImportResult import_journal(Database& db, const std::string& path);

// The `import` command: exit status 0, 1 when a journal is invalid, 2 when a file cannot be
// read or the database fails.
int import_command(const std::string& url, const std::vector<std::string>& files);

}  // namespace journals
