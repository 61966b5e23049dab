#include "db/settings.hpp"
#include "util/json.hpp"
#include "util/files.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::db {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kUpsertSetting =
    "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)";

Status rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(fmt::format("{} -> {}: {}", util::path_text(from), util::path_text(to), ec.message()));
    return {};
}
}  // namespace

fs::path get_project_dir_setting(Connection& c, const fs::path& app_data_dir) {
    std::string v = "sitepack";
    if (auto st = c.prepare("SELECT value FROM settings WHERE key = 'project_dir'")) {
        auto row = st->step();
        if (row && *row && st->column_type(0) == SQLITE_TEXT) {
            auto t = st->column_text(0);
            if (util::is_valid_utf8(t)) v = std::move(t);
        }
    }
    if (v.empty()) return app_data_dir / "";
    if (v.starts_with("/") || v.find(':') != std::string::npos) return fs::path(v);
    return app_data_dir / v;
}

Result<std::optional<std::string>> get_setting(Connection& c, std::string_view key) {
    LMV_TRY(auto st, c.prepare("SELECT value FROM settings WHERE key = ?1"));
    if (!st.bind(1, text(std::string(key)))) return std::optional<std::string>();
    auto row = st.step();
    // Only a stored UTF-8 text is a value; anything else reads as no value, like a missing row.
    if (!row || !*row || st.column_type(0) != SQLITE_TEXT) return std::optional<std::string>();
    auto v = st.column_text(0);
    if (!util::is_valid_utf8(v)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(v));
}

Status set_setting(Connection& c, std::string_view key, std::string_view value) {
    LMV_TRY(int n, execute(c, kUpsertSetting, {text(std::string(key)), text(std::string(value))}));
    (void)n;
    (void)c.exec("COMMIT");  // in autocommit this fails harmlessly
    return {};
}

Result<json> read_env_json(const fs::path& app_data_dir) {
    fs::path file;
    {
        LMV_TRY(auto c, Connection::open(app_data_dir / "lmv.db"));
        file = get_project_dir_setting(c, app_data_dir) / "env.json";
    }  // the connection closes here, before any file work
    std::error_code ec;
    auto meta = fs::status(file, ec);
    if (ec || !fs::exists(meta)) return json(nullptr);
    // A regular file only, opened without blocking and read up to the cap: a FIFO placed there
    // would hang the call, a device such as /dev/zero would be read without end.
    auto content = util::read_file_capped(file);
    if (!content) return fail(fmt::format("读取 env.json 失败: {}", content.error()));
    if (!util::is_valid_utf8(*content)) return fail("读取 env.json 失败: stream did not contain valid UTF-8");
    // Within the nesting limit, as every JSON the core reads.
    auto doc = util::parse(*content);
    if (!doc) return fail(fmt::format("解析 env.json 失败: {}", doc.error()));
    return doc;
}

Status install_staged_package(const StagedPackagePaths& p, const SettingPairs& pairs) {
    std::error_code ec;
    // "Exists" means its metadata can be read, through any link.
    auto readable = [](const fs::path& path) {
        std::error_code e;
        auto st = fs::status(path, e);
        return !e && fs::exists(st);
    };
    if (readable(p.live_sitepack)) LMV_TRY_VOID(rename_path(p.live_sitepack, p.sitepack_backup));
    if (readable(p.live_db)) LMV_TRY_VOID(rename_path(p.live_db, p.db_backup));
    LMV_TRY_VOID(rename_path(p.staged_sitepack, p.live_sitepack));
    LMV_TRY_VOID(rename_path(p.staged_db, p.live_db));
    if (pairs.empty()) return {};
    if (!fs::is_regular_file(p.live_db, ec)) return {};

    LMV_TRY(auto c, Connection::open(p.live_db));
    LMV_TRY_VOID(exec_single(c, kCreateSettingsSql));
    LMV_TRY_VOID(c.exec("BEGIN DEFERRED"));
    auto write_all = [&]() -> Status {
        LMV_TRY(auto st, c.prepare(kUpsertSetting));
        for (const auto& [k, v] : pairs) {
            st.reset();
            LMV_TRY_VOID(st.bind_all({text(k), text(v)}));
            LMV_TRY(int n, st.run());
            (void)n;
        }
        return {};
    };
    if (auto st = write_all(); !st) {
        (void)c.exec("ROLLBACK");
        return st;
    }
    if (auto st = c.exec("COMMIT"); !st) {
        (void)c.exec("ROLLBACK");
        return st;
    }
    return {};
}

}  // namespace lmv::db
