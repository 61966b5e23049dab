// The exhibit media folders under the application data directory's sitepack folder.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An exhibit folder is removed in steps: a tombstone folder is made beside it (under a name the
// scan of the media tree skips), the folder moves into it under its own name (one atomic step),
// the row goes, then the tombstone with everything in it. A removal cut short leaves a tombstone,
// never a half folder under the exhibit's name that the next scan would bring back, and the
// tombstone says which folder it holds. `unbury_folder` moves the folder back (when the row
// cannot be deleted after all); when a folder of that name has been made since, the entries join
// it where it holds none of their names, and only the rest stays in the tombstone.
struct Tombstone {
    std::string name;  // empty: nothing was there
};
Result<Tombstone> bury_folder(const fs::path& base, std::string_view name);
Status unbury_folder(const fs::path& base, const Tombstone& t, std::string_view name);

// What the start does with the tombstones a cut-short removal left directly below `base`: a
// folder whose name a row still uses (`still_named` true) goes back under that name; a tombstone
// whose folder no row names (false) is removed. One for which the rows cannot tell (nothing: the
// lookup failed) is kept for a later start, as removing it could take a kept exhibit's files.
struct TombstoneOutcome {
    std::vector<std::string> restored;  // folder names put back
    size_t removed = 0;
    std::vector<std::string> kept;  // tombstones neither put back nor removed, with the reason
};
TombstoneOutcome settle_tombstones(const fs::path& base,
                                   const std::function<std::optional<bool>(const std::string&)>& still_named);

// The path between double quotes, with backslashes and double quotes escaped, as log lines
// show paths.
std::string quoted_path(std::string_view path);

}  // namespace lmv::library
