/*
 * Stores a file uploaded for an exhibit: the exhibit's id leads to its folder through the
 * database, and the bytes are then saved under that folder.
 */
#include "db/state.hpp"
#include "media/upload_store.hpp"
#include "util/log.hpp"

namespace lmv::media {

Result<UploadedFile> upload_file(shell::App& app, db::DbState& db, int64_t exhibit_id, std::string_view original_name,
                                 std::span<const uint8_t> file_data) {
    LMV_INFO("app_lib", "[upload_file] 开始上传: exhibit_id={}, original_name={}", exhibit_id, original_name);
    std::string folder;
    {
        // The lock covers the lookup only; the file is written without it.
        LMV_TRY(auto g, db.lock());
        // folder_name takes precedence; project_name stands in only where folder_name is NULL.
        auto st = g->prepare("SELECT COALESCE(folder_name, project_name) FROM exhibits WHERE id = ?1");
        if (!st) return fail("获取展品信息失败: " + st.error());
        if (auto b = st->bind(1, db::integer(exhibit_id)); !b) return fail("获取展品信息失败: " + b.error());
        auto row = st->step();
        if (!row) return fail("获取展品信息失败: " + row.error());
        if (!*row) return fail(std::string("获取展品信息失败: ") + db::kNoRows);
        // True only when both columns are NULL, so there is no folder to save into and the upload
        // ends before anything is written.
        if (st->is_null(0)) return fail("获取展品信息失败: Invalid column type Null at index: 0");
        folder = st->column_text(0);
        LMV_INFO("app_lib", "[upload_file] 获取到 folder_name: {}", folder);
    }
    return save_uploaded_file(app, folder, original_name, file_data);
}

}  // namespace lmv::media
