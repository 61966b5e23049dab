// Restoring a package staged by the previous run; called by setup before lmv.db is opened.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.hpp"

namespace lmv::packages {

// nullopt: nothing staged. A text: the package was applied, and the text is logged as info.
// An error: the restore failed; setup logs it and goes on with what is in place.
Result<std::optional<std::string>> apply_pending_import(const std::filesystem::path& app_data_dir);

}  // namespace lmv::packages
