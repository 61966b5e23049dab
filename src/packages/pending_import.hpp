// Restoring a package staged by the previous run; called by setup before lmv.db is opened.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace lmv::packages {

// nullopt: nothing staged. A text: the package was applied, and the text is logged as info.
// An error: the restore failed; setup logs it and goes on with what is in place.
// An applied package keeps the previous library as a backup until the application has started
// on it: setup calls finish_pending_import once the database has opened (the backup and the
// staging go), or revert_pending_import with the reason when it cannot (the previous library
// comes back; the staging is kept for the next start when the reason is a passing fault of the
// machine, such as a full disk, and discarded otherwise).
enum class Reverted { nothing, discarded, kept };
Result<std::optional<std::string>> apply_pending_import(const std::filesystem::path& app_data_dir);
void finish_pending_import(const std::filesystem::path& app_data_dir);
Result<Reverted> revert_pending_import(const std::filesystem::path& app_data_dir, std::string_view reason = {});

}  // namespace lmv::packages
