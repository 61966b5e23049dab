/*
 * Stores uploaded files as assets and lists, renames and deletes them; one asset_library row
 * stands for a file and its optional preview. An upload stores the file first and inserts the row
 * second, and takes the file away again when the insert fails. A deletion claims the asset, reads
 * its paths, removes the files and then the row; it holds the database lock for each of the two
 * statements but not while files are removed. Items become JSON through two writers that have to
 * agree on keys, order and nulls.
 */
#include "media/assets.hpp"

#include "db/records.hpp"
#include "media/ffmpeg.hpp"
#include "media/project_files.hpp"
#include "media/upload_store.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace lmv::media {
namespace {

constexpr const char* kLog = "app_lib";

// The search text is matched as typed: "%" and "_" are what operators put in file names
// ("crane_v2", "100%"), not wildcards, so they and the escape character itself are escaped.
constexpr char kLikeEscape = '\\';

// Turns the search text into a LIKE pattern that finds it anywhere in a value: "100%" becomes
// "%100\%%", where only the outer signs are wildcards. It works only in a LIKE that names the
// backslash in its ESCAPE clause. Empty text gives "%%", which matches every text that is not
// NULL.
std::string contains_pattern(const std::string& text) {
    std::string pat = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == kLikeEscape) pat += kLikeEscape;
        pat += c;
    }
    return pat + "%";
}

// The second half of both uploads: `r` describes a file that is already stored, and this adds its
// row and builds the item to return. `tag` only names the calling upload in the log.
Result<AssetItem> record_upload(shell::App& app, db::DbState& db, const char* tag, const UploadedFile& r, const std::string& original,
                                const std::optional<std::string>& name,
                                const std::optional<std::vector<std::string>>& tags) {
    AssetItem a;
    a.asset_type = r.file_type;
    // Only an absent name is derived from the original one; a given name is kept as it is, even
    // when empty.
    a.name = name ? *name : asset_name_from(original);
    a.original_name = original;
    a.file_path = r.relative_path;
    a.preview_path = r.thumbnail_path;
    a.file_size = static_cast<int64_t>(r.file_size);
    a.tags = tags_text(tags);
    {
        LMV_TRY(auto g, db.lock());
        auto ins = insert_asset_library_row(*g, a.asset_type, a.name, a.original_name, a.file_path, a.preview_path,
                                            a.file_size, a.tags);
        if (!ins) {
            // A stored file without its row would be found by nothing and never removed.
            (void)delete_project_file(app, a.file_path);
            if (a.preview_path) (void)delete_project_file(app, *a.preview_path);
            return fail("保存资产记录失败: " + ins.error());
        }
        // Read under the same lock as the insert: the connection reports its latest insert, so
        // another thread's insert in between would give this item a foreign id.
        a.id = g->last_insert_rowid();
    }
    LMV_INFO(kLog, "[{}] 资产上传成功: id={}, path={}", tag, a.id, a.file_path);
    // The insert does not set created_at and the row is not read back, so the returned item
    // carries the time of this moment, not the stored value.
    a.created_at = util::local_timestamp();
    return a;
}

}  // namespace

ordered_json to_json(const AssetItem& a) {
    ordered_json j;
    j["id"] = a.id;
    j["asset_type"] = a.asset_type;
    j["name"] = a.name;
    j["original_name"] = a.original_name;
    j["file_path"] = a.file_path;
    // A missing preview is written as null, so the key is present in every item.
    j["preview_path"] = a.preview_path ? ordered_json(*a.preview_path) : ordered_json(nullptr);
    j["file_size"] = a.file_size;
    j["tags"] = a.tags;
    j["created_at"] = a.created_at;
    return j;
}

// ordered_json keeps the order of insertion, so the keys here follow the assignments in to_json
// one for one. A field added, moved or renamed there needs the same change here.
void append_json(std::string& out, const AssetItem& a) {
    out += "{\"id\":";
    db::append_json_int(out, a.id);
    out += ",\"asset_type\":";
    db::append_json_string(out, a.asset_type);
    out += ",\"name\":";
    db::append_json_string(out, a.name);
    out += ",\"original_name\":";
    db::append_json_string(out, a.original_name);
    out += ",\"file_path\":";
    db::append_json_string(out, a.file_path);
    out += ",\"preview_path\":";
    db::append_json_opt(out, a.preview_path);
    out += ",\"file_size\":";
    db::append_json_int(out, a.file_size);
    out += ",\"tags\":";
    db::append_json_string(out, a.tags);
    out += ",\"created_at\":";
    db::append_json_string(out, a.created_at);
    out.push_back('}');
}

// The keys and numbers take under 150 bytes; the tags are JSON text, whose quotes are escaped.
size_t json_size_hint(const AssetItem& a) {
    return 150 + a.asset_type.size() + a.name.size() + a.original_name.size() + a.file_path.size() +
           (a.preview_path ? a.preview_path->size() : 0) + a.tags.size() * 3 / 2 + a.created_at.size();
}

// Absent filters add no condition, so without either one the whole table is returned; with both, a
// row has to meet both. Caller text reaches the statement only as bound parameters, never as part
// of the SQL.
Result<std::vector<AssetItem>> list_assets(db::DbState& db, const std::optional<std::string>& asset_type,
                                           const std::optional<std::string>& search) {
    LMV_TRY(auto g, db.lock());
    std::string sql =
        "SELECT id, asset_type, name, original_name, file_path, preview_path, file_size, tags, created_at FROM "
        "asset_library";
    std::vector<std::string> conds;
    std::vector<db::Value> params;
    if (asset_type) {
        conds.push_back("asset_type = ?1");
        params.push_back(db::text(*asset_type));
    }
    if (search) {
        // Parameter numbers continue after those already used: with a type filter the search takes
        // ?2 and ?3, without one ?1 and ?2.
        auto n = params.size();
        // The tags are a JSON array: the search looks at each tag, or every row would match the
        // brackets, quotes and commas of its stored text. A text that is no array (written by
        // something else) is matched as it stands.
        const std::string name_p = "?" + std::to_string(n + 1), tag_p = "?" + std::to_string(n + 2);
        conds.push_back("(name LIKE " + name_p +
                        " ESCAPE '\\' OR CASE WHEN json_valid(tags) AND json_type(tags) = 'array' THEN EXISTS "
                        "(SELECT 1 FROM json_each(tags) WHERE json_each.value LIKE " +
                        tag_p + " ESCAPE '\\') ELSE tags LIKE " + tag_p + " ESCAPE '\\' END)");
        std::string pat = contains_pattern(*search);
        params.push_back(db::text(pat));
        // The same pattern a second time, for the tag parameter. That number occurs twice in the
        // SQL but takes one value, so two values are bound for three LIKEs.
        params.push_back(db::text(pat));
    }
    if (!conds.empty()) {
        sql += " WHERE ";
        for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : "") + conds[i];
    }
    sql += " ORDER BY created_at DESC";
    LMV_TRY(auto st, g->prepare(sql));
    LMV_TRY_VOID(st.bind_all(params));
    std::vector<AssetItem> out;
    for (;;) {
        LMV_TRY(bool row, st.step());
        if (!row) break;
        // Columns count from 0 in the order of the SELECT. A NULL in one of these fails the whole
        // listing instead of dropping the row; preview_path, column 5, is left out because it may
        // be NULL.
        for (int col : {1, 2, 3, 4, 7, 8})
            if (st.is_null(col))
                return fail("Invalid column type Null at index: " + std::to_string(col) + ", name: " +
                            sqlite3_column_name(st.handle(), col));
        AssetItem a;
        a.id = st.column_int(0);
        a.asset_type = st.column_text(1);
        a.name = st.column_text(2);
        a.original_name = st.column_text(3);
        a.file_path = st.column_text(4);
        a.preview_path = st.column_opt_text(5);
        a.file_size = st.column_int(6);
        a.tags = st.column_text(7);
        a.created_at = st.column_text(8);
        out.push_back(std::move(a));
    }
    return out;
}

Status rename_asset(db::DbState& db, int64_t id, const std::string& name) {
    LMV_TRY(auto g, db.lock());
    LMV_TRY(int changed, db::execute(*g, "UPDATE asset_library SET name = ?1 WHERE id = ?2", {db::text(name), db::integer(id)}));
    // SQLite counts a matched row as changed even when the new name equals the old one, so 0 means
    // that no row has this id.
    if (changed == 0) return fail("资产不存在");
    return {};
}

// The claim is held until the function returns, so it spans both locked sections and the file
// removal between them. If the id is already claimed, the call fails at once instead of waiting.
Status delete_asset(shell::App& app, db::DbState& db, int64_t id) {
    // A compression of this asset would put its output back after the file is gone.
    AssetClaim claim(id);
    if (!claim) return fail(kAssetBusyText);
    std::string file_path;
    std::optional<std::string> preview_path;
    {
        // The paths are copied out in this block, so the lock is released before the disk is
        // touched.
        LMV_TRY(auto g, db.lock());
        LMV_TRY(auto st, g->prepare("SELECT file_path, preview_path FROM asset_library WHERE id = ?1"));
        if (auto b = st.bind(1, db::integer(id)); !b) return fail("资产不存在: " + b.error());
        auto row = st.step();
        if (!row) return fail("资产不存在: " + row.error());
        if (!*row) return fail(std::string("资产不存在: ") + db::kNoRows);
        if (st.is_null(0)) return fail("资产不存在: Invalid column type Null at index: 0, name: file_path");
        file_path = st.column_text(0);
        preview_path = st.column_opt_text(1);
    }
    (void)delete_project_file(app, file_path);
    if (preview_path) (void)delete_project_file(app, *preview_path);
    {
        LMV_TRY(auto g, db.lock());
        auto r = db::execute(*g, "DELETE FROM asset_library WHERE id = ?1", {db::integer(id)});
        if (!r) return fail("删除资产记录失败: " + r.error());
    }
    LMV_INFO(kLog, "[delete_asset] 已删除资产 id={}", id);
    return {};
}

// Works on a connection the caller already holds and takes no lock itself. The id and created_at
// are not in the column list, so the table supplies them; the caller reads the id from the
// connection.
Status insert_asset_library_row(db::Connection& c, const std::string& asset_type, const std::string& name,
                                const std::string& original_name, const std::string& file_path,
                                const std::optional<std::string>& preview_path, int64_t file_size,
                                const std::string& tags) {
    auto r = db::execute(c,
                         "INSERT INTO asset_library (asset_type, name, original_name, file_path, preview_path, "
                         "file_size, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         {db::text(asset_type), db::text(name), db::text(original_name), db::text(file_path),
                          db::opt_text(preview_path), db::integer(file_size), db::text(tags)});
    if (!r) return fail(r.error());
    return {};
}

// Both kinds of slash separate components, and trailing ones are dropped first:
// "models\crane.v2.glb/" gives "crane.v2".
std::string asset_name_from(std::string_view o) {
    std::string_view s = o;
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    auto cut = s.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? s : s.substr(cut + 1);
    // Without a usable last component, as in "/" or "a/..", the whole original text becomes the
    // name, so only an empty original gives an empty name.
    if (last.empty() || last == "..") return std::string(o);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
}

// An absent list and an empty one both give "[]", so the stored text is an array in either case.
std::string tags_text(const std::optional<std::vector<std::string>>& tags) {
    ordered_json arr = ordered_json::array();
    if (tags)
        for (const auto& t : *tags) arr.push_back(t);
    // Serializing can throw, for example on a tag that is not valid UTF-8. The asset is then
    // stored without tags instead of the upload failing.
    try {
        return util::dump(arr);
    } catch (...) {
        return "[]";
    }
}

Result<AssetItem> upload_asset(shell::App& app, db::DbState& db, std::span<const uint8_t> file_data,
                               const std::string& original_name, const std::optional<std::string>& name,
                               const std::optional<std::vector<std::string>>& tags) {
    LMV_INFO(kLog, "[upload_asset] 开始上传资产: original_name={}, size={} bytes", original_name, file_data.size());
    LMV_TRY(auto rec, save_uploaded_file(app, kAssetsProject, original_name, file_data));
    return record_upload(app, db, "upload_asset", rec, original_name, name, tags);
}

Result<AssetItem> upload_asset_from_path(shell::App& app, db::DbState& db, const std::string& source_path,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::vector<std::string>>& tags) {
    LMV_INFO(kLog, "[upload_asset_from_path] 开始上传资产: source_path={}", source_path);
    // The caller gives only a path here, so the original name comes from the record of the stored
    // file.
    LMV_TRY(auto rec, save_uploaded_file_from_path(app, kAssetsProject, source_path));
    return record_upload(app, db, "upload_asset_from_path", rec, rec.original_name, name, tags);
}

}  // namespace lmv::media
