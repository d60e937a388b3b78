// The relational store the journals are imported into, behind one small interface with a
// back end per database: SQLite for a file path, PostgreSQL for a postgresql:// URL.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace journals {

// A parameter or a column value; no value is SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The most bytes of a database's error kept for a message: a statement quoted in one may be as
// long as what a journal holds.
constexpr size_t database_error_bytes = 400;
// `what` cut to database_error_bytes, at a character's start, with "..." where it was cut.
std::string brief_error(const std::string& what);

struct DatabaseError : std::runtime_error {
    DatabaseError(const std::string& what, bool retry = false)
        : std::runtime_error(brief_error(what)), retryable(retry) {}
    bool retryable;          // a deadlock or serialization failure: the transaction may be rerun
    bool duplicate = false;  // a unique key already held
};

class Database {
  public:
    virtual ~Database() = default;
    // Statements use $1, $2 ... in the order of their first use.
    virtual void execute(const std::string& sql, const std::vector<Value>& params = {}) = 0;
    virtual std::vector<Row> query(const std::string& sql,
                                   const std::vector<Value>& params = {}) = 0;
    // A transaction that writes; concurrent importers wait for each other where they must.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // The type of an auto-numbered key column.
    virtual std::string serial_key() const = 0;
    // What follows the definition of a table that is stored in the order of its primary key.
    virtual std::string clustered() const = 0;
    // Serialises schema creation between concurrent importers (within the open transaction).
    virtual void lock_schema() = 0;
    // Which database this is, where their SQL differs.
    virtual bool is_postgres() const = 0;
};

// Opens a database from its URL: postgresql:// or postgres:// (in any case) for PostgreSQL,
// else a SQLite file path (created when missing); another scheme ("name:") or libpq's keyword
// form ("host=... password=...") is refused. Throws DatabaseError, whose message never holds
// the URL's password.
std::unique_ptr<Database> open_database(const std::string& url);
// The same, to read: a SQLite file must exist, and one that cannot be written is read as it
// stands.
std::unique_ptr<Database> open_database_to_read(const std::string& url);
std::unique_ptr<Database> open_sqlite(const std::string& path, bool to_read = false);
std::unique_ptr<Database> open_postgres(const std::string& url);
bool is_postgres_url(const std::string& url);
// Why `url` names no database this program opens (another scheme, libpq's keyword form), in
// words that never hold the text after the scheme or keyword; "" when it names one.
std::string database_url_problem(const std::string& url);

}  // namespace journals
