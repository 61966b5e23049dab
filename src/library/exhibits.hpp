// The exhibit library: listing, saving, enabling, clearing the preview, removal with the
// exhibit's media folder, the default exhibit and the folder check.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "db/state.hpp"
#include "shell/path_resolver.hpp"
#include "util/json.hpp"

namespace lmv::library {

inline constexpr const char* kExhibitMissing = "展品不存在";
inline constexpr const char* kDefaultProjectName = "未命名展品";

// Every exhibit in list order, its four media paths resolved for display.
Result<std::vector<db::ExhibitItem>> get_exhibits(const shell::PathResolver& paths, db::DbState& db);
// Updates the exhibit named by `item.id`, or inserts a new one with a fresh folder name; gives
// the exhibit's row id.
Result<int64_t> save_exhibit(const shell::PathResolver& paths, db::DbState& db, const db::ExhibitItem& item);
Status set_exhibit_enabled(db::DbState& db, int64_t id, bool enabled);
Status clear_exhibit_preview(db::DbState& db, int64_t id);

// Deletes the row (its side-table rows go by cascade), then the exhibit's media folder.
Status delete_exhibit(const shell::PathResolver& paths, db::DbState& db, int64_t id);
// At start, before any command: a removal that a kill cut short leaves a tombstone in the media
// tree. When the exhibit's row is still there (the kill came before the row delete) its folder
// goes back; otherwise the removal is finished.
void recover_interrupted_removals(const std::filesystem::path& app_data_dir, db::Connection& c);
Status set_default_exhibit(db::DbState& db, int64_t id);
Result<std::optional<int64_t>> get_default_exhibit(db::DbState& db);

// An exhibit's files are present when its media folder exists, or any of its preview, model,
// video and audio files does (resolved as the list resolves them). The clean-up removes only
// exhibits with neither.
struct ExhibitFolderCheck {
    int64_t id = 0;
    std::string project_name;
    bool exists = false;
};
Result<std::vector<ExhibitFolderCheck>> check_exhibit_files(const shell::PathResolver& paths, db::DbState& db);
// [[id,"name",true],...]
json to_json(const std::vector<ExhibitFolderCheck>& checks);

}  // namespace lmv::library
