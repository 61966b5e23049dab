/*
 * Lists, writes and deletes rows of the backgrounds table over the shared connection. Each
 * function takes the lock first and holds the guard until it returns, so a poisoned state fails
 * before any SQL runs. Paths are normalized on the way into the table and resolved on the way out.
 */
#include "library/backgrounds.hpp"

#include "db/media_paths.hpp"

namespace lmv::library {

Result<std::vector<db::BackgroundItem>> get_backgrounds(const shell::PathResolver& paths, db::DbState& state) {
    LMV_TRY(auto app_data, paths.app_data_dir());
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    LMV_TRY(auto st, c.prepare(db::kBackgroundListSql));
    std::vector<db::BackgroundItem> items;
    for (;;) {
        LMV_TRY(bool row, st.step());
        if (!row) break;
        LMV_TRY(auto item, db::background_item_from_row(st));
        items.push_back(std::move(item));
    }
    // Resolving starts once the rows are read to the end; the resolver works on the same
    // connection, under the guard still held.
    db::MediaPathResolver paths_of(c, app_data);
    for (auto& b : items) {
        b.preview_path = paths_of.resolve(b.preview_path);
        // The source path is a plain string, so one that cannot be resolved becomes empty, while
        // the preview may stay without a value.
        b.src_path = paths_of.resolve(b.src_path).value_or("");
    }
    return items;
}

Result<int64_t> save_background(const shell::PathResolver&, db::DbState& state, const db::BackgroundItem& item) {
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    std::string src = db::normalize_media_path(item.src_path);
    std::string preview;
    if (item.item_type == "img")
        preview = item.preview_path ? db::normalize_media_path(item.preview_path) : src;
    else
        preview = db::normalize_media_path(item.preview_path);

    int64_t result = 0;
    // The presence of an id picks the update; without one the row is inserted and SQLite assigns
    // the id.
    if (item.id) {
        LMV_TRY_VOID(db::execute(c,
                                 "UPDATE backgrounds SET name = ?1, preview_path = ?2, src_path = ?3, item_type = ?4, "
                                 "sort_order = ?5 WHERE id = ?6",
                                 {db::text(item.name), db::text(preview), db::text(src), db::text(item.item_type),
                                  db::integer(item.sort_order), db::integer(*item.id)}));
        result = *item.id;
    } else {
        LMV_TRY_VOID(db::execute(c,
                                 "INSERT INTO backgrounds (name, preview_path, src_path, item_type, sort_order) VALUES "
                                 "(?1, ?2, ?3, ?4, ?5)",
                                 {db::text(item.name), db::text(preview), db::text(src), db::text(item.item_type),
                                  db::integer(item.sort_order)}));
        // Read under the same lock as the insert, so another user of the shared connection cannot
        // insert in between.
        result = c.last_insert_rowid();
    }
    // Harmless outside a transaction; kept so a caller that did open one sees it closed.
    (void)c.exec("COMMIT");
    return result;
}

Status delete_background(db::DbState& state, int64_t id) {
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    LMV_TRY_VOID(db::execute(c, "DELETE FROM backgrounds WHERE id = ?1", {db::integer(id)}));
    (void)c.exec("COMMIT");
    return {};
}

}  // namespace lmv::library
