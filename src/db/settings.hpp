// The settings table and the project directory setting.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace lmv::db {

// The project directory: the `project_dir` setting, or the application data directory's
// sitepack folder when it is unset, empty or the seeded value.
std::filesystem::path get_project_dir_setting(Connection& c, const std::filesystem::path& app_data_dir);

}  // namespace lmv::db
