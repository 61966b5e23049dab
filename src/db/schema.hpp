// The schema of lmv.db: created or brought up to date at every start.
#pragma once
#include <filesystem>
#include <string_view>

#include "db/sqlite.hpp"

namespace lmv::db {

// Opens (creating when missing) the database file, creates the tables and indexes, adds the
// columns older files lack, seeds the settings and moves old configuration JSON into columns.
Result<Connection> init_db(const std::filesystem::path& db_file);

// Whether `table` has a column `column` (false for a missing table).
Result<bool> column_exists(Connection& c, std::string_view table, std::string_view column);

// Copies the configuration JSON of rows written before the display columns existed (their
// `plus_mode` is NULL) into the columns and side tables. Each exhibit is written in its own
// transaction: a failure leaves that exhibit untouched, so it is handled again at the next start.
Status migrate_config_json(Connection& c);

// Runs one statement that takes no parameters and yields no rows.
Status exec_single(Connection& c, std::string_view sql);

// The table statements, as executed (also used by the staged-package install).
extern const std::string_view kCreateSettingsSql;

// A floating value as the shortest decimal text that reads back the same, never with an
// exponent and without a trailing ".0" (2.0 -> "2", 0.3 -> "0.3").
std::string real_text(double d);

}  // namespace lmv::db
