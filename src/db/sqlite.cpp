/*
 * Turns failures of opening, preparing, binding and stepping into results that carry SQLite's
 * message, and leaves closing and finalizing to destructors. A Connection is configured once while
 * it opens and then hands out Statements. A Statement is bound, stepped or run, and must be reset
 * before it is bound again; execute goes through that chain once for a single statement.
 * Parameters travel as Value, whose kind picks the bind call.
 */
#include "db/sqlite.hpp"

#include <fmt/format.h>

#include "db/schema.hpp"

namespace lmv::db {

Connection::~Connection() {
    // The v2 close tolerates a Statement that outlives its Connection: SQLite keeps the handle
    // until the last statement is finalized.
    if (h_) sqlite3_close_v2(h_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // Without the self check above, a self-move would close the handle and then keep it.
        if (h_) sqlite3_close_v2(h_);
        h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
}

Result<Connection> Connection::open(const std::filesystem::path& file) {
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // SQLite usually gives a handle even when opening fails; owning it before the check closes it
    // on the error return too.
    Connection c(h);
    if (rc != SQLITE_OK) return fail(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(h, 5000);
    sqlite3_extended_result_codes(h, 1);
    // Debian's SQLite leaves foreign keys off; the cascades of the side tables rely on them.
    if (auto st = c.exec("PRAGMA foreign_keys = ON"); !st) return fail(st.error());
    return c;
}

Status Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a zero-terminated string, which a string_view does not promise.
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(h_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // Copied first, because the next call frees the buffer.
        std::string msg = err ? err : sqlite3_errmsg(h_);
        sqlite3_free(err);
        return fail(msg);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    // The length is passed, so `sql` needs no terminator. The tail is dropped: only the first
    // statement in the text is compiled.
    int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(h_));
    return Statement(s);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
int Connection::changes() const { return sqlite3_changes(h_); }
std::string Connection::errmsg() const { return sqlite3_errmsg(h_); }

Value text(std::string s) {
    Value v;
    v.kind = Value::Kind::text;
    v.text = std::move(s);
    return v;
}
Value opt_text(const std::optional<std::string>& s) { return s ? text(*s) : Value::null(); }
Value integer(int64_t i) { return text(fmt::format("{}", i)); }
Value real(double d) { return text(real_text(d)); }
Value boolean(bool b) { return text(b ? "1" : "0"); }
Value raw_integer(int64_t i) {
    Value v;
    v.kind = Value::Kind::integer;
    v.i = i;
    return v;
}

Statement::~Statement() {
    if (s_) sqlite3_finalize(s_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (s_) sqlite3_finalize(s_);
        s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
}

Status Statement::bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind) {
        case Value::Kind::null: rc = sqlite3_bind_null(s_, index); break;
        case Value::Kind::text:
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value may be a temporary. An
            // empty string binds as empty text, not as NULL.
            rc = sqlite3_bind_text(s_, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
            break;
        case Value::Kind::integer: rc = sqlite3_bind_int64(s_, index, v.i); break;
        case Value::Kind::real: rc = sqlite3_bind_double(s_, index, v.d); break;
        case Value::Kind::blob:
            rc = sqlite3_bind_blob(s_, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
            break;
    }
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(s_)));
    return {};
}

Status Statement::bind_all(const std::vector<Value>& vals) {
    // Parameters count from 1: vals[0] goes to ?1.
    for (size_t i = 0; i < vals.size(); ++i) LMV_TRY_VOID(bind(static_cast<int>(i + 1), vals[i]));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(sqlite3_db_handle(s_)));
}

Result<int> Statement::run() {
    for (;;) {
        LMV_TRY(bool row, step());
        if (!row) break;
    }
    // SQLite's count for the latest INSERT, UPDATE or DELETE on the connection; after another kind
    // of statement it is a leftover.
    return sqlite3_changes(sqlite3_db_handle(s_));
}

void Statement::reset() {
    // SQLite refuses to bind a stepped statement until it is reset. Clearing makes a parameter
    // that is not bound again NULL.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

std::string Statement::column_text(int col) const {
    // The text is fetched before its length: the fetch may convert the value, and the length must
    // be that of the converted text.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
}

std::optional<int64_t> Statement::column_opt_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_int(col);
}

std::vector<uint8_t> Statement::column_blob(int col) const {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    // A NULL and a zero-length blob both give an empty vector.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

Result<int> execute(Connection& c, std::string_view sql, const std::vector<Value>& args) {
    LMV_TRY(auto st, c.prepare(sql));
    LMV_TRY_VOID(st.bind_all(args));
    return st.run();
}

}  // namespace lmv::db
