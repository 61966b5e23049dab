// A thin RAII layer over SQLite. Errors carry SQLite's own message, which is what reaches the
// user interface for a failed statement. Every connection opened here enforces foreign keys and
// waits up to 5000 ms on a busy database.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "util/expected.hpp"

namespace lmv::db {

// The text of a query that found no row where one was required.
inline constexpr const char* kNoRows = "Query returned no rows";

class Statement;

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* h) : h_(h) {}
    ~Connection();
    Connection(Connection&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens read-write, creating the file when missing.
    static Result<Connection> open(const std::filesystem::path& file);

    sqlite3* handle() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

    // Runs one or more statements without results.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    int64_t last_insert_rowid() const;
    int changes() const;
    std::string errmsg() const;

private:
    sqlite3* h_ = nullptr;
};

// A value to bind. Numbers are bound as their decimal text, as every statement of the system
// does; the column affinity stores them as numbers.
struct Value {
    enum class Kind { null, text, integer, real, blob } kind = Kind::null;
    std::string text;
    int64_t i = 0;
    double d = 0;
    static Value null() { return {}; }
};
Value text(std::string s);
Value opt_text(const std::optional<std::string>& s);
Value integer(int64_t v);   // bound as text, as the system binds numbers
Value real(double v);       // bound as text
Value boolean(bool v);      // "1" or "0"
Value raw_integer(int64_t v);  // bound natively

class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement();
    Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Status bind(int index, const Value& v);
    Status bind_all(const std::vector<Value>& vals);
    // true: a row is ready; false: done.
    Result<bool> step();
    // Runs to completion; gives the number of changed rows.
    Result<int> run();
    void reset();

    int column_type(int col) const { return sqlite3_column_type(s_, col); }
    bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
    int64_t column_int(int col) const { return sqlite3_column_int64(s_, col); }
    double column_double(int col) const { return sqlite3_column_double(s_, col); }
    std::string column_text(int col) const;
    std::optional<std::string> column_opt_text(int col) const;
    std::optional<int64_t> column_opt_int(int col) const;
    std::vector<uint8_t> column_blob(int col) const;
    sqlite3_stmt* handle() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
};

// Convenience: prepare, bind, run.
Result<int> execute(Connection& c, std::string_view sql, const std::vector<Value>& args = {});

}  // namespace lmv::db
