// Stored media paths: the form they are written in and the absolute path the UI receives.
//
// Stored forms: "/sitepack/..." (below the application data directory, so a library does not
// depend on where the data lies), Windows absolute forms (drive letter, "\\share", "//share"),
// URLs (anything with a colon), POSIX absolute paths ("/..." other than the short form) and
// paths relative to the project directory.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace lmv::db {

// Resolves the stored paths of one listing. The project directory setting is read at the first
// path that needs it and kept for the rest of the listing: the caller holds the database lock
// throughout, so the setting cannot change in between, and a 10,000-row list then costs one
// settings query instead of one per relative path.
class MediaPathResolver {
public:
    MediaPathResolver(Connection& c, const std::filesystem::path& app_data_dir);

    // The absolute form of a stored path, with "/" separators; nullopt for an absent or blank one.
    std::optional<std::string> resolve(const std::optional<std::string>& stored);

private:
    Connection& conn_;
    std::filesystem::path app_data_dir_;
    std::string app_data_text_;
    std::optional<std::string> project_text_;
};

// One path resolved on its own: reads the project directory setting when it needs it.
std::optional<std::string> resolve_media_path(Connection& c, const std::filesystem::path& app_data_dir,
                                              const std::optional<std::string>& stored);

// The text stored for a path the UI sends: trimmed, "/" separators, and cut down to the
// "/sitepack/..." short form when it lies inside a folder named sitepack (any ASCII case).
std::string normalize_media_path(const std::optional<std::string>& path);

// Joins `rel` onto `base` the way paths made on either system expect: a drive-letter `rel`
// replaces the base; a rooted `rel` keeps only the base's drive (none for a POSIX base);
// otherwise one separator between them. Text in, text out; separators are left as they are.
std::string join_media_path(std::string_view base, std::string_view rel);

}  // namespace lmv::db
