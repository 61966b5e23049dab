// The backgrounds shown behind the exhibits.
#pragma once
#include <cstdint>
#include <vector>

#include "db/records.hpp"
#include "db/state.hpp"
#include "shell/path_resolver.hpp"

namespace lmv::library {

// Every background in list order, the preview and source paths resolved for display.
Result<std::vector<db::BackgroundItem>> get_backgrounds(const shell::PathResolver& paths, db::DbState& db);
// Updates the background named by `item.id`, or inserts a new one; gives its row id. An image
// background ("img") without a preview uses its source as the preview.
Result<int64_t> save_background(const shell::PathResolver& paths, db::DbState& db, const db::BackgroundItem& item);
// Removes the row only; the media files stay.
Status delete_background(db::DbState& db, int64_t id);

}  // namespace lmv::library
