/*
 * Looks up in a BOINC project's MySQL database which host and user a result belongs to. The steps
 * build on each other: the project directory leads to config.xml, its settings fill a
 * BoincDatabaseConfig, and canonical_result connects with those settings and runs one prepared
 * query. Failures come back as text, in `why` or in the lookup's error. Each lookup opens its own
 * connection and closes it on return, so no state is kept between calls.
 */
#include "journal/boinc_project.h"

#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <pugixml.hpp>
#include <vector>

#include "platform/platform.h"

namespace journals {

namespace {

// The error_code overloads turn a missing or unreadable path into false, where the plain ones
// could throw.
bool is_project_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "config.xml", ec) &&
           std::filesystem::is_directory(dir / "cgi-bin", ec);
}

std::string trimmed(std::string text) {
    // Text of white space alone has to return early, as substr would throw for a start of npos.
    // Otherwise " \tdb1\n" has its first kept character at 2 and its last at 4, so 3 characters
    // remain: "db1".
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// A message of the database's client with every appearance of the password masked, should a
// library ever quote it.
std::string without_secret(std::string text, const std::string& password) {
    // An empty password would match at every position, and the loop below would insert stars
    // without end.
    if (password.empty()) return text;
    // The search goes on behind the three stars just written, so a password made of stars cannot
    // match its own mask again.
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
        text.replace(at, password.size(), "***");
    return text;
}

// Closes the connection on whichever return path leaves the scope. It must not be copied, or two
// destructors would close the same handle.
struct Connection {
    MYSQL* mysql = nullptr;
    ~Connection() {
        if (mysql) mysql_close(mysql);
    }
};

struct Statement {
    MYSQL_STMT* stmt = nullptr;
    ~Statement() {
        if (stmt) mysql_stmt_close(stmt);
    }
};

}  // namespace

std::string find_boinc_project(std::string& why) {
    namespace fs = std::filesystem;
    // Once the variable is set it decides alone: a wrong directory ends the search with a reason
    // instead of falling back to the working directory. When the variable is unset and neither
    // candidate fits, the result is empty and `why` stays untouched.
    if (const char* dir = std::getenv("BOINC_PROJECT_DIR")) {
        if (is_project_dir(dir)) return dir;
        why = std::string(
                  "BOINC_PROJECT_DIR names no project directory (config.xml and "
                  "cgi-bin/): ") +
              dir;
        return "";
    }
    for (const char* candidate : {".", ".."}) {
        std::error_code ec;
        if (is_project_dir(candidate)) {
            // Normalizing works on the text alone: from /srv/p/bin, the candidate ".." becomes
            // /srv/p/. If the absolute path cannot be formed, the relative candidate is returned
            // as it is.
            const fs::path absolute = fs::absolute(candidate, ec).lexically_normal();
            return ec ? candidate : absolute.string();
        }
    }
    return "";
}

// Fills config as it goes, so after a false return it may hold some of the values and should not
// be used. The machine's own name is compared with the whole db_host text, so a value with a port
// is left unchanged.
bool read_boinc_database_config(const std::string& project_dir, BoincDatabaseConfig& config,
                                std::string& why) {
    const std::string path = (std::filesystem::path(project_dir) / "config.xml").string();
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(path.c_str());
    if (!parsed) {
        why = "cannot read the project's " + path + ": " + parsed.description();
        return false;
    }
    // child() on an empty node gives another empty node, so a missing <boinc> needs no check of
    // its own and ends in the same error.
    const pugi::xml_node settings = document.child("boinc").child("config");
    if (!settings) {
        why = "the project's " + path + " has no <boinc><config>";
        return false;
    }
    // As BOINC's own parser: each value with the white space around it dropped.
    config.host = trimmed(settings.child_value("db_host"));
    // child_value gives an empty text for an absent element. Of these settings the database name
    // alone is required; an empty host, user or password is passed on.
    config.name = trimmed(settings.child_value("db_name"));
    config.user = trimmed(settings.child_value("db_user"));
    config.password = trimmed(settings.child_value("db_passwd"));
    if (config.name.empty()) {
        why = "the project's " + path + " names no database (db_name)";
        return false;
    }
    // BOINC reaches a server named by the machine's own name through the local socket.
    if (!config.host.empty() && config.host == platform::host_name()) config.host = "localhost";
    return true;
}

// Returns either `found` or a filled `error`. At least one of the two ids must be given; with
// both, the result has to belong to that work unit.
CanonicalLookup canonical_result(const BoincDatabaseConfig& config,
                                 std::optional<long long> work_unit,
                                 std::optional<long long> result) {
    CanonicalLookup lookup;
    // Errors from the database client go through here, so that the password is masked before the
    // text leaves the function.
    auto failed = [&](const std::string& what, const char* error) {
        lookup.error = without_secret(what + ": " + error, config.password);
        return lookup;
    };
    if (!work_unit && !result) {
        lookup.error =
            "neither a work unit nor a result is named, so BOINC's database cannot "
            "say whose journal this is";
        return lookup;
    }
    Connection connection;
    connection.mysql = mysql_init(nullptr);
    if (!connection.mysql) return failed("cannot reach the project's database", "out of memory");
    // Bounded waits: a daemon that hangs on its database helps nobody.
    const unsigned connect_timeout = 20, io_timeout = 60;
    mysql_options(connection.mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(connection.mysql, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(connection.mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    // db_host is "name" or "name:port", as BOINC's daemons take it; no option file is read.
    std::string host = config.host;
    // Port 0 lets the client library choose its default.
    unsigned port = 0;
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
        // "db:3307" gives port 3307 and host "db". The port is read before the resize, which cuts
        // it off the same string.
        port = static_cast<unsigned>(std::atoi(host.c_str() + colon + 1));
        host.resize(colon);
    }
    // A null host means the local server to the client library.
    if (!mysql_real_connect(connection.mysql, host.empty() ? nullptr : host.c_str(),
                            config.user.c_str(), config.password.c_str(), config.name.c_str(), port,
                            nullptr, 0))
        return failed("cannot connect to the project's database " + config.name + " on " +
                          (config.host.empty() ? "localhost" : config.host) + " as " + config.user,
                      mysql_error(connection.mysql));

    // The result and its work unit are values bound to the statement, never part of its text.
    std::string sql;
    // The bindings below point into this vector, so it must not grow once they are set; a
    // reallocation would leave them dangling.
    std::vector<long long> values;
    // Both queries select id, host, user and received time in the same order, because the columns
    // are read by position further down.
    if (result) {
        sql = "SELECT id, hostid, userid, received_time FROM result WHERE id = ?";
        values.push_back(*result);
        if (work_unit) {
            sql += " AND workunitid = ?";
            values.push_back(*work_unit);
        }
    } else {
        // The join yields no row when canonical_resultid matches no result, and that is reported
        // as no canonical result.
        sql =
            "SELECT r.id, r.hostid, r.userid, r.received_time FROM workunit w JOIN result r "
            "ON r.id = w.canonical_resultid WHERE w.id = ?";
        values.push_back(*work_unit);
    }
    // Declared after the connection and thus destroyed before it, so the statement is closed while
    // its connection is still open.
    Statement statement;
    statement.stmt = mysql_stmt_init(connection.mysql);
    if (!statement.stmt) return failed("cannot query the project's database", "out of memory");
    if (mysql_stmt_prepare(statement.stmt, sql.c_str(), sql.size()) != 0)
        return failed("cannot query the project's database", mysql_stmt_error(statement.stmt));
    std::vector<MYSQL_BIND> parameters(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        std::memset(&parameters[i], 0, sizeof parameters[i]);
        parameters[i].buffer_type = MYSQL_TYPE_LONGLONG;
        parameters[i].buffer = &values[i];
    }
    if (mysql_stmt_bind_param(statement.stmt, parameters.data()) != 0 ||
        mysql_stmt_execute(statement.stmt) != 0)
        return failed("cannot query the project's database", mysql_stmt_error(statement.stmt));
    long long columns[4] = {};
    my_bool nulls[4] = {};
    MYSQL_BIND out[4];
    // The library reads fields of MYSQL_BIND that are not set here, so they must start as zero.
    std::memset(out, 0, sizeof out);
    for (int i = 0; i < 4; ++i) {
        out[i].buffer_type = MYSQL_TYPE_LONGLONG;
        out[i].buffer = &columns[i];
        out[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(statement.stmt, out) != 0)
        return failed("cannot read the project's database", mysql_stmt_error(statement.stmt));
    const int fetched = mysql_stmt_fetch(statement.stmt);
    // 1 is the library's code for a failed fetch; an empty answer has its own code and is handled
    // next.
    if (fetched == 1)
        return failed("cannot read the project's database", mysql_stmt_error(statement.stmt));
    // A row without an id or a host is of no use and counts as not found, while a null user or
    // time merely becomes 0 below.
    if (fetched == MYSQL_NO_DATA || nulls[0] || nulls[1]) {
        lookup.error = result
                           ? "the project's database holds no result " + std::to_string(*result) +
                                 (work_unit ? " of work unit " + std::to_string(*work_unit) : "")
                           : "the project's database holds no canonical result of work unit " +
                                 std::to_string(*work_unit);
        return lookup;
    }
    CanonicalResult found;
    found.result = columns[0];
    found.host = columns[1];
    found.user = nulls[2] ? 0 : columns[2];
    found.received = nulls[3] ? 0 : columns[3];
    lookup.found = found;
    return lookup;
}

}  // namespace journals
