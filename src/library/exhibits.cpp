/*
 * Reads and changes rows of the exhibits table, and on removal keeps the folders under sitepack in
 * step with them. Functions given a DbState hold its lock from their first use of the connection
 * until they return; the start-up recovery gets a bare connection and takes no lock. Media paths
 * are normalized when saved and resolved when listed or checked. Removal, recovery and the folder
 * check must agree on which folder an exhibit owns: folder_name, or project_name when that is
 * NULL.
 */
#include "library/exhibits.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "db/ids.hpp"
#include "db/media_paths.hpp"
#include "db/columns.hpp"
#include "library/folders.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace lmv::library {
namespace fs = std::filesystem;
using db::Value;

namespace {

std::string id_text(const std::optional<int64_t>& id) { return id ? fmt::format("Some({})", *id) : "None"; }

}  // namespace

Result<std::vector<db::ExhibitItem>> get_exhibits(const shell::PathResolver& paths, db::DbState& state) {
    LMV_TRY(auto app_data, paths.app_data_dir());
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    LMV_TRY(auto st, c.prepare(db::kExhibitListSql));
    std::vector<db::ExhibitItem> items;
    for (;;) {
        LMV_TRY(bool row, st.step());
        if (!row) break;
        LMV_TRY(auto item, db::exhibit_item_from_row(st));
        items.push_back(std::move(item));
    }
    // The resolver works on the same connection, so it runs while the guard is still held. It
    // starts after the row loop has finished and is shared by the whole list.
    db::MediaPathResolver paths_of(c, app_data);
    for (auto& e : items) {
        e.preview_path = paths_of.resolve(e.preview_path);
        e.model_path = paths_of.resolve(e.model_path);
        e.video_path = paths_of.resolve(e.video_path);
        e.audio_path = paths_of.resolve(e.audio_path);
    }
    return items;
}

Result<int64_t> save_exhibit(const shell::PathResolver&, db::DbState& state, const db::ExhibitItem& item) {
    LMV_INFO("app_lib", "[save_exhibit] 接收到数据: id={}, project_name={}, item_type={}, is_enabled={}",
             id_text(item.id), item.project_name, item.item_type, item.is_enabled);
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    // The fallback name applies to updates as well as inserts, so saving an exhibit with its name
    // blanked stores the default name. A missing description likewise becomes empty text, not
    // NULL.
    std::string name = item.project_name.empty() ? std::string(kDefaultProjectName) : item.project_name;
    std::string description = item.description.value_or("");

    // With a stored video path and ?7 bound as '', NULLIF gives NULL and COALESCE falls back to
    // the stored path; a non-empty ?7 replaces it. The update leaves config_json and folder_name
    // alone, so a config_json carried by the item takes effect on insert only.
    if (item.id) {
        // An empty media path keeps the stored one; the preview is cleared by its own command.
        LMV_TRY_VOID(db::execute(
            c,
            "UPDATE exhibits SET project_name = ?1, description = ?2, sort_order = ?3, is_enabled = ?4, "
            "preview_path = COALESCE(NULLIF(?5, ''), preview_path), model_path = COALESCE(NULLIF(?6, ''), model_path), "
            "video_path = COALESCE(NULLIF(?7, ''), video_path), audio_path = COALESCE(NULLIF(?8, ''), audio_path), "
            "item_type = ?9, updated_at = CURRENT_TIMESTAMP WHERE id = ?10",
            {db::text(name), db::text(description), db::integer(item.sort_order), db::integer(item.is_enabled),
             db::text(db::normalize_media_path(item.preview_path)), db::text(db::normalize_media_path(item.model_path)),
             db::text(db::normalize_media_path(item.video_path)), db::text(db::normalize_media_path(item.audio_path)),
             db::text(item.item_type), db::integer(*item.id)}));
        return *item.id;
    }

    // The folder name comes from a random id, not from the project name. Since the update above
    // never writes folder_name, renaming an exhibit does not detach it from its folder.
    LMV_TRY(auto rid, db::random_id(12));
    std::string folder = "exhibit_" + rid;
    LMV_TRY_VOID(db::execute(
        c,
        "INSERT INTO exhibits (project_name, description, preview_path, model_path, video_path, item_type, "
        "audio_path, config_json, sort_order, folder_name, is_enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11)",
        {db::text(name), db::text(description), db::text(db::normalize_media_path(item.preview_path)),
         db::text(db::normalize_media_path(item.model_path)), db::text(db::normalize_media_path(item.video_path)),
         db::text(item.item_type), db::text(db::normalize_media_path(item.audio_path)),
         db::text(item.config_json.value_or("")), db::integer(item.sort_order), db::text(folder),
         db::integer(item.is_enabled)}));
    // Must be read before the guard is released, or another insert on this connection could change
    // the value.
    return c.last_insert_rowid();
}

Status set_exhibit_enabled(db::DbState& state, int64_t id, bool enabled) {
    LMV_TRY(auto guard, state.lock());
    LMV_TRY(int changed, db::execute(guard.conn(),
                                     "UPDATE exhibits SET is_enabled = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                                     {db::boolean(enabled), db::integer(id)}));
    // The count covers rows matched by the WHERE clause, not values that differ. Enabling an
    // exhibit that is already enabled therefore succeeds, and 0 means that no row has this id.
    if (changed == 0) return fail(kExhibitMissing);
    return {};
}

// Needed as a separate call because save_exhibit takes an empty preview path to mean "keep the
// stored one". Only the column is set to NULL; the image file is not touched.
Status clear_exhibit_preview(db::DbState& state, int64_t id) {
    LMV_TRY(auto guard, state.lock());
    LMV_TRY(int changed,
            db::execute(guard.conn(), "UPDATE exhibits SET preview_path = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                        {db::integer(id)}));
    if (changed == 0) return fail(kExhibitMissing);
    return {};
}

Status delete_exhibit(const shell::PathResolver& paths, db::DbState& state, int64_t id) {
    // Held through the disk work as well, so no other holder of this lock can change the row
    // between the folder move and the row delete.
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    std::string project_name;
    std::optional<std::string> folder_name;
    {
        // The inner block ends this statement before the folder moves and the DELETE runs, leaving
        // no open read on the connection. An unknown id fails here, before anything on disk is
        // touched.
        LMV_TRY(auto st, c.prepare("SELECT project_name, folder_name FROM exhibits WHERE id = ?1"));
        LMV_TRY_VOID(st.bind(1, db::raw_integer(id)));
        LMV_TRY(bool row, st.step());
        if (!row) return fail(db::kNoRows);
        LMV_TRY(project_name, db::col::text(st, 0));
        LMV_TRY(folder_name, db::col::opt_text(st, 1));
    }
    LMV_TRY(auto app_data, paths.app_data_dir());
    // Only NULL selects the project name. An empty folder_name is used as it stands and then fails
    // the plain-name test below.
    const std::string& name = folder_name ? *folder_name : project_name;
    auto base = app_data / "sitepack";
    // A name that is not one plain component (empty, "..", a separator, a drive) could reach
    // outside the exhibit folders, and a reserved folder (the asset library, the backgrounds)
    // belongs to no exhibit: the row goes, the disk is left alone.
    bool own_folder = is_plain_folder_name(name) && !is_reserved_media_folder(name);
    if (!own_folder && is_reserved_media_folder(name))
        LMV_WARN("app_lib", "展品文件夹为保留目录，未删除: {}", quoted_path(util::path_text(base / name)));
    // The folder first moves aside in one step, so that no kill midway leaves a half folder
    // under the exhibit's name; the row goes next; the tombstone last.
    Tombstone grave;
    // Starts as success and keeps a failed move until the row is deleted. The caller can thus
    // receive a folder error although the exhibit is already gone from the table.
    Status moved;
    if (own_folder) {
        auto buried = bury_folder(base, name);
        if (buried)
            grave = std::move(*buried);
        else
            moved = fail("删除文件夹失败: " + buried.error());  // the row still goes
    }
    util::crash_point("delete-exhibit-moved");
    // Wrapped in a lambda so that a failing LMV_TRY leaves only the lambda, and the folder can
    // still be put back below.
    auto row_gone = [&]() -> Status {
        LMV_TRY(auto st, c.prepare("DELETE FROM exhibits WHERE id = ?1"));
        LMV_TRY_VOID(st.bind(1, db::raw_integer(id)));
        LMV_TRY_VOID(st.run());
        return {};
    }();
    // With an empty tombstone the restore does nothing and succeeds. If it fails, that is only
    // logged and the caller gets the database error; the tombstone stays for the next start, which
    // finds the row and tries the restore again.
    if (!row_gone) {
        if (auto back = unbury_folder(base, grave, name); !back)
            LMV_ERROR("app_lib", "恢复展品文件夹失败: {}", back.error());
        return row_gone;
    }
    util::crash_point("delete-exhibit-row-gone");
    if (!moved) return moved;
    // An empty name means that nothing was moved: either the name was not eligible or no such
    // folder existed.
    if (grave.name.empty()) return {};
    auto removed = remove_folder_tree(base, grave.name);
    if (!removed) return fail("删除文件夹失败: " + removed.error());
    LMV_INFO("app_lib", "已删除文件夹: {}", quoted_path(util::path_text(base / name)));
    return {};
}

void recover_interrupted_removals(const fs::path& app_data_dir, db::Connection& c) {
    const auto base = app_data_dir / "sitepack";
    // A lookup that fails tells nothing: the tombstone then waits for a start that can tell.
    auto still_named = [&](const std::string& folder) -> std::optional<bool> {
        // Uses the same fallback as delete_exhibit. For a tombstone holding exhibit_ab, a count of
        // 1 sends the folder back, and 0 lets the removal finish.
        auto st = c.prepare("SELECT count(*) FROM exhibits WHERE COALESCE(folder_name, project_name) = ?1");
        if (!st || !st->bind(1, db::text(folder))) return std::nullopt;
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        return st->column_int(0) > 0;
    };
    auto outcome = settle_tombstones(base, still_named);
    for (const auto& name : outcome.restored)
        LMV_WARN("app_lib", "展品删除未完成, 已恢复展品文件夹: {}", quoted_path(util::path_text(base / name)));
    for (const auto& why : outcome.kept) LMV_WARN("app_lib", "未能清理中断的删除: {}", why);
}

Status set_default_exhibit(db::DbState& state, int64_t id) {
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    // Both updates commit together, so a failure between them cannot leave the table without its
    // previous default.
    LMV_TRY_VOID(c.exec("BEGIN TRANSACTION"));
    auto steps = [&]() -> Status {
        // Clearing comes first, because the reverse order would also wipe the new mark. Moving the
        // default from 3 to 7 sets 3 to 0, then 7 to 1.
        LMV_TRY_VOID(db::execute(c, "UPDATE exhibits SET is_default = 0"));
        LMV_TRY_VOID(db::execute(c, "UPDATE exhibits SET is_default = 1 WHERE id = ?1", {db::integer(id)}));
        // COMMIT belongs to the steps so that a failed commit also reaches the ROLLBACK below.
        return c.exec("COMMIT");
    };
    if (auto st = steps(); !st) {
        (void)c.exec("ROLLBACK");
        return st;
    }
    return {};
}

Result<std::optional<int64_t>> get_default_exhibit(db::DbState& state) {
    LMV_TRY(auto guard, state.lock());
    LMV_TRY(auto st, guard.conn().prepare("SELECT id FROM exhibits WHERE is_default = 1 LIMIT 1"));
    LMV_TRY(bool row, st.step());
    // Having no default is a success with an empty optional, distinct from a failed query.
    if (!row) return std::optional<int64_t>{};
    LMV_TRY(int64_t v, db::col::i64(st, 0));
    return std::optional<int64_t>(v);
}

Result<std::vector<ExhibitFolderCheck>> check_exhibit_files(const shell::PathResolver& paths, db::DbState& state) {
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    LMV_TRY(auto app_data, paths.app_data_dir());
    auto base = app_data / "sitepack";
    LMV_TRY(auto st, c.prepare("SELECT id, project_name, folder_name, preview_path, model_path, video_path, audio_path "
                               "FROM exhibits"));
    struct Row {
        int64_t id;
        std::string project_name;
        std::optional<std::string> folder_name;
        std::optional<std::string> media[4];
    };
    std::vector<Row> rows;
    for (;;) {
        LMV_TRY(bool row, st.step());
        if (!row) break;
        Row r;
        LMV_TRY(r.id, db::col::i64(st, 0));
        LMV_TRY(r.project_name, db::col::text(st, 1));
        LMV_TRY(r.folder_name, db::col::opt_text(st, 2));
        // Columns 3 to 6 are preview, model, video and audio, so the SELECT order and this offset
        // must change together.
        for (int i = 0; i < 4; ++i) {
            LMV_TRY(r.media[i], db::col::opt_text(st, 3 + i));
        }
        rows.push_back(std::move(r));
    }
    // Only a host path can be looked at: a URL or a path of another system stays "not here"
    // rather than being read relative to the working directory.
    auto present = [](const std::optional<std::string>& p) {
        if (!p || p->empty() || (*p)[0] != '/') return false;
        // The error_code overload keeps exists from throwing; a path that cannot be examined
        // counts as absent.
        std::error_code ec;
        return fs::exists(fs::path(*p), ec) && !ec;
    };
    std::vector<ExhibitFolderCheck> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        // May refer to r.project_name itself, so the move into the result has to stay after the
        // last use of name.
        const std::string& name = r.folder_name ? *r.folder_name : r.project_name;
        std::error_code ec;
        bool exists = fs::exists(base / name, ec) && !ec;
        // An exhibit made on the exhibit screen keeps its files in the asset library and never
        // gets a folder of its own; its files, found where the list finds them, keep it.
        for (int i = 0; i < 4 && !exists; ++i) exists = present(db::resolve_media_path(c, app_data, r.media[i]));
        out.push_back({r.id, std::move(r.project_name), exists});
    }
    return out;
}

json to_json(const std::vector<ExhibitFolderCheck>& checks) {
    // Starting from an explicit array makes an empty list serialize as [] and not as null.
    json out = json::array();
    for (const auto& c : checks) out.push_back(json::array({c.id, c.project_name, c.exists}));
    return out;
}

}  // namespace lmv::library
