#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"

namespace lmv::db {
namespace {
using namespace testing_support;

TEST(ProjectDirSetting, Values) {
    auto dir = fresh_dir("projdir");
    auto c = init_db(dir / "lmv.db");
    ASSERT_TRUE(c.has_value());
    const fs::path base = "/data/com.wepo.lmv";
    struct Case { std::optional<std::string> value; std::string expected; } cases[] = {
        {std::string("sitepack"), "/data/com.wepo.lmv/sitepack"},
        {std::nullopt, "/data/com.wepo.lmv/sitepack"},       // row deleted
        {std::string("media"), "/data/com.wepo.lmv/media"},
        {std::string(""), "/data/com.wepo.lmv/"},
        {std::string("/srv/show"), "/srv/show"},
        {std::string("D:\\show"), "D:\\show"},
        {std::string("a/b"), "/data/com.wepo.lmv/a/b"},
    };
    for (auto& cs : cases) {
        exec_or_die(*c, "DELETE FROM settings WHERE key = 'project_dir'");
        if (cs.value) ASSERT_TRUE(set_setting(*c, "project_dir", *cs.value));
        EXPECT_EQ(get_project_dir_setting(*c, base).string(), cs.expected) << cs.value.value_or("<none>");
    }
    exec_or_die(*c, "UPDATE settings SET value = NULL WHERE key = 'project_dir'");
    EXPECT_EQ(get_project_dir_setting(*c, base).string(), "/data/com.wepo.lmv/sitepack");
    exec_or_die(*c, "DROP TABLE settings");
    EXPECT_EQ(get_project_dir_setting(*c, base).string(), "/data/com.wepo.lmv/sitepack");
}

TEST(Settings, GetAndSet) {
    auto c = init_db(fresh_dir("settings") / "lmv.db");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*get_setting(*c, "never"), std::nullopt);
    EXPECT_EQ(*get_setting(*c, "background_music"), std::optional<std::string>(""));
    ASSERT_TRUE(set_setting(*c, "k", "1"));
    exec_or_die(*c, "UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'k'");
    ASSERT_TRUE(set_setting(*c, "k", "2"));
    EXPECT_EQ(one(*c, "SELECT count(*) || value FROM settings WHERE key = 'k'"), "12");
    EXPECT_NE(one(*c, "SELECT updated_at FROM settings WHERE key = 'k'"), "2000-01-01 00:00:00");
    EXPECT_EQ(sqlite3_get_autocommit(c->handle()), 1);
    exec_or_die(*c, "INSERT INTO settings (key, value) VALUES ('blob', x'41'), ('bad', CAST(x'ff' AS TEXT)), ('nul', NULL)");
    for (const char* k : {"blob", "bad", "nul"}) EXPECT_EQ(*get_setting(*c, k), std::nullopt) << k;  // the stray COMMIT left no transaction behind
    exec_or_die(*c, "DROP TABLE settings");
    EXPECT_FALSE(get_setting(*c, "k").has_value());
    EXPECT_FALSE(set_setting(*c, "k", "v").has_value());
}

TEST(EnvJson, Forms) {
    auto dir = fresh_dir("env");
    {
        auto c = init_db(dir / "lmv.db");
        ASSERT_TRUE(c.has_value());
    }
    auto env = dir / "sitepack" / "env.json";
    auto r = read_env_json(dir);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    write_file(env, "42");
    EXPECT_EQ(*read_env_json(dir), json(42));
    write_file(env, R"({"b":1,"a":[true,null]})");
    EXPECT_EQ(util::dump(*read_env_json(dir)), R"({"a":[true,null],"b":1})");
    write_file(env, "{oops");
    r = read_env_json(dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("解析 env.json 失败: ")) << r.error();
    write_file(env, "\"\xff\"");
    r = read_env_json(dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("读取 env.json 失败: ")) << r.error();
    // Something is there but cannot be read as a file: a read failure, not a parse failure.
    fs::remove(env);
    fs::create_directories(env);
    r = read_env_json(dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("读取 env.json 失败: ")) << r.error();
}

// ---- staged package install -------------------------------------------------------------

struct Tree {
    fs::path root;
    StagedPackagePaths paths() const {
        return {root / "sitepack", root / ".pending_import/backup/sitepack", root / "lmv.db",
                root / ".pending_import/backup/lmv.db", root / ".pending_import/staging/sitepack",
                root / ".pending_import/staging/lmv.db"};
    }
};

Tree make_tree(bool live) {
    Tree t{fresh_dir("staged")};
    fs::create_directories(t.root / ".pending_import/backup");
    write_file(t.root / ".pending_import/staging/sitepack/e1/new.txt", "new");
    {
        auto c = init_db(t.root / ".pending_import/staging/lmv.db");
        EXPECT_TRUE(c.has_value());
        EXPECT_TRUE(set_setting(*c, "page_scale", "1.0"));
    }
    if (live) {
        write_file(t.root / "sitepack/e0/old.txt", "old");
        auto c = init_db(t.root / "lmv.db");
        EXPECT_TRUE(set_setting(*c, "page_scale", "1.7"));
    }
    return t;
}

TEST(InstallStagedPackage, SwapsAndCarriesSettings) {
    auto t = make_tree(true);
    ASSERT_TRUE(install_staged_package(t.paths(), {{"page_scale", "1.7"}, {"extra", "x"}}));
    EXPECT_EQ(file_bytes(t.root / "sitepack/e1/new.txt"), "new");
    EXPECT_EQ(file_bytes(t.root / ".pending_import/backup/sitepack/e0/old.txt"), "old");
    EXPECT_FALSE(fs::exists(t.root / ".pending_import/staging/sitepack"));
    auto live = open_or_die(t.root / "lmv.db");
    EXPECT_EQ(one(live, "SELECT value FROM settings WHERE key = 'page_scale'"), "1.7");
    EXPECT_EQ(one(live, "SELECT value FROM settings WHERE key = 'extra'"), "x");
    auto backup = open_or_die(t.root / ".pending_import/backup/lmv.db");
    EXPECT_EQ(one(backup, "SELECT value FROM settings WHERE key = 'page_scale'"), "1.7");
}

TEST(InstallStagedPackage, FirstImportWithoutLiveData) {
    auto t = make_tree(false);
    ASSERT_TRUE(install_staged_package(t.paths(), {{"page_scale", "2"}}));
    EXPECT_TRUE(fs::exists(t.root / "sitepack/e1/new.txt"));
    EXPECT_FALSE(fs::exists(t.root / ".pending_import/backup/lmv.db"));
    auto live = open_or_die(t.root / "lmv.db");
    EXPECT_EQ(one(live, "SELECT value FROM settings WHERE key = 'page_scale'"), "2");
}

TEST(InstallStagedPackage, EmptyPairsNeverOpenTheDatabase) {
    auto t = make_tree(false);
    write_file(t.root / ".pending_import/staging/lmv.db", "not a database at all, never opened");
    ASSERT_TRUE(install_staged_package(t.paths(), {}));
    EXPECT_EQ(file_bytes(t.root / "lmv.db"), "not a database at all, never opened");
}

TEST(InstallStagedPackage, StagedDatabaseWithoutSettingsTableGetsOne) {
    auto t = make_tree(false);
    fs::remove(t.root / ".pending_import/staging/lmv.db");
    { auto c = open_or_die(t.root / ".pending_import/staging/lmv.db"); exec_or_die(c, "CREATE TABLE other (x)"); }
    ASSERT_TRUE(install_staged_package(t.paths(), {{"page_scale", "3"}}));
    auto live = open_or_die(t.root / "lmv.db");
    EXPECT_EQ(one(live, "SELECT value FROM settings"), "3");
}

TEST(InstallStagedPackage, StopsAtFirstFailure) {
    auto t = make_tree(true);
    fs::remove_all(t.root / ".pending_import/staging/sitepack");  // staged tree missing
    auto st = install_staged_package(t.paths(), {{"page_scale", "9"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find("No such file or directory"), std::string::npos) << st.error();
    // The moves before the failure stay done; the staged database was not moved.
    EXPECT_TRUE(fs::exists(t.root / ".pending_import/backup/sitepack/e0/old.txt"));
    EXPECT_TRUE(fs::exists(t.root / ".pending_import/backup/lmv.db"));
    EXPECT_FALSE(fs::exists(t.root / "lmv.db"));
    EXPECT_TRUE(fs::exists(t.root / ".pending_import/staging/lmv.db"));
}

TEST(InstallStagedPackage, DanglingLinkCountsAsNothingThere) {
    // A live path whose metadata cannot be read is not moved aside; the staged tree then
    // cannot take its place and the install stops there.
    auto t = make_tree(false);
    fs::create_directory_symlink(t.root / "gone", t.root / "sitepack");
    auto st = install_staged_package(t.paths(), {});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(fs::is_symlink(t.root / "sitepack"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / ".pending_import/backup/sitepack")));
    EXPECT_TRUE(fs::exists(t.root / ".pending_import/staging/sitepack/e1/new.txt"));
}

TEST(InstallStagedPackage, FailedSettingWriteLeavesNothingOfTheTransaction) {
    auto t = make_tree(false);
    {
        auto c = open_or_die(t.root / ".pending_import/staging/lmv.db");
        exec_or_die(c, "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    auto st = install_staged_package(t.paths(), {{"page_scale", "5"}, {"bad", "x"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "refused");
    auto live = open_or_die(t.root / "lmv.db");
    EXPECT_EQ(one(live, "SELECT value FROM settings WHERE key = 'page_scale'"), "1.0");
}

}  // namespace
}  // namespace lmv::db
