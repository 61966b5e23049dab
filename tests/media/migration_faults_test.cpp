// The project directory's move under faults: full and read-only disks, special entries in the new
// directory, links in the old tree, a full database disk and kill -9 at every step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fixture.hpp"
#include "images.hpp"
#include "support/faults.hpp"

using namespace lmv::test;
using nlohmann::json;

namespace {

std::string migrate(const fs::path& dir, bool del) {
    return "{\"newDir\":" + q(dir.string()) + ",\"deleteOld\":" + (del ? "true" : "false") + "}";
}

std::string model_path(MediaEnv& env, int id) {
    auto c = lmv::db::Connection::open(env.data / "lmv.db");
    auto st = c->prepare("SELECT model_path FROM exhibits WHERE id = " + std::to_string(id));
    return st && *st->step() ? st->column_text(0) : "<none>";
}

// Every entry below `dir` (links not followed), relative, with the size of regular files.
std::map<std::string, int64_t> tree(const fs::path& dir) {
    std::map<std::string, int64_t> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        auto s = it->symlink_status();
        out[it->path().lexically_relative(dir).string()] =
            fs::is_regular_file(s) ? static_cast<int64_t>(fs::file_size(it->path())) : -1;
    }
    return out;
}

// An old project directory outside the data home with two files, and one exhibit naming each.
struct OldTree {
    fs::path dir;
    std::map<std::string, int64_t> files;
    OldTree(MediaEnv& env, const fs::path& where, size_t big = 1000) : dir(where) {
        EXPECT_TRUE(env.ok("set_project_directory", arg("dir", dir.string())).is_null());
        fs::create_directories(dir / "lion");
        write_file(dir / "lion" / "a.glb", std::string(1000, 'a'));
        write_file(dir / "lion" / "b.mp4", std::string(big, 'b'));
        env.sql("INSERT INTO exhibits (id, project_name, model_path) VALUES (1, 'a', '" + (dir / "lion/a.glb").string() +
                "'), (2, 'b', '" + (dir / "lion/b.mp4").string() + "')");
        files = tree(dir);
    }
    // The library still names this tree, whole.
    void expect_in_use(MediaEnv& env) const {
        EXPECT_EQ(env.setting("project_dir"), dir.string());
        EXPECT_EQ(model_path(env, 1), (dir / "lion/a.glb").string());
        EXPECT_EQ(model_path(env, 2), (dir / "lion/b.mp4").string());
        EXPECT_EQ(tree(dir), files);
    }
};

// No cut-short copy and no temporary under any name in the new tree: every regular file there is
// as long as its source.
void expect_only_whole_copies(const fs::path& new_dir, const OldTree& old) {
    for (auto& [rel, size] : tree(new_dir)) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(fs::path(rel).filename().string().rfind(".lmv-tmp-", 0), std::string::npos);
        if (size >= 0) {
            ASSERT_TRUE(old.files.count(rel));
            EXPECT_EQ(size, old.files.at(rel));
        }
    }
}

}  // namespace

// A file that cannot be copied (a full disk, a read-only disk) leaves no partial copy, and the
// library keeps its setting, its exhibits' paths and its old tree.
TEST(MigrationFaults, FailedCopiesChangeNothing) {
    struct Case {
        const char* name;
        size_t big;  // size of the second file
        void (*spoil)(SmallDisk& disk);
    } cases[] = {
        {"a disk too small for one file", 600'000, [](SmallDisk&) {}},
        {"a full disk", 1000, [](SmallDisk& d) { d.fill(); }},
        {"a read-only disk", 1000, [](SmallDisk& d) { ASSERT_TRUE(d.set_read_only(true)); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk(256 * 1024, "newdisk");
        LMV_REQUIRE_DISK(disk);
        MediaEnv env;
        OldTree old(env, env.outside / "old", c.big);
        auto nd = disk.path() / "new";
        fs::create_directories(nd);
        c.spoil(disk);
        auto e = env.err("migrate_project_directory", migrate(nd, true));
        EXPECT_NE(e.find("项目目录未更改"), std::string::npos) << e;
        old.expect_in_use(env);
        expect_only_whole_copies(nd, old);
    }
}

// An old tree that cannot be removed (its disk went read-only) is kept whole after the move, and
// the answer tells the operator so instead of leaving it at old_dir_deleted false.
TEST(MigrationFaults, AnOldTreeThatCannotBeRemovedIsReportedKept) {
    SmallDisk disk(256 * 1024, "olddisk");
    LMV_REQUIRE_DISK(disk);
    MediaEnv env;
    OldTree old(env, disk.path() / "old");
    ASSERT_TRUE(disk.set_read_only(true));
    auto nd = env.outside / "new";
    auto r = env.ok("migrate_project_directory", migrate(nd, true));
    EXPECT_EQ(r["old_dir_deleted"], false);
    std::string reason = r["old_dir_kept_reason"].is_string() ? std::string(r["old_dir_kept_reason"]) : "";
    EXPECT_TRUE(reason.starts_with("删除旧目录失败: ") && reason.ends_with("，未删除的文件仍在原处")) << reason;
    EXPECT_EQ(tree(old.dir), old.files);
    EXPECT_EQ(env.setting("project_dir"), nd.string());
    EXPECT_EQ(tree(nd), old.files);
}

// Entries planted in an existing new directory: a FIFO where a file goes is replaced, never opened
// (which would hang the call); a link to a folder elsewhere never receives a copy.
TEST(MigrationFaults, PlantedEntriesInTheNewDirectory) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& nd, const fs::path& elsewhere);
        bool moves;
    } cases[] = {
        {"a FIFO at a file's name",
         [](const fs::path& nd, const fs::path&) {
             fs::create_directories(nd / "lion");
             make_fifo(nd / "lion" / "a.glb");
         },
         true},
        {"a link to a file elsewhere at a file's name",
         [](const fs::path& nd, const fs::path& e) {
             fs::create_directories(nd / "lion");
             write_file(e / "victim", std::string("keep"));
             fs::create_symlink(e / "victim", nd / "lion" / "a.glb");
         },
         true},
        {"a link to a folder elsewhere at a folder's name",
         [](const fs::path& nd, const fs::path& e) { fs::create_directory_symlink(e, nd / "lion"); }, false},
        // No rename can put a file in a folder's place: the copy is refused before anything lands,
        // so the user's own file beside it is not replaced by a migration that does not happen.
        // (Both ways round: whichever the copy meets first.)
        {"a folder at a file's name, beside a file of the user's",
         [](const fs::path& nd, const fs::path&) {
             fs::create_directories(nd / "lion" / "b.mp4");
             write_file(nd / "lion" / "b.mp4" / "kept", std::string("mine"));
             write_file(nd / "lion" / "a.glb", std::string("the user's own"));
         },
         false},
        {"a file of the user's, beside a folder at a file's name",
         [](const fs::path& nd, const fs::path&) {
             fs::create_directories(nd / "lion" / "a.glb");
             write_file(nd / "lion" / "a.glb" / "kept", std::string("mine"));
             write_file(nd / "lion" / "b.mp4", std::string("the user's own"));
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaEnv env;
        OldTree old(env, env.outside / "old");
        auto nd = env.outside / "new", elsewhere = fresh_dir("elsewhere");
        fs::create_directories(nd);
        c.plant(nd, elsewhere);
        auto before = tree(elsewhere), planted = tree(nd);
        auto r = env.call("migrate_project_directory", migrate(nd, false));
        EXPECT_EQ(r.ok, c.moves) << r.text;
        EXPECT_EQ(tree(elsewhere), before);
        if (c.moves) {
            EXPECT_EQ(env.setting("project_dir"), nd.string());
            EXPECT_EQ(tree(nd), old.files);
        } else {
            old.expect_in_use(env);
            EXPECT_EQ(tree(nd), planted);
        }
    }
}

// Links the exhibits use come over as links and lead where they led, although the new tree lies
// at another depth: one that names the old tree by full path, or climbs out of it and back in,
// names the new tree; a relative one that climbs out of the tree names its target by full path.
// Only then may the old tree go.
TEST(MigrationFaults, LinksComeOverBeforeTheOldTreeGoes) {
    MediaEnv env;
    OldTree old(env, env.outside / "old");
    write_file(env.outside / "shared.png", std::string("png"));
    fs::create_symlink("a.glb", old.dir / "lion" / "relative.glb");
    fs::create_symlink(old.dir / "lion" / "b.mp4", old.dir / "lion" / "absolute.mp4");
    fs::create_symlink(env.outside / "shared.png", old.dir / "lion" / "outside.png");
    fs::create_symlink("../../shared.png", old.dir / "lion" / "climbs-out.png");
    fs::create_symlink("../../old/lion/a.glb", old.dir / "lion" / "climbs-back.glb");
    fs::create_directory_symlink("lion", old.dir / "lion-alias");
    auto nd = env.outside / "deeper" / "new";
    auto r = env.ok("migrate_project_directory", migrate(nd, true));
    EXPECT_EQ(r["total_files"], 8);
    EXPECT_EQ(r["copied_files"], 8);
    EXPECT_EQ(r["old_dir_deleted"], true);
    struct Case {
        const char* link;
        fs::path to;
        std::string content;
    } cases[] = {
        {"lion/relative.glb", "a.glb", std::string(1000, 'a')},
        {"lion/absolute.mp4", nd / "lion" / "b.mp4", std::string(1000, 'b')},
        {"lion/outside.png", env.outside / "shared.png", "png"},
        {"lion/climbs-out.png", env.outside / "shared.png", "png"},
        {"lion/climbs-back.glb", nd / "lion" / "a.glb", std::string(1000, 'a')},
        {"lion-alias", "lion", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(fs::read_symlink(nd / c.link), c.to);
        if (!c.content.empty()) {
            auto bytes = read_file(nd / c.link);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.content);
        }
    }
    EXPECT_TRUE(fs::exists(nd / "lion-alias" / "a.glb"));
}

// A tree that holds nothing but links is not empty: the links come over and the exhibits follow
// them, and the old tree goes only after that.
TEST(MigrationFaults, ATreeOfLinksOnlyComesOver) {
    MediaEnv env;
    auto old = env.outside / "old";
    ASSERT_TRUE(env.ok("set_project_directory", arg("dir", old.string())).is_null());
    fs::create_directories(old / "lion");
    write_file(env.outside / "m.glb", std::string("glTF"));
    fs::create_symlink(env.outside / "m.glb", old / "lion" / "m.glb");
    fs::create_directory_symlink(env.outside, old / "library");
    env.sql("INSERT INTO exhibits (id, project_name, model_path) VALUES (1, 'a', '" + (old / "lion/m.glb").string() + "')");
    auto nd = env.outside / "new";
    auto p = env.ok("get_migration_preview", arg("newDir", nd.string()));
    EXPECT_EQ(p["file_count"], 2);
    EXPECT_EQ(p["can_migrate"], true);
    auto r = env.ok("migrate_project_directory", migrate(nd, true));
    EXPECT_EQ(r["total_files"], 2);
    EXPECT_EQ(r["copied_files"], 2);
    EXPECT_EQ(r["old_dir_deleted"], true);
    EXPECT_EQ(fs::read_symlink(nd / "lion" / "m.glb"), env.outside / "m.glb");
    EXPECT_EQ(fs::read_symlink(nd / "library"), env.outside);
    EXPECT_EQ(model_path(env, 1), (nd / "lion/m.glb").string());
    EXPECT_EQ(read_file(model_path(env, 1)).size(), 4u);
    EXPECT_TRUE(fs::exists(env.outside / "m.glb"));
}

// The setting and the rows change together: a database disk that fills up during the rewrite
// fails the call and leaves every row, the setting and the old tree as they were.
TEST(MigrationFaults, FullDatabaseDiskDuringTheRewriteChangesNothing) {
    SmallDisk disk(4 * 1024 * 1024, "dbdisk");
    LMV_REQUIRE_DISK(disk);
    MediaEnv env({}, disk.path() / "home");
    auto old_dir = env.outside / "old";
    ASSERT_TRUE(env.ok("set_project_directory", arg("dir", old_dir.string())).is_null());
    fs::create_directories(old_dir);
    write_file(old_dir / "a.glb", std::string("a"));
    std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                       "INSERT INTO exhibits (id, project_name, preview_path, model_path, video_path, audio_path) "
                       "SELECT i, 'e' || i";
    for (int col = 0; col < 4; ++col) rows += ", '" + old_dir.string() + "/e' || i || '/f" + std::to_string(col) + "'";
    env.sql(rows + " FROM n");
    // A much longer new name makes every rewritten row larger than it was.
    auto nd = env.outside / std::string(200, 'n');
    disk.fill(64 * 1024);
    auto r = env.call("migrate_project_directory", migrate(nd, true));
    disk.drain();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "database or disk is full");  // the rewrite itself failed, not an earlier step
    EXPECT_EQ(env.setting("project_dir"), old_dir.string());
    auto c = lmv::db::Connection::open(env.data / "lmv.db");
    auto st = c->prepare("SELECT count(*) FROM exhibits WHERE model_path LIKE '" + old_dir.string() + "/%'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_text(0), "3000");
    EXPECT_TRUE(fs::exists(old_dir / "a.glb"));
}

// kill -9 at each step: the next start finds one whole library, either the old one (and the same
// migration then completes) or the new one, and no temporary of the copy is left anywhere.
TEST(MigrationFaults, KilledAtAnyStepLeavesOneWholeLibrary) {
    struct Case {
        const char* point;
        bool switched;
    } cases[] = {
        {"migrate:file:1", false},
        {"migrate:file:2", false},
        {"migrate:copied", false},
        {"migrate:row:1", false},
        {"migrate:row:2", false},
        {"migrate:committed", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.point);
        MediaEnv env(std::map<std::string, std::string>{{"LMV_TEST_CRASH_AT", c.point}});
        OldTree old(env, env.outside / "old");
        auto nd = env.outside / "new";
        EXPECT_FALSE(env.call("migrate_project_directory", migrate(nd, true)).ok);
        env.restart();
        EXPECT_TRUE(env.call("get_hdri_list").ok);  // setup has run
        EXPECT_FALSE(fs::exists(env.data / "migration-intent.json"));
        if (c.switched) {
            EXPECT_EQ(env.setting("project_dir"), nd.string());
            EXPECT_EQ(model_path(env, 2), (nd / "lion/b.mp4").string());
            EXPECT_EQ(tree(nd), old.files);
            continue;
        }
        old.expect_in_use(env);
        expect_only_whole_copies(nd, old);
        auto r = env.ok("migrate_project_directory", migrate(nd, true));
        EXPECT_EQ(r["old_dir_deleted"], true);
        EXPECT_EQ(tree(nd), old.files);
        EXPECT_EQ(model_path(env, 1), (nd / "lion/a.glb").string());
    }
}

// What the migration cannot reach (a folder the user may not read, a file whose path is longer than
// a path may be) fails it with a text that names what stands in the way, and nothing lands or
// changes. A folder the walk cannot enter fails the preview the same way.
TEST(MigrationFaults, WhatCannotBeReachedIsNamedAndNothingChanges) {
    struct Outcome {
        std::string preview, migration, setting;
        bool old_kept = false, nothing_landed = false;
    };
    auto attempt = [](const std::function<fs::path(const fs::path& old)>& spoil) {
        MediaEnv env;
        auto old = env.outside / "old";
        fs::create_directories(old / "lion");
        write_file(old / "lion" / "a.glb", std::string("glTF"));
        env.ok("set_project_directory", arg("dir", old.string()));
        Outcome o;
        const std::string blocked = spoil(old).string();
        auto nd = env.outside / "new";
        auto p = env.call("get_migration_preview", arg("newDir", nd.string()));
        auto m = env.call("migrate_project_directory", migrate(nd, true));
        auto named = [&](const Reply& r) {
            if (r.ok) return r.value().contains("file_count") ? "counted " + r.value()["file_count"].dump() : r.text;
            return r.error().find(blocked) != std::string::npos ? std::string("named") : r.error();
        };
        o.preview = named(p);
        o.migration = named(m);
        o.setting = env.setting("project_dir") == old.string() ? "kept" : env.setting("project_dir");
        o.old_kept = fs::exists(old / "lion" / "a.glb");
        o.nothing_landed = true;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(nd, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_directory()) o.nothing_landed = false;
        return o;
    };
    auto check = [](const Outcome& o, const std::string& preview) {
        EXPECT_EQ(o.preview, preview);
        EXPECT_EQ(o.migration, "named");
        EXPECT_EQ(o.setting, "kept");
        EXPECT_TRUE(o.old_kept);
        EXPECT_TRUE(o.nothing_landed);
    };
    {
        SCOPED_TRACE("a file whose path is longer than a path may be");
        fs::path deep_top;
        check(attempt([&](const fs::path& old) {
                  // Made one level at a time relative to the last, as only a relative name reaches it.
                  deep_top = old / "deep";
                  fs::create_directories(deep_top);
                  int fd = ::open(deep_top.c_str(), O_RDONLY | O_DIRECTORY);
                  fs::path at = deep_top;
                  const std::string name(200, 'd');
                  while (at.native().size() <= PATH_MAX) {
                      EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
                      int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
                      ::close(fd);
                      fd = next;
                      at /= name;
                  }
                  ::close(::openat(fd, "model.glb", O_CREAT | O_WRONLY, 0644));
                  ::close(fd);
                  return at / "model.glb";
              }),
              "counted 2");
        ASSERT_EQ(std::system(("rm -rf '" + deep_top.string() + "'").c_str()), 0);
    }
    {
        SCOPED_TRACE("a folder the user may not read");
        // As root every folder can be read: the whole attempt runs as an unprivileged user.
        auto text = as_unprivileged_user(fresh_dir("unreadable"), [&] {
            auto o = attempt([](const fs::path& old) {
                fs::create_directories(old / "locked");
                write_file(old / "locked" / "b.glb", std::string("glTF"));
                fs::permissions(old / "locked", fs::perms::none);
                return old / "locked";
            });
            return json{{"preview", o.preview}, {"migration", o.migration}, {"setting", o.setting},
                        {"old_kept", o.old_kept}, {"nothing_landed", o.nothing_landed}}
                .dump();
        });
        auto j = json::parse(text);
        check({j["preview"], j["migration"], j["setting"], j["old_kept"], j["nothing_landed"]}, "named");
    }
}

// A new directory on a file system served by a process (an NTFS drive through its FUSE driver,
// say), where one flush of the file system writes nothing to the disk: every copy there reaches
// the file system's own flush before it takes its name, so the library never names a tree that a
// power cut could take back.
TEST(MigrationFaults, OnAServedFileSystemEveryCopyIsFlushedBeforeItIsNamed) {
    FuseMount drive;
    LMV_REQUIRE_FUSE(drive);
    MediaEnv env;
    OldTree old(env, env.outside / "old");
    fs::create_symlink("a.glb", old.dir / "lion" / "same.glb");
    old.files = tree(old.dir);
    auto nd = drive.path() / "exhibits";
    auto r = env.ok("migrate_project_directory", migrate(nd, true));
    EXPECT_EQ(r["copied_files"], 3);
    EXPECT_EQ(tree(nd), old.files);
    EXPECT_EQ(model_path(env, 2), (nd / "lion/b.mp4").string());
    for (const char* name : {"/exhibits/lion/a.glb", "/exhibits/lion/b.mp4"})
        EXPECT_EQ(drive.flushed_before_named(name), "");
}

// A file written to while it is copied (an editor saving into the tree, a recording still growing)
// fails the migration: the copy would be a mix of two versions, and the old tree, the only whole
// one, would go. Nothing lands and the library stays where it is.
TEST(MigrationFaults, AFileChangingDuringTheCopyIsNotCarriedOverTorn) {
    for (auto append : {true, false}) {
        SCOPED_TRACE(append ? "growing" : "rewritten in place");
        MediaEnv env;
        OldTree old(env, env.outside / "old", 48 * 1024 * 1024);
        auto nd = env.outside / "new";
        std::string e;
        {
            WritingTo writing(old.dir / "lion" / "b.mp4", append);
            e = env.err("migrate_project_directory", migrate(nd, true));
        }
        EXPECT_NE(e.find("迁移未完成"), std::string::npos) << e;
        EXPECT_EQ(env.setting("project_dir"), old.dir.string());
        EXPECT_EQ(model_path(env, 2), (old.dir / "lion/b.mp4").string());
        EXPECT_TRUE(fs::exists(old.dir / "lion" / "a.glb"));
        for (auto& [rel, size] : tree(nd)) EXPECT_LT(size, 0) << rel << " landed";
    }
}

// What another program puts into the old tree while the migration runs (a file saved there once the
// walk has listed its folder) was never copied: the old tree's removal leaves it, and the folders
// that hold it, where it is, and says so, instead of removing it with the files that came over.
TEST(MigrationFaults, AFileArrivingInTheOldTreeMeanwhileStays) {
    MediaEnv env;
    OldTree old(env, env.outside / "old", 48 * 1024 * 1024);
    auto nd = env.outside / "new";
    std::atomic<bool> done{false}, saved{false};
    std::thread other([&] {
        // As soon as the copy has begun in the new tree, the old tree's folder is listed already.
        while (!done && !saved) {
            std::error_code ec;
            for (auto it = fs::directory_iterator(nd / "lion", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                if (it->path().filename().string().starts_with(".lmv-tmp-")) {
                    write_file(old.dir / "lion" / "saved-meanwhile.txt", std::string("new work"));
                    saved = true;
                    break;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto r = env.ok("migrate_project_directory", migrate(nd, true));
    done = true;
    other.join();
    ASSERT_TRUE(saved) << "the copy was over before it was seen";
    EXPECT_EQ(env.setting("project_dir"), nd.string());
    EXPECT_EQ(tree(nd), old.files);
    EXPECT_EQ(r["old_dir_deleted"], false);
    std::string reason = r["old_dir_kept_reason"].is_string() ? std::string(r["old_dir_kept_reason"]) : "";
    EXPECT_TRUE(reason.starts_with("删除旧目录失败: ") && reason.ends_with("，未删除的文件仍在原处")) << reason;
    EXPECT_EQ(tree(old.dir), (std::map<std::string, int64_t>{{"lion", -1}, {"lion/saved-meanwhile.txt", 8}}));
}
