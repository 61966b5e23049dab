#include "packages/scan.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "packages/fs_ops.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::packages {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBackgroundDir = ".环境";

struct Listed {
    fs::path path;
    std::string name;       // as text
    std::string extension;  // lower case, without the dot; empty when there is none
    bool is_dir = false;
};

// The folder's entries in byte order of their names, whatever order the file system keeps. A
// name that no stored path can carry (not UTF-8, or holding "\") is left out with a warning that
// names it: a row made from it would name no file, or another one. A folder that cannot be listed
// fails the scan with the system's text and the folder, so the operator can tell which one stands
// in the way.
Result<std::vector<Listed>> list_sorted(const fs::path& dir) {
    std::vector<Listed> out;
    std::error_code ec;
    auto failed = [&] { return fail(os_error_text(ec) + ": " + util::path_text(dir)); };
    fs::directory_iterator it(dir, ec);
    if (ec) return failed();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return failed();
        const auto& p = it->path();
        if (!portable_name(p.filename().native())) {
            LMV_WARN("app_lib", "[scan_and_import] 跳过名称不是有效 UTF-8 或含有 \\ 的条目: {}", util::path_text(p));
            continue;
        }
        std::error_code dec;
        Listed l{p, p.filename().native(), {}, it->is_directory(dec)};
        l.extension = util::ascii_lower(p.extension().native());
        if (!l.extension.empty()) l.extension.erase(0, 1);
        out.push_back(std::move(l));
    }
    if (ec) return failed();
    std::sort(out.begin(), out.end(),
              [](const Listed& a, const Listed& b) { return a.path.filename().native() < b.path.filename().native(); });
    return out;
}

// The file's whole content when it is readable UTF-8 text.
std::optional<std::string> read_utf8(const fs::path& file) {
    auto text = read_text_file(file);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

int64_t count_or_zero(db::Connection& conn, const char* sql, const std::string& name) {
    auto st = conn.prepare(sql);
    if (!st || !st->bind(1, db::text(name))) return 0;
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

struct ExhibitSlots {
    std::optional<std::string> description, preview, model, video, audio, config;
};

ExhibitSlots read_exhibit_folder(const std::vector<Listed>& entries, const std::string& folder) {
    ExhibitSlots s;
    for (const auto& e : entries) {
        const auto& x = e.extension;
        if (x.empty()) continue;
        std::string stored = "/sitepack/" + folder + "/" + e.name;
        if (x == "glb") {
            s.model = stored;
        } else if (x == "mp4" || x == "mov" || x == "webm") {
            if (e.name.size() >= 5 && e.name.starts_with("empty")) continue;
            s.video = stored;
        } else if (x == "jpg" || x == "png") {
            if (!s.preview) s.preview = stored;
        } else if (x == "txt") {
            s.description = read_utf8(e.path);
        } else if (x == "json") {
            s.config = read_utf8(e.path);
        } else if (x == "mp3" || x == "wav") {
            s.audio = stored;
        }
    }
    return s;
}

Result<int64_t> import_exhibits(db::Connection& conn, const fs::path& root) {
    LMV_TRY(auto listed, list_sorted(root));
    int64_t inserted = 0;
    for (const auto& dir : listed) {
        if (!dir.is_dir || dir.path.filename().native().starts_with(".")) continue;
        const std::string& folder = dir.name;
        LMV_TRY(auto entries, list_sorted(dir.path));
        auto s = read_exhibit_folder(entries, folder);
        if (!s.model && !s.video) continue;
        if (count_or_zero(conn, "SELECT COUNT(*) FROM exhibits WHERE project_name = ?1", folder) > 0) continue;
        // Folders made by the user interface carry generated names that are the folder_name of an
        // exhibit with another project_name; they are in the library already.
        if (count_or_zero(conn, "SELECT COUNT(*) FROM exhibits WHERE folder_name = ?1", folder) > 0) continue;
        auto v = [](const std::optional<std::string>& o) { return db::text(o.value_or("")); };
        LMV_TRY(auto n, db::execute(conn,
                                   "INSERT INTO exhibits (project_name, description, preview_path, model_path, "
                                   "video_path, item_type, audio_path, config_json, sort_order, folder_name) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                                   {db::text(folder), v(s.description), v(s.preview), v(s.model), v(s.video),
                                    db::text(s.model ? "m3d" : "vd"), v(s.audio), v(s.config),
                                    db::text(std::to_string(inserted)), db::text(folder)}));
        (void)n;
        ++inserted;
    }
    return inserted;
}

Result<int64_t> import_backgrounds(db::Connection& conn, const fs::path& root) {
    const fs::path bg_root = root / kBackgroundDir;
    if (!lies_at(bg_root)) return 0;
    LMV_TRY(auto listed, list_sorted(bg_root));
    int64_t inserted = 0;
    for (const auto& dir : listed) {
        if (!dir.is_dir) continue;
        const std::string& folder = dir.name;
        LMV_TRY(auto entries, list_sorted(dir.path));
        std::optional<std::string> preview, video;
        for (const auto& e : entries) {
            std::string stored = std::string("/sitepack/") + kBackgroundDir + "/" + folder + "/" + e.name;
            if (e.extension == "jpg" || e.extension == "png") {
                if (!preview) preview = stored;
            } else if (e.extension == "mp4") {
                video = stored;
            }
        }
        // A video is the source whatever order the folder lists its files in; a picture only
        // stands in when there is no video.
        auto source = video ? video : preview;
        if (!source) continue;
        auto existing = count_backgrounds_named(conn, folder);
        if (existing && *existing > 0) continue;
        LMV_TRY(auto n, db::execute(conn,
                                   "INSERT INTO backgrounds (name, preview_path, src_path, item_type, sort_order) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                                   {db::text(folder), db::text(preview.value_or("")), db::text(*source),
                                    db::text(video ? "video" : "img"), db::text(std::to_string(inserted))}));
        (void)n;
        ++inserted;
    }
    return inserted;
}

}  // namespace

Result<int64_t> count_backgrounds_named(db::Connection& conn, const std::string& name) {
    LMV_TRY(auto st, conn.prepare("SELECT COUNT(*) FROM backgrounds WHERE name = ?1"));
    LMV_TRY_VOID(st.bind(1, db::text(name)));
    LMV_TRY(bool row, st.step());
    return row ? st.column_int(0) : int64_t{0};
}

Result<ordered_json> scan_and_import(const fs::path& app_data_dir, db::DbState& db) {
    const fs::path root = app_data_dir / "sitepack";
    LMV_TRY(auto guard, db.lock());
    auto& conn = guard.conn();
    int64_t exhibits = 0, backgrounds = 0;
    if (lies_at(root)) {
        LMV_TRY(exhibits, import_exhibits(conn, root));
        LMV_TRY(backgrounds, import_backgrounds(conn, root));
    }
    (void)conn.exec("COMMIT");
    ordered_json out;
    out["imported_exhibits"] = exhibits;
    out["imported_backgrounds"] = backgrounds;
    return out;
}

}  // namespace lmv::packages
