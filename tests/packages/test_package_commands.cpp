// Export, staging and restore driven through lmv-invoke, as the user interface drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "packages/pkg_fixture.hpp"
#include "packages/zip_reader.hpp"
#include "support/faults.hpp"
#include "support/invoke_client.hpp"

namespace lmv::test {
namespace {

using nlohmann::json;

std::string arg(const char* key, const std::string& value) { return json{{key, value}}.dump(); }
std::string setting(const std::string& k, const std::string& v) { return json{{"key", k}, {"value", v}}.dump(); }

Reply export_to(Invoker& inv, const fs::path& out) { return inv.call("export_full_package_cmd", arg("outputPath", out.string())); }
Reply import_from(Invoker& inv, const fs::path& pkg) { return inv.call("import_full_package_cmd", arg("packagePath", pkg.string())); }

// The library the package carries: a few media files, an empty folder, a hidden folder and
// settings, one of which (page_scale) belongs to the machine.
void fill_library(Invoker& inv) {
    ASSERT_TRUE(inv.call("init_app").ok);
    auto site = inv.app_data_dir() / "sitepack";
    std::string big(64000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_bytes(site / "展品一" / "model.glb", big);
    write_bytes(site / "展品一" / "thumb_1700000000000.jpg", "jpeg bytes");
    write_bytes(site / ".assets" / "a.mp4", std::string(5000, 'v'));
    write_bytes(site / ".环境" / "sky" / "bg.jpg", "sky");
    fs::create_directories(site / "empty" / "deeper");
    ASSERT_TRUE(inv.call("set_setting", setting("page_scale", "1.25")).ok);
    ASSERT_TRUE(inv.call("set_setting", setting("loop_time", "3")).ok);
}

// What the machine looks like later, before the package is restored over it.
void change_library(Invoker& inv) {
    auto site = inv.app_data_dir() / "sitepack";
    fs::remove_all(site / "展品一");
    write_bytes(site / "later" / "x.glb", "later");
    ASSERT_TRUE(inv.call("set_setting", setting("page_scale", "2.5")).ok);
    ASSERT_TRUE(inv.call("set_setting", setting("loop_time", "9")).ok);
}

struct Exported {
    fs::path package;
    std::map<std::string, std::string> sitepack;
    std::map<std::string, std::vector<std::string>> db;
};

// Builds a library, exports it, then changes the library and stages the package.
Exported export_change_and_stage(const fs::path& home) {
    Exported ex;
    ex.package = fresh_dir("package") / "library.zip";
    Invoker inv(home);
    fill_library(inv);
    auto r = export_to(inv, ex.package);
    EXPECT_TRUE(r.ok) << r.text;
    ex.sitepack = tree(inv.app_data_dir() / "sitepack");
    ex.db = dump_db(inv.app_data_dir() / "lmv.db", "page_scale");
    change_library(inv);
    r = import_from(inv, ex.package);
    EXPECT_TRUE(r.ok) << r.text;
    inv.finish();
    return ex;
}

void expect_restored(const fs::path& home, const Exported& ex) {
    Invoker inv(home);
    auto scale = inv.call("get_setting", R"({"key":"page_scale"})");
    auto loop = inv.call("get_setting", R"({"key":"loop_time"})");
    inv.finish();
    auto dir = inv.app_data_dir();
    EXPECT_EQ(scale.text, "\"2.5\"");  // the machine's own value survives
    EXPECT_EQ(loop.text, "\"3\"");     // everything else comes from the package
    EXPECT_EQ(tree(dir / "sitepack"), ex.sitepack);
    EXPECT_EQ(dump_db(dir / "lmv.db", "page_scale"), ex.db);
    EXPECT_FALSE(fs::exists(dir / ".pending_import"));
    EXPECT_FALSE(fs::exists(dir / ".pending_import.incoming"));
    for (const char* side : {"lmv.db-wal", "lmv.db-shm", "lmv.db-journal"}) EXPECT_FALSE(fs::exists(dir / side)) << side;
}

// A data directory whose path is not valid UTF-8 restores as any other: the manifest names the
// staging folder relative to the pending folder, never as text that no longer names it.
TEST(PackageRoundTrip, DataDirectoryWhosePathIsNotUtf8) {
    auto home = fresh_dir("roundtrip") / "home-\xff\xfe";
    fs::create_directories(home);
    auto ex = export_change_and_stage(home);
    expect_restored(home, ex);
}

TEST(PackageRoundTrip, ExportStageRestartRestoresTheLibrary) {
    auto home = fresh_dir("roundtrip");
    auto ex = export_change_and_stage(home);

    // The package: "sitepack/" first, forward slashes only, hidden and empty folders included,
    // the database last; nothing else of the data directory.
    auto zip = packages::ZipReader::open(ex.package);
    ASSERT_TRUE(zip) << zip.error();
    std::vector<std::string> names;
    for (const auto& e : zip->entries()) names.push_back(e.name);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "sitepack/");
    EXPECT_EQ(names.back(), "lmv.db");
    for (const auto& n : names) {
        EXPECT_EQ(n.find('\\'), std::string::npos) << n;
        EXPECT_TRUE(n == "lmv.db" || n.rfind("sitepack/", 0) == 0) << n;
    }
    for (const char* want : {"sitepack/empty/", "sitepack/empty/deeper/", "sitepack/.assets/a.mp4",
                             "sitepack/.环境/sky/bg.jpg", "sitepack/展品一/model.glb"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

    expect_restored(home, ex);
}

// The restore is cut off after each of its steps, as a crash would; the next start finishes
// it and nothing of either library is lost on the way.
TEST(PackageRoundTrip, CrashAfterEveryRestoreStepLosesNothing) {
    for (int step = 1; step <= 12; ++step) {
        SCOPED_TRACE("crash after step " + std::to_string(step));
        auto home = fresh_dir("crash");
        auto ex = export_change_and_stage(home);
        {
            Invoker crashing(home, {{"LMV_TEST_CRASH_AT", "restore-" + std::to_string(step)}});
            EXPECT_EQ(crashing.finish(), 128 + 9);
        }
        expect_restored(home, ex);
    }
}

// The first start on a restored library that cannot open its database puts the previous
// library back (kept as the backup until then) and starts on it.
TEST(PackageRoundTrip, RestoredDatabaseThatDoesNotOpenGivesWayToThePreviousLibrary) {
    auto home = fresh_dir("no-open");
    auto ex = export_change_and_stage(home);
    auto dir = home / "com.wepo.lmv";
    const auto previous_site = tree(dir / "sitepack");
    {
        Invoker crashing(home, {{"LMV_TEST_CRASH_AT", "restore-9"}});  // swapped, not yet started
        EXPECT_EQ(crashing.finish(), 128 + 9);
    }
    ASSERT_EQ(tree(dir / "sitepack"), ex.sitepack);
    write_bytes(dir / "lmv.db", make_db_bytes({}, "CREATE VIEW exhibits AS SELECT 1 AS id"));
    Invoker inv(home);
    auto loop = inv.call("get_setting", R"({"key":"loop_time"})");
    ASSERT_TRUE(loop.ok) << loop.text;
    EXPECT_EQ(loop.text, "\"9\"");  // the library from before the import
    inv.finish();
    EXPECT_EQ(tree(dir / "sitepack"), previous_site);
    EXPECT_FALSE(fs::exists(dir / ".pending_import"));
    EXPECT_NE(inv.stderr_text().find("[pending_import] 恢复的数据库无法打开，已还原原有数据"), std::string::npos);
}

TEST(PackageExport, FailedExportKeepsTheExistingPackage) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    auto out_dir = fresh_dir("out");
    auto out = out_dir / "library.zip";
    write_bytes(out, "the package from last week");
    auto site = inv.app_data_dir() / "sitepack";

    // A file that cannot be read ends the export, and the error names it.
    fs::create_symlink(site / "gone.glb", site / "dangling.glb");
    auto r = export_to(inv, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), (site / "dangling.glb").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(read_bytes(out), "the package from last week");
    fs::remove(site / "dangling.glb");

    // An entry the format cannot hold without ZIP64 is refused before anything is compressed,
    // naming the file and the limit.
    {
        std::ofstream big(site / "huge.mp4");
        big.close();
        fs::resize_file(site / "huge.mp4", uint64_t{4} << 30);
    }
    r = export_to(inv, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "导出包中的文件必须小于 4 GiB（不使用 ZIP64 的 ZIP 格式上限）: " + (site / "huge.mp4").string());
    EXPECT_EQ(read_bytes(out), "the package from last week");
    fs::remove(site / "huge.mp4");

    // So is a library of more entries than such a package holds (the three reserved folders,
    // "many", its files, "sitepack/" and lmv.db make 65536).
    fs::create_directories(site / "many");
    for (int i = 0; i < 65530; ++i) std::ofstream(site / "many" / std::to_string(i));
    r = export_to(inv, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "导出包最多只能有 65535 个条目（不使用 ZIP64 的 ZIP 格式上限），当前共有 65536 个");
    EXPECT_TRUE(read_bytes(out) == "the package from last week");
    fs::remove_all(site / "many");

    // No temporary file stays behind.
    EXPECT_EQ(tree(out_dir).size(), 1u);

    // A path holding a NUL character names no file: the system would take only the part before
    // it, and the answer would name a file that was never written.
    r = inv.call("export_full_package_cmd", arg("outputPath", out.string() + std::string(1, '\0') + ".zip"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error().ends_with(": Invalid argument (os error 22)")) << r.error();
    EXPECT_EQ(read_bytes(out), "the package from last week");

    // A folder that does not exist: the file system's error, nothing created.
    r = export_to(inv, out_dir / "missing" / "p.zip");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(fs::exists(out_dir / "missing"));

    // And a good export replaces the old file; the answer repeats the path as given.
    auto given = out_dir.string() + "//library.zip";
    r = inv.call("export_full_package_cmd", arg("outputPath", given));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["output_path"], given);
    EXPECT_EQ(r.value()["message"], "完整包导出成功");
    EXPECT_TRUE(packages::ZipReader::open(out));
}

// The names of a package's entries.
std::set<std::string> entry_names(const fs::path& package) {
    std::set<std::string> out;
    auto zip = packages::ZipReader::open(package);
    EXPECT_TRUE(zip) << (zip ? "" : zip.error());
    if (zip)
        for (const auto& e : zip->entries()) out.insert(e.name);
    return out;
}

// Outputs that would destroy the library or pack the package into itself are refused before
// anything is written; the library is as it was.
TEST(PackageExport, OutputOnTheLibrarysOwnFilesIsRefused) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    auto dir = inv.app_data_dir();
    write_bytes(dir / "sitepack" / "a" / "m.glb", "model");
    const auto db_before = read_bytes(dir / "lmv.db");
    const auto links = fresh_dir("links");
    fs::create_symlink(dir / "lmv.db", links / "db-link.zip");
    fs::create_directory_symlink(dir / "sitepack", links / "site");
    fs::create_directory_symlink(dir, links / "data");
    fs::create_symlink(dir / "lumivane.lock", links / "lock-link.zip");
    // A staged import and a log file: the files an output in the data directory would replace.
    auto work = fresh_dir("own-files");
    write_bytes(work / "p.zip", make_zip({{"sitepack/"}, {"lmv.db", make_db_bytes({})}}));
    ASSERT_TRUE(import_from(inv, work / "p.zip").ok);
    ASSERT_TRUE(inv.call("write_log", R"({"level":"info","message":"keep me","source":null})").ok);
    const auto own_before = tree(dir / ".pending_import");
    const auto logs_before = tree(dir / "logs");
    struct Case {
        fs::path output;
        const char* error;
    };
    std::vector<Case> cases = {
        {dir / "lmv.db", "导出路径不能是应用自己的数据库文件: "},
        {dir / "lmv.db-wal", "导出路径不能是应用自己的数据库文件: "},
        {dir / "lmv.db-shm", "导出路径不能是应用自己的数据库文件: "},
        {dir / "lmv.db-journal", "导出路径不能是应用自己的数据库文件: "},
        {dir / "sitepack" / ".." / "lmv.db", "导出路径不能是应用自己的数据库文件: "},
        {links / "db-link.zip", "导出路径不能是应用自己的数据库文件: "},
        {dir / "sitepack" / "p.zip", "导出路径不能位于要导出的 sitepack 目录内: "},
        {dir / "sitepack" / "a" / "p.zip", "导出路径不能位于要导出的 sitepack 目录内: "},
        {dir / "sitepack", "导出路径不能位于要导出的 sitepack 目录内: "},
        {links / "site" / "p.zip", "导出路径不能位于要导出的 sitepack 目录内: "},
        {dir / ".pending_import" / "pending_import.json", "导出路径不能位于应用数据目录内: "},
        {dir / ".pending_import" / "staging" / "lmv.db", "导出路径不能位于应用数据目录内: "},
        {dir / "logs" / "Lumivane.log", "导出路径不能位于应用数据目录内: "},
        {dir / "logs" / "new.zip", "导出路径不能位于应用数据目录内: "},
        {dir / "lumivane.lock", "导出路径不能位于应用数据目录内: "},
        {dir / "p.zip", "导出路径不能位于应用数据目录内: "},
        {dir / "logs" / ".." / "p.zip", "导出路径不能位于应用数据目录内: "},
        {links / "data" / "p.zip", "导出路径不能位于应用数据目录内: "},
        {links / "lock-link.zip", "导出路径不能位于应用数据目录内: "},
    };
    // The data directory reached by a second path that no comparison of paths relates to it.
    BindMount alias(dir, "data-alias");
    if (alias.ok()) {
        const auto& a = alias.path();
        cases.insert(cases.end(), {
            {a / "lmv.db", "导出路径不能是应用自己的数据库文件: "},
            {a / "lmv.db-wal", "导出路径不能是应用自己的数据库文件: "},
            {a / "sitepack" / "a" / "p.zip", "导出路径不能位于要导出的 sitepack 目录内: "},
            {a / "sitepack", "导出路径不能位于要导出的 sitepack 目录内: "},
            {a / "lumivane.lock", "导出路径不能位于应用数据目录内: "},
            {a / ".pending_import" / "pending_import.json", "导出路径不能位于应用数据目录内: "},
            {a / "logs" / "Lumivane.log", "导出路径不能位于应用数据目录内: "},
            {a / "p.zip", "导出路径不能位于应用数据目录内: "},
        });
    } else {
        std::cerr << "no second mount of the data directory here: " << alias.why() << "\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.string());
        auto r = export_to(inv, c.output);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error + c.output.string());
        EXPECT_EQ(read_bytes(dir / "lmv.db"), db_before);
        EXPECT_EQ(tree(dir / "sitepack"), (std::map<std::string, std::string>{
                                              {".UI", "<dir>"}, {".数字人", "<dir>"}, {".环境", "<dir>"},
                                              {"a", "<dir>"}, {"a/m.glb", "model"}}));
        EXPECT_EQ(tree(dir / ".pending_import"), own_before);
        EXPECT_EQ(tree(dir / "logs"), logs_before);
        EXPECT_TRUE(fs::is_regular_file(dir / "lumivane.lock"));
        EXPECT_FALSE(fs::exists(dir / "p.zip"));
    }
    inv.finish();
    Invoker again(inv.data_home());  // the library still starts, and applies the staged import
    EXPECT_TRUE(again.call("get_setting", R"({"key":"loop_time"})").ok);
    again.finish();
    EXPECT_NE(again.stderr_text().find("已在启动阶段恢复完整包: " + (work / "p.zip").string()), std::string::npos);
}

// Output names as long as a file name may be: the export's temporaries keep within the limit.
TEST(PackageExport, LongOutputNames) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    write_bytes(inv.app_data_dir() / "sitepack" / "a" / "m.glb", "model");
    auto out_dir = fresh_dir("long-names");
    for (size_t length : {200u, 230u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".zip";
        auto r = export_to(inv, out_dir / name);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(entry_names(out_dir / name).count("sitepack/a/m.glb"));
    }
    EXPECT_EQ(tree(out_dir).size(), 3u);  // the packages, and no temporary
}

// The database goes into the package as SQLite reads it: what was committed, also while it is
// still in the write-ahead log, and nothing that another process has written but not committed;
// the copy is a rollback-journal database, as a new library's is.
TEST(PackageExport, DatabaseCopyHoldsExactlyWhatWasCommitted) {
    auto packaged_db = [](const fs::path& package) {
        auto zip = packages::ZipReader::open(package);
        EXPECT_TRUE(zip) << (zip ? "" : zip.error());
        auto file = fresh_dir("packaged-db") / "lmv.db";
        if (zip) {
            EXPECT_TRUE(zip->extract_to(zip->entries().size() - 1, file));
        }
        return file;
    };
    auto exec = [](sqlite3* db, const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        std::string text = err ? err : "";
        sqlite3_free(err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << text;
    };
    // A connection of another process's kind to the library of `inv`, once it has started.
    auto outside_connection = [](Invoker& inv) {
        EXPECT_TRUE(inv.call("init_app").ok);
        sqlite3* w = nullptr;
        EXPECT_EQ(sqlite3_open((inv.app_data_dir() / "lmv.db").c_str(), &w), SQLITE_OK);
        return w;
    };
    {
        // A library in write-ahead-log mode whose last writes are only in lmv.db-wal: another
        // connection keeps the log from being folded back.
        Invoker inv;
        sqlite3* w = outside_connection(inv);
        exec(w, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
        for (int i = 0; i < 30; ++i)
            exec(w, "INSERT INTO exhibits (project_name, item_type, folder_name) VALUES ('in the log " + std::to_string(i) +
                        "', 'm3d', 'f" + std::to_string(i) + "')");
        ASSERT_GT(fs::file_size(inv.app_data_dir() / "lmv.db-wal"), 0u);
        auto out = fresh_dir("wal-out") / "p.zip";
        auto r = export_to(inv, out);
        ASSERT_TRUE(r.ok) << r.text;
        sqlite3_close(w);
        auto copy = packaged_db(out);
        EXPECT_EQ(dump_db(copy)["exhibits"].size(), 30u);
        const auto bytes = read_bytes(copy);
        ASSERT_GT(bytes.size(), 20u);
        EXPECT_EQ(bytes[18], 1);  // rollback journal, written and read
        EXPECT_EQ(bytes[19], 1);
        sqlite3* c = nullptr;
        sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c, "PRAGMA quick_check", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(c);
    }
    {
        // Another process in the middle of a large transaction has written pages of it into
        // lmv.db already: the export waits for its lock and then fails, rather than packing them.
        Invoker inv;
        sqlite3* w = outside_connection(inv);
        exec(w, "CREATE TABLE bulk (b BLOB); PRAGMA cache_size = 10; BEGIN");
        for (int i = 0; i < 200; ++i) exec(w, "INSERT INTO bulk VALUES (randomblob(4000))");
        auto out_dir = fresh_dir("writer-out");
        write_bytes(out_dir / "p.zip", "last week's package");
        auto r = export_to(inv, out_dir / "p.zip");
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), "复制数据库失败: database is locked");
        EXPECT_EQ(tree(out_dir), (std::map<std::string, std::string>{{"p.zip", "last week's package"}}));
        exec(w, "COMMIT");
        sqlite3_close(w);
        r = export_to(inv, out_dir / "p.zip");
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(dump_db(packaged_db(out_dir / "p.zip"))["bulk"].size(), 200u);
    }
}

// What the media tree may hold beside ordinary files: special files are left out without ever
// being opened (a FIFO would hang the export and every later call), names a package cannot carry
// unchanged fail the export with the file named, and nothing stays behind.
TEST(PackageExport, SpecialFilesAndUnexportableNames) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    auto site = inv.app_data_dir() / "sitepack";
    write_bytes(site / "a" / "m.glb", "model");
    make_fifo(site / "a" / "pipe.glb");
    fs::create_symlink("/dev/zero", site / "a" / "zero.mp4");
    auto out_dir = fresh_dir("special");
    auto r = export_to(inv, out_dir / "p.zip");
    ASSERT_TRUE(r.ok) << r.text;
    auto names = entry_names(out_dir / "p.zip");
    EXPECT_TRUE(names.count("sitepack/a/m.glb"));
    EXPECT_TRUE(names.count("lmv.db"));
    EXPECT_FALSE(names.count("sitepack/a/pipe.glb"));
    EXPECT_FALSE(names.count("sitepack/a/zero.mp4"));
    fs::remove(site / "a" / "pipe.glb");
    fs::remove(site / "a" / "zero.mp4");

    const std::string kRefused = "文件名不是有效的 UTF-8 或含有 \\，无法写入导出包: ";
    struct Case {
        std::string file;    // below sitepack
        std::string shown;   // how the error names it, below sitepack
    };
    const Case cases[] = {
        {"b\\c.glb", "b\\c.glb"},
        {"x\xff\xfe.glb", "x\ufffd\ufffd.glb"},
        {"bad\xc3/m.glb", "bad\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        write_bytes(site / c.file, "data");
        auto out = out_dir / "q.zip";
        r = export_to(inv, out);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), kRefused + (site / c.shown).string());
        EXPECT_FALSE(fs::exists(out));
        fs::remove_all(site / fs::path(c.file).begin()->string());
    }
    EXPECT_EQ(tree(out_dir).size(), 1u);  // p.zip, and no temporary
}

// An export killed at any step leaves the existing package as it was and nothing beside it; the
// next start leaves nothing in the data directory either.
TEST(PackageExport, KilledExportLeavesNoTemporaries) {
    for (const char* point : {"export-before-finish", "export-before-rename"}) {
        SCOPED_TRACE(point);
        auto home = fresh_dir("killed");
        auto out_dir = fresh_dir("killed-out");
        write_bytes(out_dir / "p.zip", "last week's package");
        {
            Invoker inv(home, {{"LMV_TEST_CRASH_AT", point}});
            ASSERT_TRUE(inv.call("init_app").ok);
            write_bytes(inv.app_data_dir() / "sitepack" / "a" / "m.glb", std::string(300000, 'm'));
            EXPECT_FALSE(export_to(inv, out_dir / "p.zip").ok);
            EXPECT_EQ(inv.finish(), 128 + 9);
        }
        EXPECT_EQ(tree(out_dir), (std::map<std::string, std::string>{{"p.zip", "last week's package"}}));
        Invoker next(home);
        ASSERT_TRUE(next.call("init_app").ok);
        for (const auto& e : fs::directory_iterator(next.app_data_dir()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".lmv-tmp-")) << e.path();
        auto r = export_to(next, out_dir / "p.zip");
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(tree(out_dir).size(), 1u);
    }
}

// A staging killed on its way is never restored, and neither is the one it replaced. A package
// staged by an earlier run is restored by the next start (the run that is killed), before any new
// staging begins.
TEST(PackageFaults, AKilledStagingNeverRestoresAWithdrawnOrHalfPackage) {
    const std::string db = make_db_bytes({});
    auto work = fresh_dir("killed-staging");
    write_bytes(work / "first.zip", make_zip({{"sitepack/"}, {"sitepack/a/first.glb", "first"}, {"lmv.db", db}}));
    write_bytes(work / "second.zip", make_zip({{"sitepack/"}, {"sitepack/a/second.glb", "second"}, {"lmv.db", db}}));
    for (const char* point : {"stage-unpacked", "stage-manifest-written"}) {
        SCOPED_TRACE(point);
        auto home = fresh_dir("killed-staging-home");
        {
            Invoker inv(home);
            ASSERT_TRUE(import_from(inv, work / "first.zip").ok);
        }
        {
            Invoker inv(home, {{"LMV_TEST_CRASH_AT", point}});
            EXPECT_FALSE(import_from(inv, work / "second.zip").ok);
            EXPECT_EQ(inv.finish(), 128 + 9);
        }
        Invoker next(home);
        ASSERT_TRUE(next.call("init_app").ok);
        auto dir = next.app_data_dir();
        EXPECT_EQ(read_bytes(dir / "sitepack" / "a" / "first.glb"), "first");
        EXPECT_FALSE(fs::exists(dir / "sitepack" / "a" / "second.glb"));
        EXPECT_FALSE(fs::exists(dir / ".pending_import"));
        EXPECT_FALSE(fs::exists(dir / ".pending_import.incoming"));
    }
    // Killed while it stages a second package in the same run: the first was taken back when the
    // second began, so the next start restores neither and the library stays as it was.
    for (const char* point : {"stage-unpacked:2", "stage-manifest-written:2"}) {
        SCOPED_TRACE(point);
        auto home = fresh_dir("killed-staging-home");
        {
            Invoker inv(home, {{"LMV_TEST_CRASH_AT", point}});
            ASSERT_TRUE(inv.call("init_app").ok);
            ASSERT_TRUE(import_from(inv, work / "first.zip").ok);
            EXPECT_FALSE(import_from(inv, work / "second.zip").ok);
            EXPECT_EQ(inv.finish(), 128 + 9);
        }
        Invoker next(home);
        ASSERT_TRUE(next.call("init_app").ok);
        auto dir = next.app_data_dir();
        EXPECT_FALSE(fs::exists(dir / "sitepack" / "a"));
        EXPECT_FALSE(fs::exists(dir / ".pending_import"));
        EXPECT_FALSE(fs::exists(dir / ".pending_import.incoming"));
    }
}

// Bytes that no compression shrinks.
std::string noise(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// A disk that fills up under an export or a staging: the command fails with the system's
// text, the earlier package or staging stays as it was, and the disk holds nothing new.
TEST(PackageFaults, FullDisksLoseNothing) {
    {
        SmallDisk disk(256 * 1024, "export");
        LMV_REQUIRE_DISK(disk);
        Invoker inv;
        ASSERT_TRUE(inv.call("init_app").ok);
        write_bytes(inv.app_data_dir() / "sitepack" / "a" / "m.glb", noise(600000, 1));
        write_bytes(disk.path() / "p.zip", "last week's package");
        auto r = export_to(inv, disk.path() / "p.zip");
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.error().find("(os error 28)"), std::string::npos) << r.error();
        EXPECT_EQ(tree(disk.path()), (std::map<std::string, std::string>{{"p.zip", "last week's package"}}));
    }
    {
        SmallDisk disk(1536 * 1024, "staging");
        LMV_REQUIRE_DISK(disk);
        auto work = fresh_dir("full-staging");
        const std::string db = make_db_bytes({});
        write_bytes(work / "small.zip", make_zip({{"sitepack/"}, {"sitepack/a/m.glb", "model"}, {"lmv.db", db}}));
        write_bytes(work / "large.zip",
                    make_zip({{"sitepack/"}, {"sitepack/b/big.glb", noise(2 << 20, 2), true}, {"lmv.db", db}}));
        Invoker inv(disk.path());
        ASSERT_TRUE(inv.call("init_app").ok);
        ASSERT_TRUE(import_from(inv, work / "small.zip").ok);
        auto dir = inv.app_data_dir();
        // The failed staging took the earlier one back, and says so: an import left pending
        // after a failure would replace the library at the next start.
        auto r = import_from(inv, work / "large.zip");
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.error().find("(os error 28)"), std::string::npos) << r.error();
        EXPECT_TRUE(r.error().ends_with("（之前准备好的导入包已撤销，现在没有等待恢复的导入）")) << r.error();
        EXPECT_FALSE(fs::exists(dir / ".pending_import"));
        EXPECT_FALSE(fs::exists(dir / ".pending_import.incoming"));
        inv.finish();
        Invoker next(disk.path());
        EXPECT_TRUE(next.call("init_app").ok);
        EXPECT_FALSE(fs::exists(next.app_data_dir() / "sitepack" / "a"));
    }
    {
        // A disk that is full at the start proves nothing against the staged package: it stays,
        // and the first start with room applies it.
        SmallDisk disk(1536 * 1024, "start");
        LMV_REQUIRE_DISK(disk);
        auto work = fresh_dir("full-start");
        write_bytes(work / "p.zip", make_zip({{"sitepack/"}, {"sitepack/a/m.glb", "model"},
                                              {"lmv.db", make_db_bytes({{"loop_time", "41"}})}}));
        {
            Invoker inv(disk.path());
            ASSERT_TRUE(import_from(inv, work / "p.zip").ok);
        }
        const auto dir = disk.path() / "com.wepo.lmv";
        const auto staged = tree(dir / ".pending_import");
        disk.fill();
        {
            Invoker full(disk.path());
            full.call("init_app");
            full.finish();
            EXPECT_NE(full.stderr_text().find("导入包已保留，下次启动时重试"), std::string::npos) << full.stderr_text();
        }
        EXPECT_EQ(tree(dir / ".pending_import"), staged);
        EXPECT_FALSE(fs::exists(dir / "sitepack" / "a"));
        disk.drain();
        Invoker next(disk.path());
        auto loop = next.call("get_setting", R"({"key":"loop_time"})");
        EXPECT_EQ(loop.text, "\"41\"");
        EXPECT_EQ(read_bytes(dir / "sitepack" / "a" / "m.glb"), "model");
        next.finish();
        EXPECT_FALSE(fs::exists(dir / ".pending_import"));
    }
}

// Packages that must be refused, each leaving the live library exactly as it was and no import
// pending.
TEST(PackageImport, BadPackagesAreRefusedAndChangeNothing) {
    auto work = fresh_dir("bad");
    const std::string db = make_db_bytes({{"loop_time", "7"}});
    const std::string marker = "HELLO-PAYLOAD-HELLO";
    auto good = make_zip({{"sitepack/"}, {"sitepack/a/m.glb", "model"}, {"lmv.db", db}});
    auto with_first = [&](ZipItem first) { return make_zip({first, {"sitepack/"}, {"lmv.db", db}}); };

    std::string bad_crc = with_first({"sitepack/x.bin", marker, true});
    bad_crc[find_bytes(bad_crc, marker) + 3] ^= 0x20;
    // Local header: flags at 6, method at 8; central header: flags at 8, method at 10.
    auto patch_first = [&](std::string z, size_t local_off, size_t central_off, uint16_t value) {
        size_t cd = find_bytes(z, std::string("PK\x01\x02", 4));
        z[local_off] = static_cast<char>(value & 0xFF);
        z[local_off + 1] = static_cast<char>(value >> 8);
        z[cd + central_off] = static_cast<char>(value & 0xFF);
        z[cd + central_off + 1] = static_cast<char>(value >> 8);
        return z;
    };
    std::string encrypted = patch_first(with_first({"sitepack/x.bin", marker}), 6, 8, 1);
    std::string unknown_method = patch_first(with_first({"sitepack/x.bin", marker}), 8, 10, 99);

    struct Case {
        const char* label;
        std::string bytes;
        std::string error;  // exact, or a prefix when `prefix`
        bool prefix;
    };
    const Case cases[] = {
        {"not a zip", "just some text, no archive at all", "invalid Zip archive", true},
        {"truncated", good.substr(0, good.size() / 2), "invalid Zip archive", true},
        {"bad crc", bad_crc, "Invalid checksum", true},
        {"encrypted", encrypted, "unsupported Zip archive", true},
        {"unknown method", unknown_method, "unsupported Zip archive", true},
        {"traversal", with_first({"../evil.txt", "x"}), "非法压缩包路径: ../evil.txt", false},
        {"no sitepack", make_zip({{"other/"}, {"lmv.db", db}}), "导入包缺少 sitepack 目录", false},
        {"no lmv.db", make_zip({{"sitepack/"}, {"sitepack/a.glb", "m"}}), "导入包缺少 lmv.db 文件", false},
        {"lmv.db a folder", make_zip({{"sitepack/"}, {"lmv.db/"}}), "导入包缺少 lmv.db 文件", false},
        {"lmv.db not a database", make_zip({{"sitepack/"}, {"lmv.db", "SQLite format 3 but not really"}}),
         "导入包中的 lmv.db 不是有效的 SQLite 数据库", false},
        // Two entries of one path: the second would silently replace (or merge into) the first.
        {"one name twice", make_zip({{"sitepack/"}, {"sitepack/a.glb", "one"}, {"sitepack/a.glb", "two"}, {"lmv.db", db}}),
         "导入包中有重复的路径: sitepack/a.glb", false},
        {"backslash meets slash", make_zip({{"sitepack/"}, {"sitepack/a/b.glb", "one"}, {"sitepack\\a\\b.glb", "two"}, {"lmv.db", db}}),
         "导入包中有重复的路径: sitepack\\a\\b.glb", false},
        {"dot meets plain", make_zip({{"sitepack/"}, {"sitepack/a.glb", "one"}, {"sitepack/./a.glb", "two"}, {"lmv.db", db}}),
         "导入包中有重复的路径: sitepack/./a.glb", false},
        {"invalid bytes that decode alike", make_zip({{"sitepack/"}, {"sitepack/\xff.glb", "one"}, {"sitepack/\xfe.glb", "two"}, {"lmv.db", db}}),
         "导入包中有重复的路径: sitepack/\ufffd.glb", false},
        {"file then folder of one path", make_zip({{"sitepack/"}, {"sitepack/x", "file"}, {"sitepack/x/y.glb", "below"}, {"lmv.db", db}}),
         "导入包中有重复的路径: sitepack/x/y.glb", false},
        {"folder then file of one path", make_zip({{"sitepack/"}, {"sitepack/x/"}, {"sitepack/x", "file"}, {"lmv.db", db}}),
         "导入包中有重复的路径: sitepack/x", false},
        {"database no migration can bring up to date",
         make_zip({{"sitepack/"}, {"lmv.db", make_db_bytes({}, "CREATE VIEW exhibits AS SELECT 1 AS id")}}),
         "导入包中的 lmv.db 无法升级到当前版本: ", true},
        {"damaged database", make_zip({{"sitepack/"}, {"lmv.db", db.substr(0, 100) + std::string(db.size() - 100, '\x5a')}}),
         "导入包中的 lmv.db 不是有效的 SQLite 数据库", false},
    };

    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);
    auto dir = inv.app_data_dir();
    write_bytes(work / "good.zip", good);
    const auto live = tree(dir / "sitepack");
    const auto live_db = read_bytes(dir / "lmv.db");
    const std::string kWithdrawn = "（之前准备好的导入包已撤销，现在没有等待恢复的导入）";

    // Each bad package in turn after a good one was staged and with nothing staged: a refused
    // package takes the earlier staging back and says so (left in place, it would replace the
    // library at the next start); without one, the error is the failure's own text.
    auto refuse = [&](const fs::path& pkg, bool earlier) {
        if (earlier) {
            auto r = import_from(inv, work / "good.zip");
            EXPECT_TRUE(r.ok) << r.text;
            EXPECT_TRUE(fs::exists(dir / ".pending_import" / "staging" / "sitepack" / "a" / "m.glb"));
        }
        auto r = import_from(inv, pkg);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(fs::exists(dir / ".pending_import"));
        EXPECT_FALSE(fs::exists(dir / ".pending_import.incoming"));
        EXPECT_EQ(tree(dir / "sitepack"), live);
        EXPECT_EQ(read_bytes(dir / "lmv.db"), live_db);
        std::string err = r.error();
        EXPECT_EQ(err.ends_with(kWithdrawn), earlier) << err;
        if (earlier && err.ends_with(kWithdrawn)) err.resize(err.size() - kWithdrawn.size());
        return err;
    };
    bool earlier = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (earlier ? ", after a staging" : ""));
        auto pkg = work / (std::string(c.label) + ".zip");
        write_bytes(pkg, c.bytes);
        auto err = refuse(pkg, earlier);
        if (c.prefix)
            EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        else
            EXPECT_EQ(err, c.error);
        earlier = !earlier;
    }
    EXPECT_FALSE(refuse(work / "no-such-file.zip", true).empty());
    // Nor is the good package staged under a name holding a NUL character, which names no file.
    EXPECT_TRUE(refuse((work / "good.zip").string() + std::string(1, '\0') + "x", true).ends_with(": Invalid argument (os error 22)"));

    // Special files are refused without ever being opened for reading: a FIFO would block the
    // command (and every later one) for good, a device would be read without end.
    make_fifo(work / "fifo.zip");
    fs::create_symlink("/dev/zero", work / "zero.zip");
    for (const char* special : {"fifo.zip", "zero.zip", ""}) {
        SCOPED_TRACE(special);
        auto err = refuse(work / special, true);
        EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    }
}

// Entry names that would write outside the staging folder, in every path form.
TEST(PackageImport, ZipSlipNamesAreRefused) {
    const std::string db = make_db_bytes({});
    const char* refused[] = {"../evil.txt",          "/evil.txt",           "\\evil.txt",
                             "C:\\evil.txt",         "C:evil.txt",          "c:/evil.txt",
                             "sitepack/../../evil.txt", "sitepack\\..\\..\\evil.txt", "\\\\srv\\share\\evil.txt",
                             "//srv/share/evil.txt", "sitepack/C:/evil.txt", "sitepack/./../../evil.txt"};
    Invoker inv;
    auto work = fresh_dir("slip");
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        auto pkg = work / "p.zip";
        write_bytes(pkg, make_zip({{"sitepack/"}, {name, "evil"}, {"lmv.db", db}}));
        auto r = import_from(inv, pkg);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), std::string("非法压缩包路径: ") + name);
    }
    // Nothing landed anywhere: not in the data home, not beside the package, not at the root.
    for (const auto& root : {inv.data_home(), work})
        for (auto& e : fs::recursive_directory_iterator(root)) EXPECT_NE(e.path().filename(), "evil.txt") << e.path();
    EXPECT_FALSE(fs::exists("/evil.txt"));
    EXPECT_FALSE(fs::exists("/srv/share/evil.txt"));
    EXPECT_FALSE(fs::exists(inv.data_home().parent_path() / "evil.txt"));

    // A ".." that stays inside is fine.
    write_bytes(work / "ok.zip", make_zip({{"sitepack/"}, {"sitepack/a/../b.glb", "model"}, {"lmv.db", db}}));
    auto r = import_from(inv, work / "ok.zip");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(read_bytes(inv.app_data_dir() / ".pending_import" / "staging" / "sitepack" / "b.glb"), "model");
}

TEST(PackageImport, ManifestAndAnswer) {
    Invoker inv;
    auto work = fresh_dir("manifest");
    auto given = work.string() + "/./p.zip";
    write_bytes(work / "p.zip", make_zip({{"sitepack/"}, {"lmv.db", make_db_bytes({})}}));
    auto r = inv.call("import_full_package_cmd", arg("packagePath", given));
    ASSERT_TRUE(r.ok) << r.text;
    auto v = r.value();
    EXPECT_EQ(v["success"], true);
    EXPECT_EQ(v["package_path"], given);
    EXPECT_EQ(v["message"], "导入包已就绪，程序关闭后重新启动即可完成恢复");
    auto prepared = v["prepared_at"].get<std::string>();
    auto pending = inv.app_data_dir() / ".pending_import";
    // The staging folder relative to the pending folder, which no data directory path can spoil.
    auto expected = "{\n  \"package_path\": " + json(given).dump() + ",\n  \"staging_dir\": \"staging\",\n  \"prepared_at\": " +
                    json(prepared).dump() + "\n}";
    EXPECT_EQ(read_bytes(pending / "pending_import.json"), expected);
    // 2026-01-02T03:04:05[.fff|.ffffff|.fffffffff]+hh:mm
    EXPECT_TRUE(std::regex_match(prepared, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)")))
        << prepared;
    inv.finish();
    EXPECT_NE(inv.stderr_text().find("[import_full_package_cmd] 完整包已准备完成: " + given), std::string::npos);
}

// A backup that a restore could not put back may be the only copy of the previous library: a new
// staging must not discard it.
TEST(PackageImport, RefusedWhileAnUnsettledBackupExists) {
    Invoker inv;
    ASSERT_TRUE(inv.call("init_app").ok);  // start-up (which would put the backup back) is over
    auto work = fresh_dir("unsettled");
    write_bytes(work / "p.zip", make_zip({{"sitepack/"}, {"lmv.db", make_db_bytes({})}}));
    auto backup = inv.app_data_dir() / ".pending_import" / "backup";
    write_bytes(backup / "sitepack" / "only-copy.glb", "precious");
    auto r = import_from(inv, work / "p.zip");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "上次恢复留下的备份尚未还原，请重新启动程序完成恢复后再导入");
    EXPECT_EQ(read_bytes(backup / "sitepack" / "only-copy.glb"), "precious");
}

// A data directory on a file system served by a process (a home folder through sshfs, say), where
// one flush of the file system writes nothing to the disk: every file staged there reaches the
// file system's own flush before the manifest that makes the staging count is written.
TEST(PackageImport, OnAServedFileSystemEveryStagedFileIsFlushedBeforeTheManifest) {
    FuseMount home;
    LMV_REQUIRE_FUSE(home);
    auto work = fresh_dir("served");
    write_bytes(work / "p.zip", make_zip({{"sitepack/"},
                                          {"sitepack/lion/a.glb", "glTF"},
                                          {"sitepack/lion/b.mp4", std::string(70000, 'v')},
                                          {"lmv.db", make_db_bytes({{"loop_time", "3"}})}}));
    Invoker inv(home.path() / "data");
    ASSERT_TRUE(inv.call("init_app").ok);
    auto r = import_from(inv, work / "p.zip");
    ASSERT_TRUE(r.ok) << r.text;
    inv.finish();
    const auto ops = home.operations();
    auto manifest = std::find_if(ops.begin(), ops.end(), [](const std::string& op) {
        return op.starts_with("rename ") && op.ends_with("/pending_import.json");
    });
    ASSERT_NE(manifest, ops.end()) << ::testing::PrintToString(ops);
    for (const char* staged : {"staging/sitepack/lion/a.glb", "staging/sitepack/lion/b.mp4", "staging/lmv.db"}) {
        SCOPED_TRACE(staged);
        EXPECT_NE(std::find_if(ops.begin(), manifest,
                               [&](const std::string& op) { return op.starts_with("fsync ") && op.ends_with(staged); }),
                  manifest)
            << ::testing::PrintToString(ops);
    }
}

}  // namespace
}  // namespace lmv::test
