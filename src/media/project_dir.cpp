#include "media/project_dir.hpp"

#include <cmath>
#include <sys/stat.h>

#include "db/records.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "media/files.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::media {
namespace {

constexpr const char* kLog = "app_lib";

struct Env {
    fs::path data_dir;
    db::Connection conn;
};

// The project-directory commands use a connection of their own for the length of the call.
Result<Env> open_env(shell::App& app) {
    LMV_TRY(auto data_dir, app.path().app_data_dir());
    LMV_TRY(auto conn, db::Connection::open(data_dir / "lmv.db"));
    return Env{std::move(data_dir), std::move(conn)};
}

Status store_project_dir(db::Connection& c, const std::string& value) {
    auto r = db::execute(c, "INSERT OR REPLACE INTO settings (key, value) VALUES ('project_dir', ?1)", {db::text(value)});
    if (!r) return fail(r.error());
    return {};
}

// Text of the walk error the way the iterator reports it.
std::string walk_error(const fs::filesystem_error& e) { return e.what(); }

// A directory whose removal would take the media tree or the application's own data with it,
// or the whole disk or home directory.
bool protected_from_removal(const fs::path& old_canon, const fs::path& data_canon, const fs::path& site_canon) {
    if (util::is_root_or_home(old_canon)) return true;
    return within(old_canon, data_canon) || within(data_canon, old_canon) || within(old_canon, site_canon) ||
           within(site_canon, old_canon);
}

}  // namespace

std::string invalid_dir_text(std::string_view dir) { return "无效的目录路径: " + util::utf8_lossy(dir); }

ordered_json to_json(const MigrationResult& r) {
    ordered_json j;
    j["old_dir"] = r.old_dir;
    j["new_dir"] = r.new_dir;
    j["total_files"] = r.total_files;
    j["copied_files"] = r.copied_files;
    j["failed_files"] = r.failed_files;
    j["old_dir_deleted"] = r.old_dir_deleted;
    j["dir_to_save"] = r.dir_to_save;
    return j;
}

ordered_json to_json(const MigrationPreview& p) {
    ordered_json j;
    j["old_dir"] = p.old_dir;
    j["new_dir"] = p.new_dir;
    j["file_count"] = p.file_count;
    j["dir_count"] = p.dir_count;
    j["total_size_bytes"] = p.total_size_bytes;
    j["total_size_mb"] = p.total_size_mb;
    j["target_exists"] = p.target_exists;
    j["target_has_content"] = p.target_has_content;
    j["can_migrate"] = p.can_migrate;
    return j;
}

Result<std::string> get_project_directory(shell::App& app) {
    LMV_TRY(auto env, open_env(app));
    return util::slash_text(db::get_project_dir_setting(env.conn, env.data_dir));
}

Status set_project_directory(shell::App& app, const std::string& dir) {
    LMV_TRY(auto env, open_env(app));
    if (!is_plain_absolute_path(dir)) return fail(invalid_dir_text(dir));
    std::error_code ec;
    fs::path p{dir};
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) {
        ec.clear();
        fs::create_directories(p, ec);
        if (ec) return fail("创建目录失败: " + ec.message());
    }
    return store_project_dir(env.conn, dir);
}

std::string rewrite_media_path(std::string_view path, std::string_view old_dir, std::string_view new_dir) {
    // A trailing separator on the directory does not change where the boundary is.
    while (old_dir.size() > 1 && old_dir.back() == '/') old_dir.remove_suffix(1);
    while (new_dir.size() > 1 && new_dir.back() == '/') new_dir.remove_suffix(1);
    if (old_dir.empty() || !path.starts_with(old_dir)) return std::string(path);
    std::string_view rest = path.substr(old_dir.size());
    bool boundary = rest.empty() || rest.front() == '/' || old_dir.back() == '/';
    if (!boundary) return std::string(path);
    std::string out(new_dir);
    if (!rest.empty() && rest.front() != '/' && (out.empty() || out.back() != '/')) out += '/';
    if (!rest.empty() && rest.front() == '/' && !out.empty() && out.back() == '/') rest.remove_prefix(1);
    out += rest;
    return out;
}

Result<MigrationResult> migrate_project_directory(shell::App& app, const std::string& new_dir_text, bool delete_old) {
    LMV_TRY(auto env, open_env(app));
    fs::path old_dir = db::get_project_dir_setting(env.conn, env.data_dir);
    if (!is_plain_absolute_path(new_dir_text)) return fail(invalid_dir_text(new_dir_text));
    fs::path new_dir{new_dir_text};

    // Every containment test is made on canonical paths, so "..", "." and links cannot get a
    // directory past them.
    auto old_c = weak_canonical(old_dir);
    auto new_c = weak_canonical(new_dir);
    auto data_c = weak_canonical(env.data_dir);
    auto site_c = weak_canonical(env.data_dir / "sitepack");
    if (old_c == new_c) return fail("新目录与当前目录相同");
    if (within(new_c, old_c)) return fail("不能迁移到当前目录的子目录");
    if (within(old_c, new_c)) return fail("不能迁移到当前目录的上级目录");
    if (within(data_c, new_c)) return fail("不能迁移到应用数据目录或其上级目录");

    std::error_code ec;
    if (!fs::exists(new_dir, ec)) {
        ec.clear();
        fs::create_directories(new_dir, ec);
        if (ec) return fail("创建新目录失败: " + ec.message());
    }

    MigrationResult r;
    r.old_dir = text_of(old_dir);
    r.new_dir = text_of(new_dir);
    bool old_exists = fs::is_directory(old_dir, ec);

    try {
        if (old_exists) {
            for (auto it = fs::recursive_directory_iterator(old_dir); it != fs::recursive_directory_iterator(); ++it) {
                auto s = it->symlink_status();
                if (!fs::is_directory(s) && !fs::is_symlink(s)) ++r.total_files;
            }
        }
        if (old_exists && r.total_files != 0) {
            for (auto it = fs::recursive_directory_iterator(old_dir); it != fs::recursive_directory_iterator(); ++it) {
                const auto& src = it->path();
                auto rel = src.lexically_relative(old_dir);
                if (rel.empty()) return fail("计算相对路径失败");
                auto target = new_dir / rel;
                auto s = it->symlink_status();
                if (fs::is_symlink(s)) continue;
                if (fs::is_directory(s)) {
                    // Only the folder's parent is made here; the folder itself appears when a
                    // file is copied into it, so a folder that holds no file is not carried over.
                    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
                    ec.clear();
                    continue;
                }
                if (target.has_parent_path()) {
                    fs::create_directories(target.parent_path(), ec);
                    if (ec) {
                        ec.clear();
                        r.failed_files.push_back(text_of(src));
                        continue;
                    }
                }
                if (auto e = copy_regular_file(src, target, Create::replace)) {
                    std::string why = e.err == EINVAL ? "not a regular file" : errno_text(e.err);
                    LMV_WARN(kLog, "复制失败 {}: {}", text_of(src), why);
                    r.failed_files.push_back(text_of(src));
                    continue;
                }
                ++r.copied_files;
            }
        }
    } catch (const fs::filesystem_error& e) {
        return fail(walk_error(e));
    }

    // Inside the application data directory the setting is kept relative to it, so the tree
    // can be restored elsewhere.
    r.dir_to_save = within(new_c, data_c) ? text_of(new_c.lexically_relative(data_c)) : new_dir_text;
    LMV_TRY_VOID(store_project_dir(env.conn, r.dir_to_save));

    if (delete_old && old_exists && r.failed_files.empty()) {
        auto old_now = util::canonical_or_empty(old_dir);
        if (old_now.empty() || protected_from_removal(old_now, data_c, site_c)) {
            LMV_WARN(kLog, "删除旧目录失败: 受保护的目录不会被删除: {}", text_of(old_now.empty() ? old_dir : old_now));
        } else {
            fs::remove_all(old_now, ec);
            if (ec) LMV_WARN(kLog, "删除旧目录失败: {}", ec.message());
            else r.old_dir_deleted = true;
        }
    }

    auto st = env.conn.prepare(db::kExhibitMediaPathsSql);
    if (st) {
        std::vector<db::ExhibitMediaPathRow> rows;
        for (;;) {
            auto step = st->step();
            if (!step) return fail(step.error());
            if (!*step) break;
            auto row = db::exhibit_media_paths_from_row(*st);
            if (!row) return fail(row.error());
            rows.push_back(std::move(*row));
        }
        st = {};
        const std::string old_text = text_of(old_dir);
        auto rw = [&](const std::optional<std::string>& p) -> db::Value {
            if (!p) return db::Value::null();
            return db::text(rewrite_media_path(*p, old_text, new_dir_text));
        };
        for (const auto& row : rows) {
            (void)db::execute(env.conn,
                              "UPDATE exhibits SET preview_path = ?1, model_path = ?2, video_path = ?3, audio_path = ?4 "
                              "WHERE id = ?5",
                              {rw(row.preview_path), rw(row.model_path), rw(row.video_path), rw(row.audio_path),
                               db::integer(row.id)});
        }
    }
    return r;
}

Result<MigrationPreview> get_migration_preview(shell::App& app, const std::string& new_dir_text) {
    LMV_TRY(auto env, open_env(app));
    fs::path old_dir = db::get_project_dir_setting(env.conn, env.data_dir);
    if (!is_plain_absolute_path(new_dir_text)) return fail(invalid_dir_text(new_dir_text));
    fs::path new_dir{new_dir_text};
    if (weak_canonical(old_dir) == weak_canonical(new_dir)) return fail("新目录与当前目录相同");

    MigrationPreview p;
    p.old_dir = text_of(old_dir);
    p.new_dir = text_of(new_dir);
    std::error_code ec;
    bool old_exists = fs::is_directory(old_dir, ec);
    try {
        if (old_exists) {
            p.dir_count = 1;
            for (auto it = fs::recursive_directory_iterator(old_dir); it != fs::recursive_directory_iterator(); ++it) {
                auto s = it->symlink_status();
                if (fs::is_symlink(s)) continue;
                if (fs::is_directory(s)) {
                    ++p.dir_count;
                    continue;
                }
                ++p.file_count;
                struct stat sb {};
                if (::lstat(it->path().c_str(), &sb) == 0) p.total_size_bytes += static_cast<uint64_t>(sb.st_size);
            }
        }
    } catch (const fs::filesystem_error& e) {
        return fail(walk_error(e));
    }
    p.total_size_mb = std::round(double(p.total_size_bytes) / 1024.0 / 1024.0 * 100.0) / 100.0;
    p.target_exists = fs::exists(new_dir, ec);
    if (p.target_exists) {
        // The directory itself counts as one entry, so an existing directory always has content.
        size_t n = fs::is_symlink(fs::symlink_status(new_dir, ec)) ? 0 : 1;
        for (auto it = fs::directory_iterator(new_dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            if (!it->is_symlink(ec)) ++n;
        p.target_has_content = n != 0;
    }
    p.can_migrate = old_exists && p.file_count != 0;
    return p;
}

}  // namespace lmv::media
