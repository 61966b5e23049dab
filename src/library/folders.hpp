// The exhibit media folders under the application data directory's sitepack folder.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace lmv::library {
namespace fs = std::filesystem;

// One plain path component: not empty, not "." or "..", and free of "/", "\\", ":" and NUL.
// Only such a name is ever removed from disk.
bool is_plain_folder_name(std::string_view name);

// Removes `base`/`name` and everything below it without following any symbolic link: a link
// (at the top or anywhere inside) is removed as a link, and its target is left alone. Nothing
// at that path is success with false; a file that is no directory fails with "Not a directory";
// the error is the system's text.
Result<bool> remove_folder_tree(const fs::path& base, std::string_view name);

// The path between double quotes, with backslashes and double quotes escaped, as log lines
// show paths.
std::string quoted_path(std::string_view path);

}  // namespace lmv::library
