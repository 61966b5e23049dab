// The restore at start and the export's database snapshot, run in process on hand-made states.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include <sqlite3.h>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/state.hpp"
#include "packages/export.hpp"
#include "packages/import_staging.hpp"
#include "packages/pending_import.hpp"
#include "packages/pkg_fixture.hpp"
#include "packages/zip_reader.hpp"
#include "support/faults.hpp"
#include "support/invoke_client.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace lmv::test {
namespace {

using packages::apply_pending_import;

// A data directory with a live library ("old") and a staged package ("new") ready to apply.
struct Staged {
    fs::path root, pending, staging, backup;
    std::string old_db, new_db;

    explicit Staged(fs::path at = {}) {
        root = at.empty() ? fresh_dir("restore") : at;
        pending = root / ".pending_import";
        staging = pending / "staging";
        backup = pending / "backup";
        write_bytes(root / "sitepack" / "old" / "old.glb", "old model");
        old_db = make_db_bytes({{"page_scale", "3.0"}, {"loop_time", "old"}});
        write_bytes(root / "lmv.db", old_db);
        write_bytes(staging / "sitepack" / "new" / "new.glb", "new model");
        new_db = make_db_bytes({{"loop_time", "new"}});
        write_bytes(staging / "lmv.db", new_db);
        manifest(staging.string());
    }
    void manifest(const std::string& staging_dir) {
        write_bytes(pending / "pending_import.json",
                    packages::manifest_to_text({"/media/usb/pkg.zip", staging_dir, "2026-01-02T03:04:05+08:00"}));
    }
    std::string setting(const std::string& key) const {
        auto dump = dump_db(root / "lmv.db");
        for (const auto& row : dump["settings"])
            if (row.rfind(key + "|", 0) == 0) return row.substr(key.size() + 1, row.find('|', key.size() + 1) - key.size() - 1);
        return "<none>";
    }
};

// A database file that passes the integrity check but that no migration can bring up to date:
// a view stands where the exhibits table belongs.
std::string unmigratable_db_bytes() { return make_db_bytes({{"loop_time", "view"}}, "CREATE VIEW exhibits AS SELECT 1 AS id"); }

void expect_new_library(const Staged& s) {
    EXPECT_EQ(tree(s.root / "sitepack"), (std::map<std::string, std::string>{{"new", "<dir>"}, {"new/new.glb", "new model"}}));
    EXPECT_EQ(s.setting("loop_time"), "new");
    EXPECT_EQ(s.setting("page_scale"), "3.0");
    EXPECT_FALSE(fs::exists(s.pending));
    EXPECT_FALSE(fs::exists(s.root / "lmv.db-wal"));
}

// Applies the staging, then settles it as a start that opened the database does.
void apply_and_finish(const Staged& s) {
    auto r = apply_pending_import(s.root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->has_value());
    packages::finish_pending_import(s.root);
}

// The backup of the previous library stays until the application has started on the imported
// one; a start that cannot open it puts the previous library back.
TEST(Restore, AppliesTheStagingAndKeepsTheBackupUntilTheFirstStart) {
    Staged s;
    auto r = apply_pending_import(s.root);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, "已在启动阶段恢复完整包: /media/usb/pkg.zip");
    EXPECT_EQ(read_bytes(s.backup / "sitepack" / "old" / "old.glb"), "old model");
    EXPECT_EQ(read_bytes(s.backup / "lmv.db"), s.old_db);
    EXPECT_FALSE(packages::restore_unsettled(s.root));
    packages::finish_pending_import(s.root);
    expect_new_library(s);

    Staged t;
    ASSERT_TRUE(apply_pending_import(t.root));
    auto reverted = packages::revert_pending_import(t.root);
    ASSERT_TRUE(reverted) << reverted.error();
    EXPECT_EQ(*reverted, packages::Reverted::discarded);
    EXPECT_EQ(tree(t.root / "sitepack"), (std::map<std::string, std::string>{{"old", "<dir>"}, {"old/old.glb", "old model"}}));
    EXPECT_EQ(read_bytes(t.root / "lmv.db"), t.old_db);
    EXPECT_FALSE(fs::exists(t.pending));
    EXPECT_EQ(*packages::revert_pending_import(t.root), packages::Reverted::nothing);  // nothing left to revert

    // A start that cannot open the imported database for a passing fault of the machine (a full
    // disk) puts the previous library back and keeps the staging, although the failed start has
    // changed the staged database: the next start applies it.
    Staged k;
    write_bytes(k.pending / "staged_files.json",
                packages::staged_files_to_text({{"sitepack/new/new.glb", 9}, {"lmv.db", k.new_db.size()}}));
    ASSERT_TRUE(apply_pending_import(k.root));
    ASSERT_TRUE(db::init_db(k.root / "lmv.db"));  // the start's migration got that far
    ASSERT_NE(fs::file_size(k.root / "lmv.db"), k.new_db.size());
    auto kept = packages::revert_pending_import(k.root, "database or disk is full");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, packages::Reverted::kept);
    EXPECT_EQ(read_bytes(k.root / "lmv.db"), k.old_db);
    EXPECT_EQ(read_bytes(k.root / "sitepack" / "old" / "old.glb"), "old model");
    auto again = apply_pending_import(k.root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->has_value());
    packages::finish_pending_import(k.root);
    EXPECT_EQ(tree(k.root / "sitepack"), (std::map<std::string, std::string>{{"new", "<dir>"}, {"new/new.glb", "new model"}}));
    EXPECT_EQ(k.setting("loop_time"), "new");
    EXPECT_FALSE(fs::exists(k.pending));

    // A clean-up cut short has begun to remove the backup: it is never put back half, the next
    // start only finishes the clean-up.
    Staged u;
    ASSERT_TRUE(apply_pending_import(u.root));
    write_bytes(u.pending / "swap_state.json", R"({"phase":"cleaning","staging_dir":")" + u.staging.string() + "\"}");
    fs::remove_all(u.backup / "sitepack");
    EXPECT_FALSE(packages::restore_unsettled(u.root));
    EXPECT_EQ(*packages::revert_pending_import(u.root), packages::Reverted::nothing);
    ASSERT_TRUE(apply_pending_import(u.root));
    packages::finish_pending_import(u.root);
    expect_new_library(u);
}

// The swap cut off after any of its moves (the marker is on disk, the old database's side file is
// already in the backup): the next start rolls back and applies the staging once more.
TEST(Restore, InterruptedSwapIsFinishedAtTheNextStart) {
    for (int moves = 0; moves <= 4; ++moves) {
        SCOPED_TRACE("moves done: " + std::to_string(moves));
        Staged s;
        fs::create_directories(s.backup);
        write_bytes(s.pending / "swap_state.json",
                    R"({"phase":"swapping","staging_dir":")" + s.staging.string() + "\"}");
        write_bytes(s.backup / "lmv.db-wal", "the old database's log");
        const std::pair<fs::path, fs::path> steps[] = {{s.root / "sitepack", s.backup / "sitepack"},
                                                       {s.root / "lmv.db", s.backup / "lmv.db"},
                                                       {s.staging / "sitepack", s.root / "sitepack"},
                                                       {s.staging / "lmv.db", s.root / "lmv.db"}};
        for (int i = 0; i < moves; ++i) fs::rename(steps[i].first, steps[i].second);
        apply_and_finish(s);
        expect_new_library(s);
    }
}

// A swap that fails after every move (the staged lmv.db cannot take the preserved settings) puts
// the previous library back exactly as it was.
TEST(Restore, FailedSwapRollsBackEverything) {
    Staged s;
    write_bytes(s.staging / "lmv.db", std::string(4096, 'x'));
    write_bytes(s.root / "lmv.db-journal", "");
    const auto before = tree(s.root / "sitepack");
    auto r = apply_pending_import(s.root);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(tree(s.root / "sitepack"), before);
    EXPECT_EQ(read_bytes(s.root / "lmv.db"), s.old_db);
    EXPECT_TRUE(fs::exists(s.root / "lmv.db-journal"));  // its side file came back with it
    EXPECT_FALSE(fs::exists(s.pending));
}

TEST(Restore, InvalidStagingsAreDiscardedAndTheLibraryStays) {
    struct Case {
        const char* label;
        std::function<void(Staged&)> spoil;
        std::string error;  // empty: any text
    };
    const Case cases[] = {
        {"manifest not JSON", [](Staged& s) { write_bytes(s.pending / "pending_import.json", "{not json"); }, ""},
        {"field missing",
         [](Staged& s) { write_bytes(s.pending / "pending_import.json", R"({"package_path":"p","staging_dir":"s"})"); }, ""},
        {"field twice",
         [](Staged& s) {
             write_bytes(s.pending / "pending_import.json",
                         R"({"package_path":"p","staging_dir":")" + s.staging.string() +
                             R"(","prepared_at":"t","prepared_at":"u"})");
         },
         ""},
        // Manifests that no start could ever read.
        {"manifest is a FIFO",
         [](Staged& s) {
             fs::remove(s.pending / "pending_import.json");
             make_fifo(s.pending / "pending_import.json");
         },
         "not a regular file"},
        {"manifest is a folder",
         [](Staged& s) {
             fs::remove(s.pending / "pending_import.json");
             fs::create_directory(s.pending / "pending_import.json");
         },
         "not a regular file"},
        {"manifest is a dangling link",
         [](Staged& s) {
             fs::remove(s.pending / "pending_import.json");
             fs::create_symlink(s.pending / "gone.json", s.pending / "pending_import.json");
         },
         ""},
        {"manifest past any manifest's size",
         [](Staged& s) { fs::resize_file(s.pending / "pending_import.json", util::kTextFileCap + 1); }, ""},
        {"text after the object", [](Staged& s) { write_bytes(s.pending / "pending_import.json", packages::manifest_to_text({"p", s.staging.string(), "t"}) + " x"); }, ""},
        {"staging is the data directory", [](Staged& s) { s.manifest(s.root.string()); }, "待恢复目录不在应用数据目录内"},
        {"staging climbs out", [](Staged& s) { s.manifest((s.pending / ".." / "sitepack").string()); }, "待恢复目录不在应用数据目录内"},
        {"relative staging climbs out", [](Staged& s) { s.manifest("../sitepack"); }, "待恢复目录不在应用数据目录内"},
        {"staging is the pending folder", [](Staged& s) { s.manifest(s.pending.string()); }, "待恢复目录不在应用数据目录内"},
        {"staging inside the backup", [](Staged& s) { s.manifest("backup/x"); }, "待恢复目录不在应用数据目录内"},
        {"no staged sitepack", [](Staged& s) { fs::remove_all(s.staging / "sitepack"); }, "导入包缺少 sitepack 目录"},
        {"no staged database", [](Staged& s) { fs::remove(s.staging / "lmv.db"); }, "导入包缺少 lmv.db 文件"},
        // What a power loss leaves of files that were never flushed: cut short or empty.
        {"staged file cut short",
         [](Staged& s) {
             write_bytes(s.pending / "staged_files.json",
                         packages::staged_files_to_text({{"sitepack/new/new.glb", 9}, {"lmv.db", s.new_db.size()}}));
             fs::resize_file(s.staging / "sitepack" / "new" / "new.glb", 4);
         },
         "待恢复的文件不完整: sitepack/new/new.glb"},
        {"staged database emptied",
         [](Staged& s) {
             write_bytes(s.pending / "staged_files.json",
                         packages::staged_files_to_text({{"sitepack/new/new.glb", 9}, {"lmv.db", s.new_db.size()}}));
             fs::resize_file(s.staging / "lmv.db", 0);
         },
         "待恢复的文件不完整: lmv.db"},
        {"staged file gone",
         [](Staged& s) {
             write_bytes(s.pending / "staged_files.json", packages::staged_files_to_text({{"sitepack/new/gone.glb", 3}}));
         },
         "待恢复的文件不完整: sitepack/new/gone.glb"},
        {"record of the staged files damaged", [](Staged& s) { write_bytes(s.pending / "staged_files.json", "[{\"path\":"); },
         "待恢复的文件不完整: staged_files.json"},
        {"staged database damaged", [](Staged& s) { write_bytes(s.staging / "lmv.db", s.new_db.substr(0, 100) + std::string(s.new_db.size() - 100, 'Z')); },
         "导入包中的 lmv.db 不是有效的 SQLite 数据库"},
        {"staged database cannot be migrated", [](Staged& s) { write_bytes(s.staging / "lmv.db", unmigratable_db_bytes()); },
         "导入包中的 lmv.db 无法升级到当前版本: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Staged s;
        c.spoil(s);
        auto before = tree(s.root / "sitepack");
        auto r = apply_pending_import(s.root);
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            if (c.error.ends_with(": "))
                EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
            else
                EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_FALSE(fs::exists(s.pending));
        EXPECT_EQ(tree(s.root / "sitepack"), before);
        EXPECT_EQ(read_bytes(s.root / "lmv.db"), s.old_db);
    }
}

// The staging folder as manifests name it: relative to the pending folder, as this version
// writes it, or as the full path that earlier versions wrote, also where the data directory's path
// is not valid UTF-8 and that text no longer names it byte for byte.
TEST(Restore, ManifestsNameTheStagingRelativeOrInFull) {
    for (const char* dir : {"plain", "not-utf8-\xff\xfe"}) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(std::string(dir) + ", form " + std::to_string(form));
            auto base = fresh_dir("forms") / dir;
            fs::create_directories(base);
            Staged s(base);
            s.manifest(form == 0 ? "staging" : form == 1 ? "./staging" : util::path_text(s.staging));
            apply_and_finish(s);
            expect_new_library(s);
        }
    }
}

// A live database that cannot be read has no settings to carry over, and the restore that
// replaces it goes on: a damaged settings page must not keep every later start from restoring.
TEST(Restore, UnreadableLiveDatabaseIsReplacedAnyway) {
    auto damage_settings_page = [](Staged& s) {
        sqlite3* db = nullptr;
        sqlite3_open((s.root / "lmv.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'settings'", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const int page = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        std::string bytes = read_bytes(s.root / "lmv.db");
        ASSERT_GE(bytes.size(), size_t(page) * 4096);
        std::fill_n(bytes.begin() + (page - 1) * 4096, 4096, '\xee');
        write_bytes(s.root / "lmv.db", bytes);
    };
    struct Case {
        const char* label;
        std::function<void(Staged&)> spoil;
    };
    const Case cases[] = {
        {"settings page damaged", damage_settings_page},
        {"not a database at all", [](Staged& s) { write_bytes(s.root / "lmv.db", std::string(8192, 'q')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Staged s;
        c.spoil(s);
        apply_and_finish(s);
        EXPECT_EQ(tree(s.root / "sitepack"), (std::map<std::string, std::string>{{"new", "<dir>"}, {"new/new.glb", "new model"}}));
        EXPECT_EQ(s.setting("loop_time"), "new");
        EXPECT_EQ(s.setting("page_scale"), "<none>");
        EXPECT_FALSE(fs::exists(s.pending));
    }
}

// A swap marker that no interrupted restore left (planted, or debris) moves nothing out of
// place: the staging folder it names counts only inside the pending folder, and a swap is rolled
// back only when it really began (its manifest or a backup is there).
TEST(Restore, ASwapMarkerNoRestoreLeftMovesNothing) {
    struct Case {
        const char* label;
        std::string (*staging_dir)(const Staged& s, const fs::path& outside);
    };
    const Case cases[] = {
        {"a folder elsewhere", [](const Staged&, const fs::path& o) { return o.string(); }},
        {"the data directory", [](const Staged& s, const fs::path&) { return s.root.string(); }},
        {"climbing out", [](const Staged&, const fs::path&) { return std::string("../.."); }},
        {"the pending folder's own staging", [](const Staged& s, const fs::path&) { return s.staging.string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto outside = fresh_dir("planted-outside");
        write_bytes(outside / "theirs.txt", "theirs");
        const auto outside_before = tree(outside);
        {
            // Nothing staged, only the marker.
            Staged s;
            fs::remove_all(s.pending);
            const auto site = tree(s.root / "sitepack");
            write_bytes(s.pending / "swap_state.json",
                        ordered_json{{"phase", "swapping"}, {"staging_dir", c.staging_dir(s, outside)}}.dump());
            auto r = apply_pending_import(s.root);
            ASSERT_TRUE(r) << r.error();
            EXPECT_FALSE(r->has_value());
            EXPECT_EQ(tree(s.root / "sitepack"), site);
            EXPECT_EQ(read_bytes(s.root / "lmv.db"), s.old_db);
            EXPECT_EQ(tree(outside), outside_before);
            EXPECT_FALSE(fs::exists(s.pending / "swap_state.json"));
        }
        {
            // A real staging beside the marker is applied as usual.
            Staged s;
            write_bytes(s.pending / "swap_state.json",
                        ordered_json{{"phase", "swapping"}, {"staging_dir", c.staging_dir(s, outside)}}.dump());
            apply_and_finish(s);
            expect_new_library(s);
            EXPECT_EQ(tree(outside), outside_before);
        }
        {
            // A finished restore whose marker names another folder puts the previous library
            // back and the imported one into the pending folder's staging, nowhere else.
            Staged s;
            ASSERT_TRUE(apply_pending_import(s.root));
            write_bytes(s.pending / "swap_state.json",
                        ordered_json{{"phase", "done"}, {"staging_dir", c.staging_dir(s, outside)}}.dump());
            auto reverted = packages::revert_pending_import(s.root);
            ASSERT_TRUE(reverted) << reverted.error();
            EXPECT_EQ(*reverted, packages::Reverted::discarded);
            EXPECT_EQ(read_bytes(s.root / "lmv.db"), s.old_db);
            EXPECT_EQ(read_bytes(s.root / "sitepack" / "old" / "old.glb"), "old model");
            EXPECT_EQ(tree(outside), outside_before);
        }
    }
}

// A folder that cannot be removed (here a file made immutable in the previous library, which the
// clean-up after a restore removes) is named in the error of whatever needs it gone, so that the
// operator can see what blocks every later import.
TEST(Restore, WhatCannotBeRemovedIsNamed) {
    Staged s;
    ASSERT_TRUE(apply_pending_import(s.root));
    const fs::path stuck = s.backup / "sitepack" / "old" / "old.glb";
    if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    packages::finish_pending_import(s.root);  // cannot finish: logs and keeps the rest
    auto work = fresh_dir("stuck");
    write_bytes(work / "p.zip", make_zip({{"sitepack/"}, {"lmv.db", make_db_bytes({})}}));
    auto r = packages::stage_package_import((work / "p.zip").string(), s.root);
    set_immutable(stuck, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法删除 " + stuck.string() + ": Operation not permitted (os error 1)");
    // What was left still reads as a finished restore: no later start puts that backup back.
    EXPECT_FALSE(packages::restore_unsettled(s.root));
    r = packages::stage_package_import((work / "p.zip").string(), s.root);
    EXPECT_TRUE(r) << r.error();
}

// Discarding a staging removes links inside it, never what they point at.
TEST(Restore, RemovalNeverFollowsLinks) {
    Staged s;
    auto outside = fresh_dir("outside");
    write_bytes(outside / "keep.glb", "keep");
    fs::create_directory_symlink(outside, s.staging / "sitepack" / "link_to_outside");
    fs::create_symlink(outside / "keep.glb", s.staging / "file_link");
    fs::create_directory_symlink(outside, s.pending / "backup");  // a link is no backup to keep
    write_bytes(s.pending / "pending_import.json", "{broken");
    auto r = apply_pending_import(s.root);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(s.pending));
    EXPECT_EQ(read_bytes(outside / "keep.glb"), "keep");

    // Handed a link itself, the removal takes the link and leaves what it names.
    auto links = fresh_dir("links");
    fs::create_directory_symlink(outside, links / "to-folder");
    fs::create_symlink(outside / "keep.glb", links / "to-file");
    fs::create_symlink(outside / "gone", links / "dangling");
    for (const char* link : {"to-folder", "to-file", "dangling"}) {
        SCOPED_TRACE(link);
        auto st = packages::remove_path_if_exists(links / link);
        EXPECT_TRUE(st) << st.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(links / link)));
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"keep.glb", "keep"}}));
    }
}

// A link at the pending folder's name, or at its staging folder's, leads out of the data
// directory: nothing is taken from there, nothing of the library is moved there, and nothing
// there is removed, whether a start applies or rolls back a restore or an import replaces the
// staging. A backup that no swap left is never put over the library in place.
TEST(Restore, LinksAtThePendingOrStagingFolderLeadNothingOutOfPlace) {
    struct Case {
        const char* label;
        // Plants what the case is about; `outside` is a folder beyond the data directory.
        void (*plant)(Staged& s, const fs::path& outside);
        bool import_after = false;  // an import command replaces the staging instead of a start
    };
    // A complete staging in `dir`, as a manifest naming "staging" would find it.
    auto staged_in = [](const fs::path& dir) {
        write_bytes(dir / "pending_import.json", packages::manifest_to_text({"p.zip", "staging", "t"}));
        write_bytes(dir / "staging" / "sitepack" / "theirs" / "m.glb", "theirs");
        write_bytes(dir / "staging" / "lmv.db", make_db_bytes({{"loop_time", "theirs"}}));
    };
    static void (*staged_in_fn)(const fs::path&) = staged_in;
    const Case cases[] = {
        {"the pending folder is a link to a staging elsewhere",
         [](Staged& s, const fs::path& o) {
             fs::remove_all(s.pending);
             staged_in_fn(o);
             fs::create_directory_symlink(o, s.pending);
         }},
        {"the pending folder is a link, then an import replaces it",
         [](Staged& s, const fs::path& o) {
             fs::remove_all(s.pending);
             staged_in_fn(o);
             fs::create_directory_symlink(o, s.pending);
         },
         true},
        {"the staging folder is a link to a staging elsewhere",
         [](Staged& s, const fs::path& o) {
             fs::remove_all(s.staging);
             staged_in_fn(o);
             fs::create_directory_symlink(o / "staging", s.staging);
         }},
        {"a swap marker and a backup with a staging folder that is a link",
         [](Staged& s, const fs::path& o) {
             fs::remove_all(s.staging);
             fs::remove(s.pending / "pending_import.json");
             fs::create_directory_symlink(o, s.staging);
             write_bytes(s.backup / "lmv.db", make_db_bytes({{"loop_time", "planted"}}));
             write_bytes(s.pending / "swap_state.json", R"({"phase":"swapping","staging_dir":"staging"})");
         }},
        {"a swap marker and a backup no swap left",
         [](Staged& s, const fs::path&) {
             write_bytes(s.backup / "lmv.db", make_db_bytes({{"loop_time", "planted"}}));
             write_bytes(s.backup / "sitepack" / "planted.glb", "planted");
             write_bytes(s.pending / "swap_state.json", R"({"phase":"swapping","staging_dir":"staging"})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Staged s;
        auto outside = fresh_dir("link-target");
        write_bytes(outside / "theirs.txt", "not the library's");
        c.plant(s, outside);
        const auto outside_before = tree(outside);
        const auto site_before = tree(s.root / "sitepack");
        if (c.import_after) {
            auto work = fresh_dir("replacing");
            write_bytes(work / "bad.zip", "no zip");
            EXPECT_FALSE(packages::stage_package_import((work / "bad.zip").string(), s.root));
            EXPECT_EQ(tree(outside), outside_before);
            write_bytes(work / "p.zip", make_zip({{"sitepack/"}, {"lmv.db", make_db_bytes({})}}));
            auto st = packages::stage_package_import((work / "p.zip").string(), s.root);
            EXPECT_TRUE(st) << st.error();
            EXPECT_EQ(fs::symlink_status(s.pending).type(), fs::file_type::directory);
        } else {
            (void)apply_pending_import(s.root);
            packages::finish_pending_import(s.root);
        }
        EXPECT_EQ(tree(outside), outside_before);
        EXPECT_EQ(tree(s.root / "sitepack"), site_before);
        EXPECT_EQ(read_bytes(s.root / "lmv.db"), s.old_db);
    }
}

TEST(Restore, NothingStagedAndLeftoversOfAFinishedRestore) {
    Staged s;
    fs::remove_all(s.pending);
    auto r = apply_pending_import(s.root);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());

    // A restore that finished but could not clean up: the leftovers go, nothing is applied again.
    write_bytes(s.pending / "swap_state.json", R"({"phase":"done","staging_dir":"x"})");
    write_bytes(s.pending / "backup" / "sitepack" / "previous.glb", "previous");
    write_bytes(s.pending / "pending_import.json", packages::manifest_to_text({"p", (s.pending / "staging").string(), "t"}));
    r = apply_pending_import(s.root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value());
    packages::finish_pending_import(s.root);
    EXPECT_FALSE(fs::exists(s.pending));
    EXPECT_EQ(read_bytes(s.root / "lmv.db"), s.old_db);
}

// A chain of folders below `base` whose path grows past PATH_MAX, made relative to open folders
// (no path that long can be used whole). Gives the first path of the chain that is too long.
fs::path make_chain_past_path_max(const fs::path& base) {
    const std::string name(200, 'd');
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fs::path p = base, first_too_long;
    while (first_too_long.empty() || p.native().size() < first_too_long.native().size() + 600) {
        ::mkdirat(fd, name.c_str(), 0755);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        p /= name;
        if (first_too_long.empty() && p.native().size() >= PATH_MAX) first_too_long = p;
    }
    ::close(fd);
    return first_too_long;
}

// What the export cannot read fails it, naming the path: a package that silently lacks a file is
// no backup. Special files are still left out (PackageExport.SpecialFilesAndUnexportableNames).
TEST(Export, WhatCannotBeReadFailsTheExportNamingIt) {
    struct Case {
        const char* label;
        std::function<fs::path(const fs::path& site)> plant;  // gives the path the error must name
        const char* error;
        bool as_nobody;
    };
    const Case cases[] = {
        {"a folder without search permission",
         [](const fs::path& site) {
             write_bytes(site / "a" / "m.glb", "model");
             fs::permissions(site / "a", fs::perms(0644));
             return site / "a" / "m.glb";
         },
         "Permission denied (os error 13)", true},
        {"a folder that cannot be listed",
         [](const fs::path& site) {
             write_bytes(site / "b" / "m.glb", "model");
             fs::permissions(site / "b", fs::perms(0311));
             return site / "b";
         },
         "Permission denied (os error 13)", true},
        {"a file that cannot be read",
         [](const fs::path& site) {
             write_bytes(site / "c" / "m.glb", "model");
             fs::permissions(site / "c" / "m.glb", fs::perms(0200));
             return site / "c" / "m.glb";
         },
         "Permission denied (os error 13)", true},
        {"a path beyond PATH_MAX", [](const fs::path& site) { return make_chain_past_path_max(site); },
         "File name too long (os error 36)", false},
        {"a dangling link",
         [](const fs::path& site) {
             fs::create_directories(site / "d");
             fs::create_symlink(site / "d" / "gone.glb", site / "d" / "m.glb");
             return site / "d" / "m.glb";
         },
         "No such file or directory (os error 2)", false},
    };
    packages::ZipWriterOptions fast;
    fast.zopfli_iterations = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto base = fresh_dir("unreadable");
        const fs::path root = base / "data", out_dir = base / "out";
        write_bytes(root / "sitepack" / "ok" / "fine.glb", "fine");
        fs::create_directories(out_dir);
        const fs::path named = c.plant(root / "sitepack");
        auto run = [&]() -> std::string {
            auto st = packages::copy_package_zip_entries(root, out_dir / "p.zip", nullptr, fast);
            return st ? "ok" : st.error();
        };
        EXPECT_EQ(c.as_nobody ? as_unprivileged_user(base, run) : run(), named.string() + ": " + c.error);
        EXPECT_TRUE(fs::is_empty(out_dir));
        // Put back what the fixture spoiled, so that the folder can be removed.
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const char* sub : {"sitepack/a", "sitepack/b"}) ::fchmodat(fd, sub, 0755, 0);
        util::remove_tree_at(fd, "sitepack");
        ::close(fd);
    }
}

TEST(Export, RootWithoutMediaOrDatabase) {
    auto root = fresh_dir("bare");
    auto out = fresh_dir("bare-out") / "p.zip";
    ASSERT_TRUE(packages::copy_package_zip_entries(root, out, nullptr));
    auto zip = packages::ZipReader::open(out);
    ASSERT_TRUE(zip) << zip.error();
    ASSERT_EQ(zip->entries().size(), 1u);
    EXPECT_EQ(zip->entries()[0].name, "sitepack/");
}

// A damaged database makes no backup: the copy is checked before it is packed, and nothing of
// the attempt stays beside the output or in the data directory.
TEST(Export, DamagedDatabaseFailsTheExport) {
    auto root = fresh_dir("damaged");
    fs::create_directories(root / "sitepack");
    std::string bytes = make_db_bytes({{"loop_time", "3"}});
    std::fill_n(bytes.begin() + 4096, 4096, '\xee');  // the settings table's page
    write_bytes(root / "lmv.db", bytes);
    auto out_dir = fresh_dir("damaged-out");
    auto st = packages::copy_package_zip_entries(root, out_dir / "p.zip", nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("复制的数据库未通过完整性检查: ", 0), 0u) << st.error();
    EXPECT_TRUE(fs::is_empty(out_dir));
    EXPECT_EQ(tree(root), (std::map<std::string, std::string>{{"sitepack", "<dir>"}, {"lmv.db", bytes}}));
}

// A command in the middle of a large transaction has written part of its pages into lmv.db
// already (the rest is only in the journal). The export must wait for the database lock instead
// of packing that half-written file.
TEST(Export, DatabaseIsCopiedUnderTheLock) {
    auto root = fresh_dir("locked");
    fs::create_directories(root / "sitepack");
    auto conn = db::Connection::open(root / "lmv.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA cache_size = 10; CREATE TABLE t (x BLOB); INSERT INTO t VALUES (zeroblob(100))"));
    db::DbState state(std::move(*conn));

    std::atomic<bool> in_transaction{false};
    std::thread writer([&] {
        auto guard = state.lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().exec("BEGIN"));
        for (int i = 0; i < 400; ++i) ASSERT_TRUE(guard->conn().exec("INSERT INTO t VALUES (randomblob(4000))"));
        in_transaction = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(guard->conn().exec("COMMIT"));
    });
    while (!in_transaction) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto out = fresh_dir("locked-out") / "p.zip";
    packages::ZipWriterOptions fast;
    fast.zopfli_iterations = 1;
    auto st = packages::copy_package_zip_entries(root, out, &state, fast);
    writer.join();
    ASSERT_TRUE(st) << st.error();

    auto zip = packages::ZipReader::open(out);
    ASSERT_TRUE(zip);
    auto copy = fresh_dir("locked-db") / "lmv.db";
    ASSERT_TRUE(zip->extract_to(zip->entries().size() - 1, copy));
    EXPECT_TRUE(packages::validate_package_database(copy));
    EXPECT_EQ(dump_db(copy)["t"].size(), 401u);
}

}  // namespace
}  // namespace lmv::test
