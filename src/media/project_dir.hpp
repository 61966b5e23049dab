// The project directory: its setting, its move to a new place (with a dry-run preview) and the
// rewrite of the exhibits' stored media paths that goes with the move.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace lmv::media {

struct MigrationResult {
    std::string old_dir;
    std::string new_dir;
    int64_t total_files = 0;
    int64_t copied_files = 0;
    std::vector<std::string> failed_files;
    bool old_dir_deleted = false;
    std::string dir_to_save;
    // Set when the removal of the old directory was asked for and not done: why, for the operator.
    std::optional<std::string> old_dir_kept_reason;
};

struct MigrationPreview {
    std::string old_dir;
    std::string new_dir;
    int64_t file_count = 0;
    int64_t dir_count = 0;
    uint64_t total_size_bytes = 0;
    double total_size_mb = 0;
    bool target_exists = false;
    bool target_has_content = false;
    bool can_migrate = false;
};

ordered_json to_json(const MigrationResult& r);
ordered_json to_json(const MigrationPreview& p);

Result<std::string> get_project_directory(shell::App& app);
Status set_project_directory(shell::App& app, const std::string& dir);
Result<MigrationResult> migrate_project_directory(shell::App& app, const std::string& new_dir, bool delete_old);
Result<MigrationPreview> get_migration_preview(shell::App& app, const std::string& new_dir);

// A stored media path after the project directory moved from `old_dir` to `new_dir` (their text
// forms): a path that starts with the old directory, at a component boundary, starts with the
// new one instead; every other path ("/sitepack/..." and relative forms included, which do not
// name the old directory) is returned unchanged.
std::string rewrite_media_path(std::string_view path, std::string_view old_dir, std::string_view new_dir);

// A migration records where it copies to before it writes there; a start that finds the record
// (the migration was killed) removes the temporaries the copy left in that directory. The
// setting and the rows change in one transaction, so nothing else is ever half done.
inline constexpr const char* kMigrationIntentName = "migration-intent.json";
void recover_interrupted_migration(const std::filesystem::path& app_data_dir);

// The text for a directory argument that is not a plain absolute path.
std::string invalid_dir_text(std::string_view dir);

}  // namespace lmv::media
