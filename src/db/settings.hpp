// The settings table, the project directory setting, the project's env.json and the install
// step of a staged package.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace lmv::db {

// The project directory: the `project_dir` setting ("sitepack" when unreadable) taken as is
// when it begins with "/" or holds ":", else below the application data directory.
std::filesystem::path get_project_dir_setting(Connection& c, const std::filesystem::path& app_data_dir);

// The stored value, nullopt for no row or NULL. Fails only when the statement cannot be prepared.
Result<std::optional<std::string>> get_setting(Connection& c, std::string_view key);

// Writes the value and stamps the row; then a stray "COMMIT" whose outcome is ignored.
Status set_setting(Connection& c, std::string_view key, std::string_view value);

// The parsed env.json of the project directory, null when the file is absent. Opens its own
// connection to the application data directory's lmv.db.
Result<json> read_env_json(const std::filesystem::path& app_data_dir);

struct StagedPackagePaths {
    std::filesystem::path live_sitepack;
    std::filesystem::path sitepack_backup;
    std::filesystem::path live_db;
    std::filesystem::path db_backup;
    std::filesystem::path staged_sitepack;
    std::filesystem::path staged_db;
};
using SettingPairs = std::vector<std::pair<std::string, std::string>>;

// Moves the live tree and database aside, the staged ones into place, and writes `pairs` into
// the new database in one transaction. Stops at the first failure; moves done stay done.
Status install_staged_package(const StagedPackagePaths& paths, const SettingPairs& pairs);

}  // namespace lmv::db
