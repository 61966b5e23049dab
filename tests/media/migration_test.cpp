// The project directory setting, its migration and the preview, through lmv-invoke.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>

#include "fixture.hpp"
#include "images.hpp"
#include "support/faults.hpp"

using namespace lmv::test;
using nlohmann::json;

namespace {

std::string migrate(const fs::path& dir, bool del) {
    return "{\"newDir\":" + q(dir.string()) + ",\"deleteOld\":" + (del ? "true" : "false") + "}";
}

json exhibit_paths(MediaEnv& env, int id) {
    auto c = lmv::db::Connection::open(env.data / "lmv.db");
    auto st = c->prepare("SELECT preview_path, model_path, video_path, audio_path FROM exhibits WHERE id = " +
                         std::to_string(id));
    (void)st->step();
    json j = json::array();
    for (int i = 0; i < 4; ++i) j.push_back(st->is_null(i) ? json(nullptr) : json(st->column_text(i)));
    return j;
}

}  // namespace

TEST(ProjectDirectory, SettingAndReading) {
    MediaEnv env;
    EXPECT_EQ(env.ok("get_project_directory"), env.sitepack.string());
    auto dir = env.outside / "a" / "b";
    EXPECT_TRUE(env.ok("set_project_directory", arg("dir", dir.string())).is_null());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(env.ok("get_project_directory"), dir.string());
    // An existing plain file counts as present and is stored as given.
    write_file(env.outside / "plain", std::string("x"));
    EXPECT_TRUE(env.ok("set_project_directory", arg("dir", (env.outside / "plain").string())).is_null());
    EXPECT_EQ(env.setting("project_dir"), (env.outside / "plain").string());
}

TEST(Migration, CopiesTheTreeAndRewritesOnlyPathsInsideTheOldDirectory) {
    MediaEnv env;
    fs::create_directories(env.sitepack / "lion" / "sub");
    fs::create_directories(env.sitepack / "emptydir");
    write_file(env.sitepack / "lion" / "a.glb", std::string("model"));
    write_file(env.sitepack / "lion" / "sub" / "b.png", std::string("png!"));
    write_file(env.outside / "target.txt", std::string("t"));
    fs::create_symlink(env.outside / "target.txt", env.sitepack / "lion" / "link.txt");
    const std::string old_text = env.sitepack.string();
    env.sql("INSERT INTO exhibits (id, project_name, preview_path, model_path, video_path, audio_path) VALUES (1, 'a', "
            "'/sitepack/lion/sub/b.png', '" + old_text + "/lion/a.glb', '" + old_text + "-archive/x.mp4', NULL);"
            "INSERT INTO exhibits (id, project_name, model_path) VALUES (2, 'b', 'lion/a.glb');");

    auto preview = env.ok("get_migration_preview", arg("newDir", (env.outside / "new").string()));
    EXPECT_EQ(preview["file_count"], 3);  // the link included
    EXPECT_EQ(preview["dir_count"], 4);  // sitepack itself, lion, sub and emptydir
    EXPECT_EQ(preview["total_size_bytes"], 9);  // not the link's target
    EXPECT_EQ(preview["target_exists"], false);
    EXPECT_EQ(preview["target_has_content"], false);
    EXPECT_EQ(preview["can_migrate"], true);

    auto nd = env.outside / "new";
    auto r = env.ok("migrate_project_directory", migrate(nd, true));
    EXPECT_EQ(r["old_dir"], old_text);
    EXPECT_EQ(r["new_dir"], nd.string());
    EXPECT_EQ(r["total_files"], 3);
    EXPECT_EQ(r["copied_files"], 3);
    EXPECT_EQ(r["failed_files"], json::array());
    // The default project directory is the media tree itself: it is never deleted, and the
    // answer says so.
    EXPECT_EQ(r["old_dir_deleted"], false);
    EXPECT_EQ(r["old_dir_kept_reason"], "应用数据目录和其中的默认项目目录受保护，文件已保留在原处");
    EXPECT_EQ(r["dir_to_save"], nd.string());
    EXPECT_TRUE(fs::exists(env.sitepack / "lion" / "a.glb"));
    EXPECT_EQ(read_file(nd / "lion" / "sub" / "b.png").size(), 4u);
    EXPECT_FALSE(fs::exists(nd / "emptydir"));  // a folder without files is not carried over
    EXPECT_EQ(fs::read_symlink(nd / "lion" / "link.txt"), env.outside / "target.txt");  // links come over as links
    EXPECT_EQ(env.ok("get_project_directory"), nd.string());

    EXPECT_EQ(exhibit_paths(env, 1), json({"/sitepack/lion/sub/b.png", nd.string() + "/lion/a.glb",
                                           old_text + "-archive/x.mp4", nullptr}));
    EXPECT_EQ(exhibit_paths(env, 2), json({nullptr, "lion/a.glb", nullptr, nullptr}));
}

TEST(Migration, DeletesAnOrdinaryOldDirectoryOnlyWhenEveryFileWasCopied) {
    MediaEnv env;
    auto old = env.outside / "old";
    ASSERT_TRUE(env.ok("set_project_directory", arg("dir", old.string())).is_null());
    fs::create_directories(old / "x");
    write_file(old / "x" / "a.glb", std::string("a"));
    ::mkfifo((old / "x" / "pipe").c_str(), 0644);

    // A file that cannot be copied keeps the library where it is, old tree included.
    EXPECT_EQ(env.err("migrate_project_directory", migrate(env.outside / "n1", true)),
              "迁移未完成: 1 个文件未能复制, 项目目录未更改 (如 " + (old / "x" / "pipe").string() + ")");
    EXPECT_EQ(env.setting("project_dir"), old.string());
    EXPECT_TRUE(fs::exists(old / "x" / "a.glb"));

    // Every file copies: the old one goes.
    fs::remove(old / "x" / "pipe");
    auto r2 = env.ok("migrate_project_directory", migrate(env.outside / "n2", true));
    EXPECT_EQ(r2["total_files"], 1);
    EXPECT_EQ(r2["copied_files"], 1);
    EXPECT_EQ(r2["old_dir_deleted"], true);
    EXPECT_TRUE(r2["old_dir_kept_reason"].is_null());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(env.outside / "n2" / "x" / "a.glb"));

    // An old directory of empty folders only: nothing to copy, and it goes all the same.
    fs::create_directories(env.outside / "n2" / "x" / "empty" / "deeper");
    fs::remove(env.outside / "n2" / "x" / "a.glb");
    auto r5 = env.ok("migrate_project_directory", migrate(env.outside / "n5", true));
    EXPECT_EQ(r5["total_files"], 0);
    EXPECT_EQ(r5["old_dir_deleted"], true);
    EXPECT_FALSE(fs::exists(env.outside / "n2"));

    // An old directory that is gone: nothing copied, the setting still moves.
    fs::remove_all(env.outside / "n5");
    auto r3 = env.ok("migrate_project_directory", migrate(env.outside / "n3", true));
    EXPECT_EQ(r3["total_files"], 0);
    EXPECT_EQ(r3["old_dir_deleted"], false);
    EXPECT_EQ(r3["old_dir_kept_reason"], "旧目录不存在");
    EXPECT_EQ(env.setting("project_dir"), (env.outside / "n3").string());
    // Keeping the old directory was asked for: there is nothing to explain.
    auto r4 = env.ok("migrate_project_directory", migrate(env.outside / "n4", false));
    EXPECT_TRUE(r4["old_dir_kept_reason"].is_null());
}

TEST(Migration, NeverDeletesTheApplicationDataOrTheMediaTree) {
    auto user_home = fresh_dir("user-home");
    write_file(user_home / "notes.txt", std::string("mine"));
    MediaEnv env({{"HOME", user_home.string()}});
    write_file(env.sitepack / "keep.glb", std::string("k"));
    fs::create_directory_symlink(env.sitepack, env.outside / "alias");
    fs::create_directories(env.data / "media");
    write_file(env.data / "media" / "m.glb", std::string("m"));
    struct Case {
        fs::path old;
    } cases[] = {
        {env.outside / "alias"},      // a link to the media tree
        {env.data / "media"},         // inside the application data directory
        {env.data},                   // the application data directory itself
        {env.inv->data_home()},       // a directory that contains it
        {user_home},                  // the user's home directory
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old.string());
        env.sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('project_dir', '" + c.old.string() + "')");
        auto r = env.ok("migrate_project_directory", migrate(env.outside / ("dest" + std::to_string(n++)), true));
        EXPECT_EQ(r["failed_files"], json::array());
        EXPECT_EQ(r["old_dir_deleted"], false);
        // (the data home of the fixture is also the home directory)
        EXPECT_TRUE(r["old_dir_kept_reason"] == "应用数据目录和其中的默认项目目录受保护，文件已保留在原处" ||
                    r["old_dir_kept_reason"] == "根目录和主目录受保护，文件已保留在原处")
            << r["old_dir_kept_reason"];
        EXPECT_TRUE(fs::exists(c.old));
        EXPECT_TRUE(fs::exists(env.sitepack / "keep.glb"));
        EXPECT_TRUE(fs::exists(env.data / "lmv.db"));
    }
    EXPECT_NE(env.inv->stderr_text().find("删除旧目录失败: "), std::string::npos);
}

TEST(Migration, RefusedTargets) {
    MediaEnv env;
    auto old = env.outside / "old";
    ASSERT_TRUE(env.ok("set_project_directory", arg("dir", old.string())).is_null());
    write_file(old / "a.glb", std::string("a"));
    fs::create_directories(old / "sub");
    fs::create_directory_symlink(old / "sub", env.outside / "into-old");
    fs::create_directory_symlink(old, env.outside / "same-as-old");
    struct Case {
        fs::path dir;
        std::string error;
    };
    std::vector<Case> cases = {
        {old, "新目录与当前目录相同"},
        {old.string() + "/", "新目录与当前目录相同"},
        {env.outside / "same-as-old", "新目录与当前目录相同"},
        {old / "sub" / "deeper", "不能迁移到当前目录的子目录"},
        {env.outside / "into-old" / "x", "不能迁移到当前目录的子目录"},
        {env.outside, "不能迁移到当前目录的上级目录"},
        {env.data, "不能迁移到应用数据目录或其上级目录"},
        {env.inv->data_home(), "不能迁移到应用数据目录或其上级目录"},
    };
    // The same folders reached by other paths, which no comparison of paths relates to them (a
    // second mount of the drive): moved "into" its own other name, the old tree's removal would
    // take the library's files with it.
    BindMount old_again(old, "old-again"), outside_again(env.outside, "outside-again"),
        home_again(env.inv->data_home(), "home-again");
    if (old_again.ok() && outside_again.ok() && home_again.ok()) {
        cases.insert(cases.end(), {
                                      {old_again.path(), "新目录与当前目录相同"},
                                      {old_again.path() / "sub" / "deeper", "不能迁移到当前目录的子目录"},
                                      {outside_again.path(), "不能迁移到当前目录的上级目录"},
                                      {home_again.path(), "不能迁移到应用数据目录或其上级目录"},
                                  });
    } else {
        std::cerr << "no second mount of a folder here: " << old_again.why() << "\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        EXPECT_EQ(env.err("migrate_project_directory", migrate(c.dir, true)), c.error);
        EXPECT_EQ(env.setting("project_dir"), old.string());
        EXPECT_TRUE(fs::exists(old / "a.glb"));
    }
    EXPECT_FALSE(fs::exists(old / "sub" / "deeper"));
    EXPECT_EQ(env.err("get_migration_preview", arg("newDir", (env.outside / "same-as-old").string())), "新目录与当前目录相同");
    if (old_again.ok()) {
        EXPECT_EQ(env.err("get_migration_preview", arg("newDir", old_again.path().string())), "新目录与当前目录相同");
    }
    // The preview answers for a new directory inside the old one; only the migration refuses it.
    EXPECT_EQ(env.ok("get_migration_preview", arg("newDir", (old / "sub").string()))["target_exists"], true);
}

TEST(Migration, InsideTheDataDirectoryIsSavedRelative) {
    MediaEnv env;
    write_file(env.sitepack / "a.glb", std::string("a"));
    auto r = env.ok("migrate_project_directory", migrate(env.data / "media", false));
    EXPECT_EQ(r["dir_to_save"], "media");
    EXPECT_EQ(env.ok("get_project_directory"), (env.data / "media").string());
    EXPECT_TRUE(fs::exists(env.data / "media" / "a.glb"));
}

TEST(Migration, PreviewOfTargets) {
    MediaEnv env;
    write_file(env.sitepack / "a.bin", std::vector<uint8_t>(1'572'864 + 5'243, 0));  // 1.505 MiB
    auto p = env.ok("get_migration_preview", arg("newDir", (env.outside / "missing").string()));
    EXPECT_EQ(p["total_size_mb"], 1.51);
    EXPECT_EQ(p["dir_count"], 1);  // the old directory itself counts
    // What the copy could land on is content; an empty folder holds none.
    fs::create_directories(env.outside / "empty");
    fs::create_directories(env.outside / "with-folder" / "x");
    fs::create_directories(env.outside / "with-link");
    fs::create_symlink(env.sitepack / "a.bin", env.outside / "with-link" / "a.bin");
    write_file(env.outside / "a-file", std::string("f"));
    struct Case {
        const char* dir;
        bool exists, content;
    } cases[] = {
        {"missing", false, false}, {"empty", true, false},  {"with-folder", true, true},
        {"with-link", true, true}, {"a-file", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        auto r = env.ok("get_migration_preview", arg("newDir", (env.outside / c.dir).string()));
        EXPECT_EQ(r["target_exists"], c.exists);
        EXPECT_EQ(r["target_has_content"], c.content);
    }
}

// The copy makes a folder's parent when it meets the folder and a file's folder when it copies the
// file: folders come over exactly where a file or a sub-folder needs them.
TEST(Migration, FoldersComeOverWithTheirContent) {
    MediaEnv env;
    auto old = env.outside / "old";
    ASSERT_TRUE(env.ok("set_project_directory", arg("dir", old.string())).is_null());
    fs::create_directories(old / "deep" / "inner");
    write_file(old / "deep" / "f.glb", std::string("f"));
    fs::create_directories(old / "shell" / "inner");
    fs::create_directories(old / "bare");
    auto nd = env.outside / "new";
    auto r = env.ok("migrate_project_directory", migrate(nd, false));
    EXPECT_EQ(r["total_files"], 1);
    EXPECT_EQ(r["copied_files"], 1);
    struct Case {
        const char* path;
        bool exists;
    } cases[] = {
        {"deep/f.glb", true},
        {"deep", true},           // holds the copied file
        {"deep/inner", false},    // empty leaf folder
        {"shell", true},          // parent of a folder met by the walk
        {"shell/inner", false},
        {"bare", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::exists(nd / c.path), c.exists) << c.path;
}
