#include "db/schema.hpp"

namespace lmv::db {

// Minimal schema until the full one lands: the settings table setup reads.
Result<Connection> init_db(const std::filesystem::path& db_file) {
    LMV_TRY(auto c, Connection::open(db_file));
    LMV_TRY_VOID(c.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)"));
    return c;
}

}  // namespace lmv::db
