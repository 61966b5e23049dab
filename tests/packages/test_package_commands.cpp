// Export, staging and restore driven through lmv-invoke, as the user interface drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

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
    ex.package = home.parent_path() / (home.filename().string() + "-package.zip");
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

    // A file that cannot be read ends the export.
    fs::create_symlink(site / "gone.glb", site / "dangling.glb");
    auto r = export_to(inv, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(read_bytes(out), "the package from last week");
    fs::remove(site / "dangling.glb");

    // An entry the format cannot hold without ZIP64 is refused rather than cut short.
    {
        std::ofstream big(site / "huge.mp4");
        big.close();
        fs::resize_file(site / "huge.mp4", uint64_t{4} << 30);
    }
    r = export_to(inv, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Large file option has not been set");
    EXPECT_EQ(read_bytes(out), "the package from last week");
    fs::remove(site / "huge.mp4");

    // No temporary file stays behind.
    EXPECT_EQ(tree(out_dir).size(), 1u);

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
    struct Case {
        fs::path output;
        const char* error;
    };
    const Case cases[] = {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.string());
        auto r = export_to(inv, c.output);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error + c.output.string());
        EXPECT_EQ(read_bytes(dir / "lmv.db"), db_before);
        EXPECT_EQ(tree(dir / "sitepack"), (std::map<std::string, std::string>{
                                              {".UI", "<dir>"}, {".数字人", "<dir>"}, {".环境", "<dir>"},
                                              {"a", "<dir>"}, {"a/m.glb", "model"}}));
    }
    inv.finish();
    Invoker again(inv.data_home());  // the library still starts
    EXPECT_TRUE(again.call("get_setting", R"({"key":"loop_time"})").ok);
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

// A staging killed on its way leaves the staging made before it untouched: the next start
// restores that one and removes the unfinished one.
TEST(PackageFaults, KilledStagingKeepsTheEarlierOne) {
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
        const auto staged = tree(dir / ".pending_import");
        auto r = import_from(inv, work / "large.zip");
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.error().find("(os error 28)"), std::string::npos) << r.error();
        EXPECT_EQ(tree(dir / ".pending_import"), staged);
        EXPECT_FALSE(fs::exists(dir / ".pending_import.incoming"));
        inv.finish();
        Invoker next(disk.path());  // the small package is what the next start restores
        EXPECT_TRUE(next.call("init_app").ok);
        EXPECT_EQ(read_bytes(next.app_data_dir() / "sitepack" / "a" / "m.glb"), "model");
    }
}

// Packages that must be refused, each leaving the live library and the staging made before it
// exactly as they were.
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
    auto r = import_from(inv, work / "good.zip");
    ASSERT_TRUE(r.ok) << r.text;
    const auto staged = tree(dir / ".pending_import");
    const auto live = tree(dir / "sitepack");
    const auto live_db = read_bytes(dir / "lmv.db");
    ASSERT_TRUE(staged.count("staging/sitepack/a/m.glb"));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto pkg = work / (std::string(c.label) + ".zip");
        write_bytes(pkg, c.bytes);
        r = import_from(inv, pkg);
        ASSERT_FALSE(r.ok);
        if (c.prefix)
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        else
            EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(tree(dir / ".pending_import"), staged);
        EXPECT_EQ(tree(dir / "sitepack"), live);
        EXPECT_EQ(read_bytes(dir / "lmv.db"), live_db);
        EXPECT_FALSE(fs::exists(dir / ".pending_import.incoming"));
    }
    r = import_from(inv, work / "no-such-file.zip");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(tree(dir / ".pending_import"), staged);

    // Special files are refused without ever being opened for reading: a FIFO would block the
    // command (and every later one) for good, a device would be read without end.
    make_fifo(work / "fifo.zip");
    fs::create_symlink("/dev/zero", work / "zero.zip");
    for (const char* special : {"fifo.zip", "zero.zip", ""}) {
        SCOPED_TRACE(special);
        r = import_from(inv, work / special);
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();
        EXPECT_EQ(tree(dir / ".pending_import"), staged);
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
    auto expected = "{\n  \"package_path\": " + json(given).dump() + ",\n  \"staging_dir\": " +
                    json((pending / "staging").string()).dump() + ",\n  \"prepared_at\": " + json(prepared).dump() + "\n}";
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

}  // namespace
}  // namespace lmv::test
