/*
 * Runs SQL on a PostgreSQL server through libpq behind the Database interface. Outside a
 * transaction, execute() and query() both go through run(), which waits for each statement.
 * begin() switches the connection to pipeline mode, where execute() only queues statements and
 * sync() collects their outcomes later. query(), commit() and rollback() leave that mode first,
 * because libpq refuses its synchronous calls while pipelining. Both paths share one cache of
 * prepared statements, keyed by the SQL text.
 */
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
            // The message lives inside the connection, so it is copied before PQfinish. The
            // destructor does not run when a constructor throws, which is why each failing path
            // here closes the connection itself.
            std::string what = PQerrorMessage(conn_);
            PQfinish(conn_);
            conn_ = nullptr;
            // A server that cannot be reached may be reached later.
            throw DatabaseError("cannot connect to PostgreSQL: " + what, false);
        }
        // Texts go to the server as UTF-8 whatever its default, and are stored as they are
        // only in a UTF-8 database: any other would re-encode them, or refuse some of them
        // depending on their bytes.
        if (PQsetClientEncoding(conn_, "UTF8") != 0) {
            std::string what = PQerrorMessage(conn_);
            PQfinish(conn_);
            conn_ = nullptr;
            throw DatabaseError("PostgreSQL does not accept UTF-8 from its clients: " + what);
        }
        const char* encoding = PQparameterStatus(conn_, "server_encoding");
        if (!encoding || std::strcmp(encoding, "UTF8") != 0) {
            const std::string name = PQdb(conn_) ? PQdb(conn_) : "";
            const std::string server = encoding ? encoding : "unknown";
            PQfinish(conn_);
            conn_ = nullptr;
            throw DatabaseError("PostgreSQL database \"" + name + "\" has the encoding " +
                                server +
                                ", which cannot hold every text of a journal; journals are "
                                "imported only into a UTF8 database (CREATE DATABASE ... "
                                "ENCODING 'UTF8' TEMPLATE template0)");
        }
        // Keeps notices, such as the one for a table that already exists, off stderr, where libpq
        // prints them by default.
        PQclear(PQexec(conn_, "SET client_min_messages = warning"));
    }

    ~PostgresDatabase() override { PQfinish(conn_); }

    // Within a transaction, statements whose results are not read go out in libpq's pipeline
    // mode: one round trip per batch instead of one per row. Their errors are raised at the
    // next query, commit, or full batch.
    void execute(const std::string& sql, const std::vector<Value>& params) override {
        if (!pipelined_) {
            PQclear(run(sql, params));
            return;
        }
        std::vector<const char*> values;
        // These pointers borrow from params. libpq copies the bytes into its own buffer while
        // sending, so they need not outlive this call. A null pointer is sent as SQL NULL.
        for (const Value& v : params) values.push_back(v ? v->c_str() : nullptr);
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) {
            it = prepared_.emplace(sql, "s" + std::to_string(next_name_++)).first;
            // The server has not confirmed this statement yet; sync() forgets it again if the
            // batch fails.
            batch_prepared_.push_back(sql);
            if (PQsendPrepare(conn_, it->second.c_str(), sql.c_str(),
                              static_cast<int>(params.size()), nullptr) != 1)
                lost(sql);
            ++pending_;
        }
        if (PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                                values.data(), nullptr, nullptr, 0) != 1)
            lost(sql);
        // A prepare and an execution count as one each. One new statement run repeatedly stands at
        // 2 after its first call and reaches 256 on the 255th, when the batch is read. The limit
        // also bounds how many unread results can pile up.
        if (++pending_ >= 256) sync();
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        const bool was_pipelined = pipelined_;
        // Raises the errors of statements queued earlier, before this query is sent.
        leave_pipeline();
        PGresult* result = run(sql, params);
        // The result is already complete in client memory, so the mode can change before its rows
        // are read. If run() throws, the pipeline stays off.
        if (was_pipelined) enter_pipeline();
        std::vector<Row> rows;
        const int n = PQntuples(result), columns = PQnfields(result);
        for (int r = 0; r < n; ++r) {
            Row row;
            for (int c = 0; c < columns; ++c) {
                // PQgetvalue returns an empty string for NULL too, so only this test keeps the two
                // apart.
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

    void begin() override {
        // BEGIN is sent before the pipeline starts, so it goes through run() and a failure shows
        // at once.
        execute("BEGIN", {});
        enter_pipeline();
    }
    void commit() override {
        // Must come before COMMIT: the server answers COMMIT in a failed transaction with a
        // rollback that libpq reports as a completed command, so the queued errors have to be
        // raised here.
        leave_pipeline();
        execute("COMMIT", {});
    }
    void rollback() override {
        if (pipelined_) {
            // Queued statements still have results to be read before ROLLBACK can be sent. Their
            // errors no longer matter, since the transaction is being dropped.
            try {
                leave_pipeline();
            } catch (const DatabaseError&) {
            }
        }
        // A failed transaction is not idle and still needs its ROLLBACK; after a BEGIN that never
        // took effect there is nothing to undo.
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
    }
    std::string serial_key() const override { return "BIGSERIAL PRIMARY KEY"; }
    std::string clustered() const override { return ""; }
    // Concurrent CREATE TABLE IF NOT EXISTS can collide in the catalogue; one at a time.
    void lock_schema() override { execute("SELECT pg_advisory_xact_lock(7438201)", {}); }
    bool is_postgres() const override { return true; }

  private:
    void enter_pipeline() {
        // If libpq refuses the mode, pipelined_ stays false and execute() falls back to one round
        // trip per statement.
        pipelined_ = PQenterPipelineMode(conn_) == 1;
        pending_ = 0;
        batch_prepared_.clear();
    }

    void leave_pipeline() {
        if (!pipelined_) return;
        // libpq will not leave pipeline mode while results are outstanding. When sync() throws for
        // a failed statement, it has already left the mode itself.
        sync();
        pipelined_ = false;
        PQexitPipelineMode(conn_);
    }

    // Ends the batch and reads every result of it; the first error is raised. Statements
    // prepared in a failed batch are prepared again, under new names, when next used.
    void sync() {
        if (pending_ == 0) return;
        // Reset before reading, so that after a throw a later sync() does not wait for results
        // that were already consumed.
        pending_ = 0;
        if (PQpipelineSync(conn_) != 1) lost("pipeline sync");
        std::string code, what;
        bool failed = false;
        for (int empty = 0;;) {
            PGresult* result = PQgetResult(conn_);
            if (!result) {
                // In a pipeline a null result only separates one statement's results from the
                // next. The third null in a row on a broken connection means that no sync result
                // will come.
                if (++empty > 2 && PQstatus(conn_) != CONNECTION_OK) {
                    failed = true;
                    what = PQerrorMessage(conn_);
                    break;
                }
                continue;
            }
            empty = 0;
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_PIPELINE_SYNC) {
                PQclear(result);
                break;
            }
            // After the first error the server skips the rest of the batch, and those statements
            // come back as aborted, not as fatal errors. The first message is therefore the one
            // that names the cause.
            if (status == PGRES_FATAL_ERROR && !failed) {
                failed = true;
                const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
                code = state ? state : "";
                what = PQresultErrorMessage(result);
            }
            PQclear(result);
        }
        if (!failed) {
            batch_prepared_.clear();
            return;
        }
        for (const std::string& sql : batch_prepared_) prepared_.erase(sql);
        batch_prepared_.clear();
        if (pipelined_) {
            pipelined_ = false;
            PQexitPipelineMode(conn_);
        }
        // 40001 is a serialization failure and 40P01 a deadlock, both of which may pass when the
        // transaction is run again; 23505 is a unique violation.
        DatabaseError error("PostgreSQL: " + what, code == "40001" || code == "40P01");
        error.duplicate = code == "23505";
        throw error;
    }

    [[noreturn]] void lost(const std::string& sql) {
        throw DatabaseError("PostgreSQL: " + std::string(PQerrorMessage(conn_)) +
                            " in: " + sql.substr(0, 200));
    }

    // Runs one statement and waits for it; the connection must be out of pipeline mode. The caller
    // owns the returned result and must PQclear it. On failure fail() frees it and throws.
    PGresult* run(const std::string& sql, const std::vector<Value>& params) {
        std::vector<const char*> values;
        for (const Value& v : params) values.push_back(v ? v->c_str() : nullptr);
        PGresult* result;
        if (params.empty()) {
            result = PQexec(conn_, sql.c_str());
        } else {
            // Statements are prepared once per connection and reused for every row.
            auto [it, added] = prepared_.try_emplace(sql, "s" + std::to_string(next_name_));
            if (added) ++next_name_;
            if (added) {
                PGresult* prepared = PQprepare(conn_, it->second.c_str(), sql.c_str(),
                                               static_cast<int>(params.size()), nullptr);
                if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
                    // A statement the server refused must not stay in the cache, or its next use
                    // would execute a name that does not exist.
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

    // Takes over the result: code and message are copied out before it is cleared.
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
    std::vector<std::string> batch_prepared_;  // prepared in the batch not yet synced
    // Only ever grows, so a name that a failed batch may have left on the server is not used
    // twice.
    long next_name_ = 0;
    bool pipelined_ = false;
    int pending_ = 0;
};

}  // namespace

std::unique_ptr<Database> open_postgres(const std::string& url) {
    return std::make_unique<PostgresDatabase>(url);
}

}  // namespace journals
