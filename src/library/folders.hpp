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

// The folders of the media tree that belong to no exhibit: the asset library, the backgrounds
// and the application's own. No exhibit removal ever takes them, whatever a row names.
bool is_reserved_media_folder(std::string_view name);

// An exhibit folder is removed in two steps: renamed to a tombstone (one atomic step, under a
// name the scan of the media tree skips), then removed. A removal cut short leaves a tombstone,
// never a half folder under the exhibit's name that the next scan would bring back.
// `undo` renames the tombstone back (when the row cannot be deleted after all).
struct Tombstone {
    std::string name;  // empty: nothing was there
};
Result<Tombstone> bury_folder(const fs::path& base, std::string_view name);
Status unbury_folder(const fs::path& base, const Tombstone& t, std::string_view name);
// Removes the tombstones a cut-short removal left directly below `base`; gives how many.
size_t remove_tombstones(const fs::path& base);

// The path between double quotes, with backslashes and double quotes escaped, as log lines
// show paths.
std::string quoted_path(std::string_view path);

}  // namespace lmv::library
