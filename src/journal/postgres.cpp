#include <libpq-fe.h>

#include <cctype>
#include <cstring>
#include <map>

#include "journal/database.h"

namespace journals {

namespace {

class PostgresDatabase : public Database {
  public:
    explicit PostgresDatabase(const std::string& url) {
        // libpq takes the scheme in lower case only.
        std::string conninfo = url;
        const size_t colon = conninfo.find("://");
        for (size_t i = 0; i < colon; ++i)
            conninfo[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(conninfo[i])));
        conn_ = PQconnectdb(conninfo.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string what = PQerrorMessage(conn_);
            PQfinish(conn_);
            conn_ = nullptr;
            // A server that cannot be reached may be reached later.
            throw DatabaseError("cannot connect to PostgreSQL: " + what, false);
        }
        PQclear(PQexec(conn_, "SET client_min_messages = warning"));
    }

    ~PostgresDatabase() override { PQfinish(conn_); }

    void execute(const std::string& sql, const std::vector<Value>& params) override {
        PQclear(run(sql, params));
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        PGresult* result = run(sql, params);
        std::vector<Row> rows;
        const int n = PQntuples(result), columns = PQnfields(result);
        for (int r = 0; r < n; ++r) {
            Row row;
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result, r, c)) {
                    row.emplace_back(std::nullopt);
                } else {
                    row.emplace_back(
                        std::string(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
                }
            }
            rows.push_back(std::move(row));
        }
        PQclear(result);
        return rows;
    }

    void begin() override { execute("BEGIN", {}); }
    void commit() override { execute("COMMIT", {}); }
    void rollback() override {
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
    }
    std::string serial_key() const override { return "BIGSERIAL PRIMARY KEY"; }
    std::string clustered() const override { return ""; }
    // Concurrent CREATE TABLE IF NOT EXISTS can collide in the catalogue; one at a time.
    void lock_schema() override { execute("SELECT pg_advisory_xact_lock(7438201)", {}); }
    bool is_postgres() const override { return true; }

  private:
    PGresult* run(const std::string& sql, const std::vector<Value>& params) {
        std::vector<const char*> values;
        for (const Value& v : params) values.push_back(v ? v->c_str() : nullptr);
        PGresult* result;
        if (params.empty()) {
            result = PQexec(conn_, sql.c_str());
        } else {
            // Statements are prepared once per connection and reused for every row.
            std::string name = "s";
            name += std::to_string(prepared_.size());
            auto [it, added] = prepared_.try_emplace(sql, name);
            if (added) {
                PGresult* prepared = PQprepare(conn_, it->second.c_str(), sql.c_str(),
                                               static_cast<int>(params.size()), nullptr);
                if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
                    prepared_.erase(it);
                    fail(prepared, sql);
                }
                PQclear(prepared);
            }
            result = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, 0);
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, sql);
        return result;
    }

    [[noreturn]] void fail(PGresult* result, const std::string& sql) {
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        std::string code = state ? state : "";
        std::string what = PQresultErrorMessage(result);
        if (what.empty()) what = PQerrorMessage(conn_);
        PQclear(result);
        DatabaseError error("PostgreSQL: " + what + " in: " + sql.substr(0, 200),
                            code == "40001" || code == "40P01");
        error.duplicate = code == "23505";
        throw error;
    }

    PGconn* conn_ = nullptr;
    std::map<std::string, std::string> prepared_;
};

}  // namespace

std::unique_ptr<Database> open_postgres(const std::string& url) {
    return std::make_unique<PostgresDatabase>(url);
}

}  // namespace journals
