#include "app/setup.hpp"

#include <filesystem>

#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/state.hpp"
#include "media/ffmpeg.hpp"
#include "media/project_dir.hpp"
#include "packages/pending_import.hpp"
#include "library/exhibits.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::app {
namespace fs = std::filesystem;
namespace {

// The flag is on unless the setting reads exactly "true"... and also on when it cannot be read
// at all, so a damaged settings table starts the cabinet in its display mode.
bool read_startup_fullscreen(const fs::path& db_file) {
    auto conn = db::Connection::open(db_file);
    if (!conn) return true;
    auto st = conn->prepare("SELECT value FROM settings WHERE key = 'startup_fullscreen'");
    if (!st) return true;
    auto row = st->step();
    // Only a stored text decides; NULL or a value of another storage class counts as unreadable.
    if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return true;
    auto v = st->column_text(0);
    if (!util::is_valid_utf8(v)) return true;  // not readable as text either
    return v == "true";
}

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

Status run_app_setup(shell::App& app) {
    LMV_TRY(auto data_dir, app.path().app_data_dir());
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(ec.message());

    // What a killed write left under a temporary name (an export's database copy among them).
    util::remove_temp_leftovers(data_dir);

    auto restored = packages::apply_pending_import(data_dir);
    if (!restored)
        LMV_ERROR("app_lib", "[pending_import] 启动恢复失败: {}", restored.error());
    else if (*restored)
        LMV_INFO("app_lib", "{}", **restored);

    media::recover_interrupted_migration(data_dir);
    // Whole-or-nothing writes a crash cut short (settings files, the log's trim) leave only their
    // temporaries behind.
    util::remove_temp_leftovers(data_dir);
    // Uploads a crash cut short leave theirs in the media tree's folders.
    util::remove_temp_leftovers(data_dir / "sitepack", true);

    auto db_file = data_dir / "lmv.db";
    auto conn = db::init_db(db_file);
    if (!conn) {
        // A restored library that does not open gives way to the one it replaced; a full disk or
        // the like keeps the import for the next start.
        auto reverted = packages::revert_pending_import(data_dir, conn.error());
        if (reverted && *reverted != packages::Reverted::nothing) {
            if (*reverted == packages::Reverted::kept)
                LMV_ERROR("app_lib", "[pending_import] 恢复的数据库无法打开，已还原原有数据，导入包已保留，下次启动时重试: {}",
                          conn.error());
            else
                LMV_ERROR("app_lib", "[pending_import] 恢复的数据库无法打开，已还原原有数据: {}", conn.error());
            conn = db::init_db(db_file);
        }
    }
    if (!conn) return fail("Failed to init database: " + conn.error());
    packages::finish_pending_import(data_dir);
    // Exhibit removals a crash cut short leave a tombstone folder; whether it goes or comes back
    // depends on the exhibit's row.
    library::recover_interrupted_removals(data_dir, *conn);
    media::recover_interrupted_compressions(data_dir, *conn);
    app.state().manage(std::make_shared<db::DbState>(std::move(*conn)));

    bool fullscreen = read_startup_fullscreen(db_file);
    if (auto* w = app.get_window("main")) {
        (void)w->set_fullscreen(fullscreen);
        (void)w->set_decorations(!fullscreen);
        LMV_INFO("app_lib", "启动全屏设置: {}, 标题栏: {}", tf(fullscreen), tf(!fullscreen));
    }

    LMV_INFO("app_lib", "应用数据目录: {}", util::path_text(data_dir));

    auto sitepack = data_dir / "sitepack";
    if (!fs::exists(sitepack, ec)) fs::create_directories(sitepack, ec);
    if (auto canon = util::canonical_or_empty(sitepack); !canon.empty()) {
        app.asset_scope().allow_directory(canon);
        LMV_INFO("app_lib", "已允许 asset protocol 访问 sitepack 目录: {}", util::path_text(canon));
    } else {
        app.asset_scope().allow_directory(sitepack);
        LMV_INFO("app_lib", "已允许 asset protocol 访问 sitepack 目录(非规范): {}", util::path_text(sitepack));
    }

    if (auto third = db::Connection::open(db_file)) {
        auto project = db::get_project_dir_setting(*third, data_dir);
        // A drive-letter setting from a Windows library is no path on this host: creating it
        // would make a stray folder in the working directory, so only host paths are created.
        if (project.is_absolute() && !fs::exists(project, ec)) fs::create_directories(project, ec);
        if (auto canon = util::canonical_or_empty(project); !canon.empty()) {
            app.asset_scope().allow_directory(canon);
            LMV_INFO("app_lib", "已允许 asset protocol 访问项目目录: {}", util::path_text(canon));
            auto site_canon = util::canonical_or_empty(sitepack);
            auto parent = canon.parent_path();
            // Never widen the scope to a whole filesystem root or the user's home directory.
            if (!site_canon.empty() && !util::is_within(canon, site_canon) && parent != canon &&
                !parent.empty() && !util::is_root_or_home(parent)) {
                app.asset_scope().allow_directory(parent);
                LMV_INFO("app_lib", "已允许 asset protocol 访问父目录: {}", util::path_text(parent));
            }
        } else {
            app.asset_scope().allow_directory(project);
            LMV_INFO("app_lib", "已允许 asset protocol 访问项目目录(非规范): {}", util::path_text(project));
        }
    }
    return {};
}

}  // namespace lmv::app
