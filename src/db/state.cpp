#include "db/state.hpp"

namespace lmv::db {

DbGuard::DbGuard(DbState* s, std::unique_lock<std::mutex> lk)
    : state_(s), lk_(std::move(lk)), conn_(&s->conn_), uncaught_(std::uncaught_exceptions()) {}

DbGuard::DbGuard(DbGuard&& o) noexcept
    : state_(o.state_), lk_(std::move(o.lk_)), conn_(o.conn_), uncaught_(o.uncaught_) {
    o.state_ = nullptr;
}

DbGuard::~DbGuard() {
    // Unwinding through the guard means the holder failed midway: the connection may hold a
    // half-done transaction, so nobody gets it again.
    if (state_ && lk_.owns_lock() && std::uncaught_exceptions() > uncaught_) state_->poisoned_ = true;
}

Result<DbGuard> DbState::lock() {
    std::unique_lock lk(mu_);
    if (poisoned_) return fail(kPoisoned);
    return DbGuard(this, std::move(lk));
}

bool DbState::poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
}

}  // namespace lmv::db
