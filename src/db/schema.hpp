// The schema of lmv.db: created or brought up to date at every start.
#pragma once
#include <filesystem>

#include "db/sqlite.hpp"

namespace lmv::db {

// Opens (creating when missing) the database file, creates the tables and indexes, adds the
// columns older files lack, seeds the settings and moves old configuration JSON into columns.
Result<Connection> init_db(const std::filesystem::path& db_file);

}  // namespace lmv::db
