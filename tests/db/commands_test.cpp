// Settings commands and start-up through the real lmv-invoke.
#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "db_fixture.hpp"
#include "support/invoke_client.hpp"

namespace lmv::db {
namespace {
using namespace testing_support;
using lmv::test::Invoker;

class Commands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Commands, GetAndSetSetting) {
    Invoker inv;
    struct Step { const char* name; const char* body; bool ok; const char* out; } steps[] = {
        {"get_setting", R"({"key":"project_dir"})", true, R"("sitepack")"},
        {"get_setting", R"({"key":"background_music"})", true, R"("")"},
        {"get_setting", R"({"key":"never_written"})", true, "null"},
        {"set_setting", R"({"key":"loop_time","value":"3.5"})", true, "null"},
        {"get_setting", R"({"key":"loop_time"})", true, R"("3.5")"},
        {"set_setting", R"({"key":"新","value":"值"})", true, "null"},
        {"get_setting", R"({"key":"新"})", true, R"("值")"},
        {"get_setting", R"({})", false, "invalid args `key` for command `get_setting`: command get_setting missing required key key"},
        {"set_setting", R"({"key":"a","value":5})", false, nullptr},
        {"set_setting", R"({"key":"a"})", false, nullptr},
    };
    for (auto& s : steps) {
        auto r = inv.call(s.name, s.body);
        EXPECT_EQ(r.ok, s.ok) << s.name << " " << s.body << " -> " << r.text;
        if (s.ok && s.out) EXPECT_EQ(r.text, s.out) << s.name << " " << s.body;
        if (!s.ok) {
            EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
        }
    }
    EXPECT_EQ(inv.finish(), 0);
    // The value reached the file.
    auto c = open_or_die(inv.app_data_dir() / "lmv.db");
    EXPECT_EQ(one(c, "SELECT value FROM settings WHERE key = 'loop_time'"), "3.5");
}

TEST_F(Commands, ReadEnvJson) {
    Invoker inv;
    auto r = inv.call("read_env_json");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    auto env = inv.app_data_dir() / "sitepack" / "env.json";
    write_file(env, R"({"z":1,"a":"x"})");
    r = inv.call("read_env_json");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"a":"x","z":1})");
    write_file(env, "[1,");
    r = inv.call("read_env_json");
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("解析 env.json 失败: ")) << r.error();
    // The project directory is read on each call.
    auto other = inv.data_home() / "elsewhere";
    write_file(other / "env.json", "7");
    ASSERT_TRUE(inv.call("set_setting", R"({"key":"project_dir","value":")" + other.string() + R"("})").ok);
    r = inv.call("read_env_json");
    EXPECT_EQ(r.text, "7");
}

TEST_F(Commands, OldLibraryIsUpgradedAtStartWithLogRecords) {
    auto home = lmv::test::fresh_dir("old_start");
    auto dbf = home / "com.wepo.lmv" / "lmv.db";
    fs::create_directories(dbf.parent_path());
    {
        auto c = open_or_die(dbf);
        exec_or_die(c, "CREATE TABLE exhibits (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL UNIQUE, "
                       "item_type TEXT NOT NULL DEFAULT 'm3d', config_json TEXT, sort_order INTEGER DEFAULT 0);"
                       "INSERT INTO exhibits (project_name, config_json) VALUES ('a', '{\"plus\":false}')");
    }
    {
        Invoker inv(home);
        auto r = inv.call("get_setting", R"({"key":"startup_fullscreen"})");
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, R"("true")");
        EXPECT_EQ(inv.finish(), 0);
        auto log = inv.stderr_text();
        EXPECT_NE(log.find("已添加列 display_name 到 exhibits 表"), std::string::npos) << log;
        EXPECT_NE(log.find("已添加列 folder_name 到 exhibits 表"), std::string::npos);
        EXPECT_EQ(log.find("到 exhibit_images 表"), std::string::npos);  // created whole, nothing added
    }
    auto c = open_or_die(dbf);
    EXPECT_EQ(one(c, "SELECT plus_mode FROM exhibits"), "0");  // moved from the stored text when the column came
    {
        Invoker again(home);
        ASSERT_TRUE(again.call("get_setting", R"({"key":"x"})").ok);
        again.finish();
        EXPECT_EQ(again.stderr_text().find("已添加列"), std::string::npos);
    }
}

TEST_F(Commands, CorruptDatabaseStopsStartAndIsKept) {
    struct Case { const char* tag; std::string bytes; } cases[] = {
        {"text", std::string(4096, 'x')},
        {"header", [] {
             std::string s("SQLite format 3\0", 16);
             s += std::string(4080, '\x7f');
             return s;
         }()},
    };
    for (auto& cs : cases) {
        auto home = lmv::test::fresh_dir(std::string("corrupt_") + cs.tag);
        auto dbf = home / "com.wepo.lmv" / "lmv.db";
        write_file(dbf, cs.bytes);
        Invoker inv(home);
        auto r = inv.call("get_setting", R"({"key":"project_dir"})");
        EXPECT_FALSE(r.ok) << cs.tag;
        EXPECT_NE(inv.finish(), 0) << cs.tag;
        EXPECT_NE(inv.stderr_text().find("Failed to init database"), std::string::npos) << inv.stderr_text();
        EXPECT_EQ(file_bytes(dbf), cs.bytes) << cs.tag;
    }
}

}  // namespace
}  // namespace lmv::db

namespace lmv::db {
namespace {

// Start-up with a prepared settings table: full screen, and the asset-scope grants.
std::string start_log(const fs::path& home, const std::string& settings_sql, std::map<std::string, std::string> env = {}) {
    auto dbf = home / "com.wepo.lmv" / "lmv.db";
    fs::create_directories(dbf.parent_path());
    {
        auto c = init_db(dbf);
        EXPECT_TRUE(c.has_value());
        if (!settings_sql.empty()) exec_or_die(*c, settings_sql);
    }
    Invoker inv(home, std::move(env));
    auto r = inv.call("is_fullscreen");
    EXPECT_TRUE(r.ok) << r.text;
    inv.finish();
    return r.text + "\n" + inv.stderr_text();
}

TEST(Setup, StartupFullscreenValues) {
    std::signal(SIGPIPE, SIG_IGN);
    struct Case { const char* sql; const char* flag; const char* line; } cases[] = {
        {"", "true", "启动全屏设置: true, 标题栏: false"},
        {"UPDATE settings SET value = 'false' WHERE key = 'startup_fullscreen'", "false", "启动全屏设置: false, 标题栏: true"},
        {"UPDATE settings SET value = 'TRUE' WHERE key = 'startup_fullscreen'", "false", "启动全屏设置: false"},
        {"UPDATE settings SET value = NULL WHERE key = 'startup_fullscreen'", "true", "启动全屏设置: true"},
        {"DELETE FROM settings WHERE key = 'startup_fullscreen'", "true", "启动全屏设置: true"},
        {"UPDATE settings SET value = 1 WHERE key = 'startup_fullscreen'", "false", "启动全屏设置: false"},
        {"UPDATE settings SET value = x'74727565' WHERE key = 'startup_fullscreen'", "true", "启动全屏设置: true"},
        {"UPDATE settings SET value = CAST(x'74727565ff' AS TEXT) WHERE key = 'startup_fullscreen'", "true", "启动全屏设置: true"},
    };
    for (auto& c : cases) {
        auto out = start_log(lmv::test::fresh_dir("fs"), c.sql);
        EXPECT_TRUE(out.starts_with(std::string(c.flag) + "\n")) << c.sql << "\n" << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.sql;
    }
}

TEST(Setup, ParentGrantNeverRootOrHome) {
    std::signal(SIGPIPE, SIG_IGN);
    auto home = lmv::test::fresh_dir("grant");
    auto user_home = home / "user";
    fs::create_directories(user_home);
    auto canon = [](const fs::path& p) { return fs::weakly_canonical(p).string(); };

    // Default project directory: sitepack and project entries, no parent.
    auto out = start_log(home / "a", "");
    EXPECT_NE(out.find("已允许 asset protocol 访问 sitepack 目录: "), std::string::npos);
    EXPECT_NE(out.find("已允许 asset protocol 访问项目目录: "), std::string::npos);
    EXPECT_EQ(out.find("父目录"), std::string::npos) << out;

    // Outside sitepack: its parent is granted.
    auto outside = home / "shows" / "one";
    out = start_log(home / "b", "UPDATE settings SET value = '" + outside.string() + "' WHERE key = 'project_dir'",
                    {{"HOME", user_home.string()}});
    EXPECT_NE(out.find("已允许 asset protocol 访问父目录: " + canon(home / "shows")), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(outside));

    // A Windows drive path: nothing is created, the unresolved path is granted as it is.
    fs::remove_all("Z:\\nowhere");
    out = start_log(home / "d", "UPDATE settings SET value = 'Z:\\nowhere' WHERE key = 'project_dir'");
    EXPECT_NE(out.find("已允许 asset protocol 访问项目目录(非规范): Z:\\nowhere"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists("Z:\\nowhere"));

    // Directly inside the home directory: the home directory is never granted.
    out = start_log(home / "c", "UPDATE settings SET value = '" + (user_home / "show").string() + "' WHERE key = 'project_dir'",
                    {{"HOME", user_home.string()}});
    EXPECT_NE(out.find("已允许 asset protocol 访问项目目录: " + canon(user_home / "show")), std::string::npos) << out;
    EXPECT_EQ(out.find("父目录"), std::string::npos) << out;
}

}  // namespace
}  // namespace lmv::db

namespace lmv::db {
namespace {

// The record readers' errors as the command interface reports them; nothing is written.
TEST(RecordArguments, ReaderErrorsThroughTheCommandInterface) {
    std::signal(SIGPIPE, SIG_IGN);
    Invoker inv;
    const std::string ok_exhibit = R"("project_name":"a","item_type":"m3d","sort_order":0,"is_default":0)";
    struct Case { const char* cmd; std::string item; const char* reason; } cases[] = {
        {"save_exhibit", "{" + ok_exhibit + "}", "missing field `is_enabled`"},
        {"save_exhibit", "{" + ok_exhibit + R"(,"is_enabled":true})", "invalid type: boolean `true`, expected i32"},
        {"save_exhibit", "{" + ok_exhibit + R"(,"is_enabled":1,"sort_order":"1"})", "invalid type: string \"1\", expected i32"},
        {"save_exhibit", "{" + ok_exhibit + R"(,"is_enabled":1,"sort_order":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {"save_exhibit", R"([null,"a",null,null,null,null,null,"m3d",null,null,0,null,null,0,1])", "invalid length 15, expected struct ExhibitItem with 16 elements"},
        {"save_exhibit", "7", "invalid type: integer `7`, expected struct ExhibitItem"},
        {"save_background", R"({"name":"b","src_path":"s","item_type":"img","sort_order":0.5,"color":"red"})", "invalid type: floating point `0.5`, expected i32"},
        {"save_background", R"([null,"b",null,"s","img",0,9])", "invalid length 7, expected fewer elements in array"},
    };
    for (auto& c : cases) {
        auto r = inv.call(c.cmd, R"({"item":)" + c.item + "}");
        ASSERT_FALSE(r.ok) << c.item;
        EXPECT_EQ(r.error(), fmt::format("invalid args `item` for command `{}`: {}", c.cmd, c.reason)) << c.item;
    }
    inv.finish();
    auto conn = open_or_die(inv.app_data_dir() / "lmv.db");
    EXPECT_EQ(one(conn, "SELECT (SELECT count(*) FROM exhibits) + (SELECT count(*) FROM backgrounds)"), "0");
}

}  // namespace
}  // namespace lmv::db
