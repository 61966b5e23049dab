// An exhibit's display configuration document: assembled from the exhibit row, its side tables
// (animation, annotation points, buttons, images) and the stored text; saved back into all of
// them in one transaction; and the screen position of one annotation point moved in both the
// point's row and the stored text.
#pragma once
#include <cstdint>
#include <string>

#include "db/state.hpp"
#include "util/json.hpp"

namespace lmv::library {

inline constexpr const char* kPointNotStored = "标注点尚未入库，请先保存完整配置";
inline constexpr const char* kDefaultHdrMap = "GSG_PRO_STUDIOS_METAL_039.jpg";

Result<json> get_exhibit_config(db::DbState& db, int64_t exhibit_id);
Status save_exhibit_config(db::DbState& db, int64_t exhibit_id, const json& config);
Status save_tpoint_screen_pos(db::DbState& db, int64_t exhibit_id, const std::string& point_key, double x, double y);

// The text `save_exhibit_config` stores for `config`: compact, sorted, without the members
// the exhibit row itself carries (`config_json`, `id`, `project_name`, `description`).
std::string stored_config_text(const json& config);

}  // namespace lmv::library
