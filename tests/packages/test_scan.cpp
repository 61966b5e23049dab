// scan_and_import through lmv-invoke on hand-made media trees.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "packages/pkg_fixture.hpp"
#include "support/faults.hpp"
#include "support/invoke_client.hpp"
#include "util/paths.hpp"

namespace lmv::test {
namespace {

// Rows of a query, each as "a|b|c".
std::vector<std::string> rows(const fs::path& db_file, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            if (i) row += "|";
            auto* v = sqlite3_column_text(st, i);
            row += v ? reinterpret_cast<const char*>(v) : "<null>";
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

void exec(const fs::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(Scan, ImportsExhibitsAndBackgroundsFromTheMediaTree) {
    auto home = fresh_dir("scan");
    auto dir = home / "com.wepo.lmv";
    auto site = dir / "sitepack";
    {
        Invoker first(home);  // creates the database
        ASSERT_TRUE(first.call("init_app").ok);
        EXPECT_EQ(first.call("scan_and_import").text, R"({"imported_exhibits":0,"imported_backgrounds":0})");
    }
    // An exhibit made in the user interface lives in a folder with a generated name.
    exec(dir / "lmv.db", "INSERT INTO exhibits (project_name, item_type, folder_name) VALUES ('展品', 'm3d', 'exhibit_abc123def456')");

    struct File {
        const char* path;
        const char* content;
    };
    const File files[] = {
        {"exhibit_abc123def456/model.glb", "m"},  // the UI's folder: already in the library
        {"a_video/clip.mp4", "v"},
        {"b_model/b.png", "p"},          {"b_model/a.jpg", "j"},        {"b_model/z.glb", "1"},
        {"b_model/MODEL.GLB", "2"},      {"b_model/intro.txt", "介绍"},   {"b_model/config.json", "{\"k\":1}"},
        {"b_model/music.WAV", "w"},      {"b_model/noext", "x"},        {"b_model/.glb", "hidden"},
        {"c_empty_video/empty.mp4", "e"},
        {"d_upper/Empty.mp4", "E"},      {"d_upper/bad.txt", "\xff\xfe"},
        {".assets/x.glb", "a"},          {".hidden/x.glb", "h"},
        {".环境/bg_img/bg.jpg", "i"},
        {".环境/bg_vid/bg.mp4", "v"},
        {".环境/bg_both/a.mp4", "v"},     {".环境/bg_both/b.jpg", "i"},
        {".环境/bg_nothing/readme.md", "-"},
    };
    for (const auto& f : files) write_bytes(site / fs::u8path(f.path), f.content);

    Invoker inv(home);
    auto r = inv.call("scan_and_import");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"imported_exhibits":3,"imported_backgrounds":3})");
    EXPECT_EQ(inv.call("scan_and_import").text, R"({"imported_exhibits":0,"imported_backgrounds":0})");
    inv.finish();

    EXPECT_EQ(rows(dir / "lmv.db",
                   "SELECT project_name, description, preview_path, model_path, video_path, item_type, audio_path, "
                   "config_json, sort_order, typeof(sort_order), folder_name FROM exhibits WHERE id > 1 ORDER BY id"),
              (std::vector<std::string>{
                  "a_video||||/sitepack/a_video/clip.mp4|vd|||0|integer|a_video",
                  "b_model|介绍|/sitepack/b_model/a.jpg|/sitepack/b_model/z.glb||m3d|/sitepack/b_model/music.WAV|{\"k\":1}|1|integer|b_model",
                  "d_upper||||/sitepack/d_upper/Empty.mp4|vd|||2|integer|d_upper",
              }));
    EXPECT_EQ(rows(dir / "lmv.db", "SELECT name, preview_path, src_path, item_type, sort_order FROM backgrounds ORDER BY id"),
              (std::vector<std::string>{
                  "bg_both|/sitepack/.环境/bg_both/b.jpg|/sitepack/.环境/bg_both/a.mp4|video|0",
                  "bg_img|/sitepack/.环境/bg_img/bg.jpg|/sitepack/.环境/bg_img/bg.jpg|img|1",
                  "bg_vid||/sitepack/.环境/bg_vid/bg.mp4|video|2",
              }));
}

// The texts a scan reads (descriptions, configurations) are regular files only: a FIFO would
// hang the scan while it holds the database lock, a link to /dev/zero would exhaust memory.
// The exhibit is still imported, without that text.
TEST(Scan, SpecialFilesInTheMediaTreeAreNotRead) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    auto site = inv.app_data_dir() / "sitepack";
    write_bytes(site / "fifo" / "m.glb", "m");
    make_fifo(site / "fifo" / "intro.txt");
    write_bytes(site / "zero" / "m.glb", "m");
    fs::create_symlink("/dev/zero", site / "zero" / "config.json");
    make_fifo(site / "pipe.glb");
    auto r = inv.call("scan_and_import");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"imported_exhibits":2,"imported_backgrounds":0})");
    EXPECT_TRUE(inv.call("get_setting", R"({"key":"x"})").ok);  // later calls are answered
    inv.finish();
    EXPECT_EQ(rows(inv.app_data_dir() / "lmv.db",
                   "SELECT project_name, description, config_json FROM exhibits ORDER BY id"),
              (std::vector<std::string>{"fifo||", "zero||"}));
}

// Names that no stored path can carry, not UTF-8 or holding "\", are left out with a warning that
// names them, folders and files alike: no row gets an empty name or a path to another file.
TEST(Scan, NamesNoStoredPathCanCarryAreSkippedWithAWarning) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    auto site = inv.app_data_dir() / "sitepack";
    write_bytes(site / "bad\xff" / "m.glb", "m");
    write_bytes(site / "a\\b" / "m.glb", "m");
    write_bytes(site / "ok" / "m\xfe.glb", "m");
    write_bytes(site / "ok" / "v.mp4", "v");
    write_bytes(site / ".环境" / "bg\xff" / "bg.jpg", "i");
    auto r = inv.call("scan_and_import");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"imported_exhibits":1,"imported_backgrounds":0})");
    inv.finish();
    EXPECT_EQ(rows(inv.app_data_dir() / "lmv.db", "SELECT project_name, model_path, video_path FROM exhibits"),
              (std::vector<std::string>{"ok||/sitepack/ok/v.mp4"}));
    auto log = inv.stderr_text();
    for (const char* named : {"sitepack/bad\xEF\xBF\xBD", "sitepack/a\\b", "sitepack/ok/m\xEF\xBF\xBD.glb",
                              "sitepack/.环境/bg\xEF\xBF\xBD"})
        EXPECT_NE(log.find(std::string("[scan_and_import] 跳过名称不是有效 UTF-8 或含有 \\ 的条目: ") +
                           util::path_text(site.parent_path()) + "/" + named),
                  std::string::npos)
            << named << "\n" << log;
}

// A folder the scan cannot list ends it with the system's text and the folder's path, so the
// operator can tell which one it is.
TEST(Scan, AFolderThatCannotBeListedIsNamed) {
    // As root every folder can be listed: the scan runs as an unprivileged user.
    auto answer = as_unprivileged_user(fresh_dir("scan-unlisted"), [] {
        Invoker inv;
        if (!inv.call("init_app").ok) return std::string("no start");
        auto site = inv.app_data_dir() / "sitepack";
        write_bytes(site / "locked" / "m.glb", "m");
        fs::permissions(site / "locked", fs::perms::none);
        auto r = inv.call("scan_and_import");
        return (r.ok ? "ok " : "err ") + r.text + "\n" + util::path_text(site / "locked");
    });
    auto nl = answer.find('\n');
    ASSERT_NE(nl, std::string::npos) << answer;
    const auto reply = answer.substr(0, nl), folder = answer.substr(nl + 1);
    EXPECT_TRUE(reply.starts_with("err ")) << reply;
    EXPECT_NE(reply.find("Permission denied"), std::string::npos) << reply;
    EXPECT_NE(reply.find(folder), std::string::npos) << reply;
}

TEST(Scan, NoMediaTreeImportsNothing) {
    Invoker inv;
    ASSERT_TRUE(inv.call("get_setting", R"({"key":"x"})").ok);  // start-up has made its folders
    fs::remove_all(inv.app_data_dir() / "sitepack");
    EXPECT_EQ(inv.call("scan_and_import").text, R"({"imported_exhibits":0,"imported_backgrounds":0})");
}

}  // namespace
}  // namespace lmv::test
