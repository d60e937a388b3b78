#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "journal/database.h"
#include "journal/sha256.h"

namespace journals {

namespace {

class SqliteDatabase : public Database {
  public:
    SqliteDatabase(const std::string& path, bool to_read) {
        // A reader opens a file it cannot write read-only; it creates none.
        open(path, SQLITE_OPEN_READWRITE | (to_read ? 0 : SQLITE_OPEN_CREATE));
        // A database in WAL mode is read through its shared-memory file: where none can be
        // made beside a read-only file, the file is read as it stands, with no locks.
        if (to_read && sqlite3_db_readonly(db_, "main") == 1 &&
            sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
                SQLITE_READONLY) {
            sqlite3_close(db_);
            std::string uri = "file:";
            for (char c : path) {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
                uri += c == '?' || c == '#' || c == '%' ? std::string(escaped) : std::string(1, c);
            }
            open(uri + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path);
        }
        // Other importers may hold the write lock for the length of one journal.
        sqlite3_busy_timeout(db_, 600'000);
        // A read-only file is read in the mode its writers set.
        if (sqlite3_db_readonly(db_, "main") != 1) {
            execute("PRAGMA journal_mode=WAL", {});
            execute("PRAGMA synchronous=NORMAL", {});
        }
        execute("PRAGMA foreign_keys=ON", {});
        // A journal's transaction touches a few hundred pages: SQLite's default page cache of
        // about 2 MB holds them, and a larger one costs more to fill than it saves.
        execute("PRAGMA cache_size=-2000", {});
        // row_key() in SQL, for the tables that move to keys of their texts.
        sqlite3_create_function(db_, "sondrel_row_key", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                nullptr, &row_key_function, nullptr, nullptr);
    }

    void open(const std::string& name, int mode, const std::string& path = "") {
        if (sqlite3_open_v2(name.c_str(), &db_, mode | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            std::string what = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw DatabaseError("cannot open SQLite database " + (path.empty() ? name : path) +
                                ": " + what);
        }
    }

    ~SqliteDatabase() override {
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    void execute(const std::string& sql, const std::vector<Value>& params) override {
        sqlite3_stmt* statement = prepare(sql, params);
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        finish(statement, rc, sql);
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        sqlite3_stmt* statement = prepare(sql, params);
        std::vector<Row> rows;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            Row row;
            const int columns = sqlite3_column_count(statement);
            for (int i = 0; i < columns; ++i) {
                if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else {
                    const unsigned char* text = sqlite3_column_text(statement, i);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                                 sqlite3_column_bytes(statement, i)));
                }
            }
            rows.push_back(std::move(row));
        }
        finish(statement, rc, sql);
        return rows;
    }

    // IMMEDIATE takes the write lock at once, so two importers never both read and then both
    // try to upgrade.
    void begin() override { execute("BEGIN IMMEDIATE", {}); }
    void commit() override { execute("COMMIT", {}); }
    void rollback() override {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    std::string serial_key() const override { return "INTEGER PRIMARY KEY"; }
    // One B-tree instead of a table and its key index: readings are written once per row.
    std::string clustered() const override { return " WITHOUT ROWID"; }
    void lock_schema() override {}
    bool is_postgres() const override { return false; }

  private:
    static void row_key_function(sqlite3_context* context, int count, sqlite3_value** values) {
        std::vector<std::string_view> texts;
        for (int i = 0; i < count; ++i) {
            const unsigned char* text = sqlite3_value_text(values[i]);
            texts.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                               static_cast<size_t>(sqlite3_value_bytes(values[i])));
        }
        const std::string key = row_key(texts);
        sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    }

    sqlite3_stmt* prepare(const std::string& sql, const std::vector<Value>& params) {
        sqlite3_stmt*& statement = statements_[sql];
        if (!statement) {
            if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
                std::string what = sqlite3_errmsg(db_);
                statements_.erase(sql);
                throw DatabaseError("SQLite: " + what + " in: " + sql);
            }
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        for (size_t i = 0; i < params.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            if (params[i]) {
                // The parameters outlive the statement's steps: SQLite need not copy them.
                sqlite3_bind_text(statement, index, params[i]->data(),
                                  static_cast<int>(params[i]->size()), SQLITE_STATIC);
            } else {
                sqlite3_bind_null(statement, index);
            }
        }
        return statement;
    }

    void finish(sqlite3_stmt* statement, int rc, const std::string& sql) {
        sqlite3_reset(statement);
        if (rc == SQLITE_DONE) return;
        DatabaseError error("SQLite: " + std::string(sqlite3_errmsg(db_)) + " in: " + sql,
                            rc == SQLITE_BUSY);
        error.duplicate = sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
                          sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY;
        throw error;
    }

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path, bool to_read) {
    return std::make_unique<SqliteDatabase>(path, to_read);
}

std::string brief_error(const std::string& what) {
    if (what.size() <= database_error_bytes) return what;
    size_t cut = database_error_bytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
    return what.substr(0, cut) + "...";
}

bool is_postgres_url(const std::string& url) {
    // URL schemes are case-insensitive: PostgreSQL://... is PostgreSQL too.
    std::string scheme = url.substr(0, url.find("://") == std::string::npos ? 0 : url.find("://"));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "postgresql" || scheme == "postgres";
}

std::string database_url_problem(const std::string& url) {
    if (url.empty()) return "no database given";
    if (is_postgres_url(url)) return "";
    auto word_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-' ||
               c == '.';
    };
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":". The text after it
    // may hold a password, so only the scheme is named.
    size_t end = 0;
    while (end < url.size() && word_char(url[end])) ++end;
    if (end > 0 && end < url.size() && url[end] == ':' &&
        std::isalpha(static_cast<unsigned char>(url[0])))
        return "the database " + url.substr(0, end) +
               ":... is neither a postgresql:// URL nor a SQLite file path";
    // libpq's keyword form, "host=... dbname=... password=...": its words may hold a password.
    size_t key = url.find_first_not_of(" \t");
    size_t key_end = key;
    while (key_end < url.size() &&
           (std::isalnum(static_cast<unsigned char>(url[key_end])) || url[key_end] == '_'))
        ++key_end;
    const size_t equals = url.find_first_not_of(" \t", key_end);
    if (key_end > key && equals != std::string::npos && url[equals] == '=')
        return "the database is given in libpq's keyword form (" + url.substr(key, key_end - key) +
               "=...), which is not taken: give a postgresql:// URL or a SQLite file path";
    return "";
}

std::unique_ptr<Database> open_database(const std::string& url) {
    if (const std::string problem = database_url_problem(url); !problem.empty())
        throw DatabaseError(problem);
    if (is_postgres_url(url)) return open_postgres(url);
    return open_sqlite(url);
}

std::unique_ptr<Database> open_database_to_read(const std::string& url) {
    if (const std::string problem = database_url_problem(url); !problem.empty())
        throw DatabaseError(problem);
    if (is_postgres_url(url)) return open_postgres(url);
    return open_sqlite(url, true);
}

}  // namespace journals
