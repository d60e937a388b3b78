// What the BOINC project that runs the assimilator says of a journal it received: the canonical
// result's host, user and received time, read from the project's own database, which its
// config.xml names. A journal's own host id is only the uploader's claim; these are BOINC's.
#pragma once

#include <optional>
#include <string>

namespace journals {

// The project's database as config.xml names it. `host` is db_host as BOINC takes it:
// "name", "name:port", or empty or "localhost" (or the machine's own name) for the local
// server's socket.
struct BoincDatabaseConfig {
    std::string host, name, user, password;
};

// The project directory as BOINC's daemons find theirs: $BOINC_PROJECT_DIR, else the working
// directory, else its parent, whichever holds config.xml and cgi-bin/. Empty when there is
// none; `why` says what is wrong when $BOINC_PROJECT_DIR names no project.
std::string find_boinc_project(std::string& why);

// Reads the database settings of `project_dir`/config.xml. False, with the reason, when the
// file cannot be read or names no database; the reason never holds the password.
bool read_boinc_database_config(const std::string& project_dir, BoincDatabaseConfig& config,
                                std::string& why);

// The canonical result of a work unit, as BOINC's database holds it.
struct CanonicalResult {
    long long result = 0, host = 0, user = 0;
    long long received = 0;  // seconds since 1970, the server's clock; 0 when not recorded
};

struct CanonicalLookup {
    std::optional<CanonicalResult> found;
    // Why nothing was found: the database could not be reached or answered with an error
    // (worth a retry), or it holds no such result. Never holds the password.
    std::string error;
};

// The canonical result of a work unit: the result `result` names when it is given (of
// `work_unit` when that is given too), else the work unit's canonical_resultid. Statements take
// their values as bound parameters.
CanonicalLookup canonical_result(const BoincDatabaseConfig& config,
                                 std::optional<long long> work_unit,
                                 std::optional<long long> result = std::nullopt);

}  // namespace journals
