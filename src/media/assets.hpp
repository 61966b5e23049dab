// The asset library: files uploaded into sitepack/.assets, one asset_library row each.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/state.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace lmv::media {

inline constexpr const char* kAssetsProject = ".assets";

struct AssetItem {
    int64_t id = 0;
    std::string asset_type;
    std::string name;
    std::string original_name;
    std::string file_path;
    std::optional<std::string> preview_path;
    int64_t file_size = 0;
    std::string tags;  // the JSON array text as stored
    std::string created_at;
};

ordered_json to_json(const AssetItem& a);
// The same form appended straight to a text (db::list_json writes a list of them): byte for
// byte what util::dump(to_json(a)) gives.
void append_json(std::string& out, const AssetItem& a);
size_t json_size_hint(const AssetItem& a);

Result<std::vector<AssetItem>> list_assets(db::DbState& db, const std::optional<std::string>& asset_type,
                                           const std::optional<std::string>& search);
Status rename_asset(db::DbState& db, int64_t id, const std::string& name);
Status delete_asset(shell::App& app, db::DbState& db, int64_t id);

Status insert_asset_library_row(db::Connection& c, const std::string& asset_type, const std::string& name,
                                const std::string& original_name, const std::string& file_path,
                                const std::optional<std::string>& preview_path, int64_t file_size,
                                const std::string& tags);

// The display name an upload gets without one: the original name's final component without its
// last extension ("scene.final.gltf" → "scene.final"; ".glb" stays ".glb").
std::string asset_name_from(std::string_view original_name);
// Compact JSON array text; non-ASCII characters as themselves.
std::string tags_text(const std::optional<std::vector<std::string>>& tags);

Result<AssetItem> upload_asset(shell::App& app, db::DbState& db, std::span<const uint8_t> file_data,
                               const std::string& original_name, const std::optional<std::string>& name,
                               const std::optional<std::vector<std::string>>& tags);
Result<AssetItem> upload_asset_from_path(shell::App& app, db::DbState& db, const std::string& source_path,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::vector<std::string>>& tags);

}  // namespace lmv::media
