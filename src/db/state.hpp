// The managed database state `db`: the one shared connection behind a lock. A holder that
// throws poisons the lock; every later taker gets the poisoned text and the connection is not
// handed out again.
#pragma once
#include <exception>
#include <memory>
#include <mutex>

#include "db/sqlite.hpp"

namespace lmv::db {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

class DbState;

class DbGuard {
public:
    DbGuard(DbGuard&& o) noexcept;
    DbGuard(const DbGuard&) = delete;
    ~DbGuard();
    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }
    Connection& operator*() { return *conn_; }

private:
    friend class DbState;
    DbGuard(DbState* s, std::unique_lock<std::mutex> lk);
    DbState* state_;
    std::unique_lock<std::mutex> lk_;
    Connection* conn_;
    int uncaught_;
};

class DbState {
public:
    explicit DbState(Connection c) : conn_(std::move(c)) {}
    // Locks the connection for the caller's database work.
    Result<DbGuard> lock();
    bool poisoned() const;

private:
    friend class DbGuard;
    mutable std::mutex mu_;
    bool poisoned_ = false;
    Connection conn_;
};

}  // namespace lmv::db
