// Restoring a package staged by the previous run; called by setup before lmv.db is opened.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.hpp"

namespace lmv::packages {

// nullopt: nothing staged. A text: the package was applied, and the text is logged as info.
// An error: the restore failed; setup logs it and goes on with what is in place.
// An applied package keeps the previous library as a backup until the application has started
// on it: setup calls finish_pending_import once the database has opened (the backup and the
// staging go), or revert_pending_import when it cannot (the previous library comes back; true
// when it did).
Result<std::optional<std::string>> apply_pending_import(const std::filesystem::path& app_data_dir);
void finish_pending_import(const std::filesystem::path& app_data_dir);
Result<bool> revert_pending_import(const std::filesystem::path& app_data_dir);

}  // namespace lmv::packages
