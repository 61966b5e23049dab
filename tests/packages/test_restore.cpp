// The restore at start and the export's database snapshot, run in process on hand-made states.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include "db/sqlite.hpp"
#include "db/state.hpp"
#include "packages/export.hpp"
#include "packages/import_staging.hpp"
#include "packages/pending_import.hpp"
#include "packages/pkg_fixture.hpp"
#include "packages/zip_reader.hpp"
#include "support/invoke_client.hpp"

namespace lmv::test {
namespace {

using packages::apply_pending_import;

// A data directory with a live library ("old") and a staged package ("new") ready to apply.
struct Staged {
    fs::path root, pending, staging, backup;
    std::string old_db, new_db;

    Staged() {
        root = fresh_dir("restore");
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
    EXPECT_TRUE(*reverted);
    EXPECT_EQ(tree(t.root / "sitepack"), (std::map<std::string, std::string>{{"old", "<dir>"}, {"old/old.glb", "old model"}}));
    EXPECT_EQ(read_bytes(t.root / "lmv.db"), t.old_db);
    EXPECT_FALSE(fs::exists(t.pending));
    EXPECT_FALSE(*packages::revert_pending_import(t.root));  // nothing left to revert

    // A clean-up cut short has begun to remove the backup: it is never put back half, the next
    // start only finishes the clean-up.
    Staged u;
    ASSERT_TRUE(apply_pending_import(u.root));
    write_bytes(u.pending / "swap_state.json", R"({"phase":"cleaning","staging_dir":")" + u.staging.string() + "\"}");
    fs::remove_all(u.backup / "sitepack");
    EXPECT_FALSE(packages::restore_unsettled(u.root));
    EXPECT_FALSE(*packages::revert_pending_import(u.root));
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
        auto r = apply_pending_import(s.root);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->has_value());
        packages::finish_pending_import(s.root);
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
        {"text after the object", [](Staged& s) { write_bytes(s.pending / "pending_import.json", packages::manifest_to_text({"p", s.staging.string(), "t"}) + " x"); }, ""},
        {"staging is the data directory", [](Staged& s) { s.manifest(s.root.string()); }, "待恢复目录不在应用数据目录内"},
        {"staging climbs out", [](Staged& s) { s.manifest((s.pending / ".." / "sitepack").string()); }, "待恢复目录不在应用数据目录内"},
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

TEST(Export, RootWithoutMediaOrDatabase) {
    auto root = fresh_dir("bare");
    auto out = fresh_dir("bare-out") / "p.zip";
    ASSERT_TRUE(packages::copy_package_zip_entries(root, out, nullptr));
    auto zip = packages::ZipReader::open(out);
    ASSERT_TRUE(zip) << zip.error();
    ASSERT_EQ(zip->entries().size(), 1u);
    EXPECT_EQ(zip->entries()[0].name, "sitepack/");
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
