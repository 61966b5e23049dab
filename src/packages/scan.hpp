// Importing exhibits and backgrounds that were copied into the media tree by hand.
#pragma once
#include <filesystem>
#include <string>

#include "db/state.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace lmv::packages {

// Every folder directly below app_data_dir/sitepack (names beginning with "." excepted) that
// holds a model or a video becomes an exhibit, and every folder below sitepack/.环境 that holds a
// picture or a video becomes a background, unless one of that name exists. The database lock is
// held for the whole run. Folders are listed in byte order of their names, so the outcome is the
// same on every file system. Answers {"imported_exhibits": n, "imported_backgrounds": m}.
Result<ordered_json> scan_and_import(const std::filesystem::path& app_data_dir, db::DbState& db);

// "SELECT COUNT(*) FROM backgrounds WHERE name = ?1" on a locked connection.
Result<int64_t> count_backgrounds_named(db::Connection& conn, const std::string& name);

}  // namespace lmv::packages
