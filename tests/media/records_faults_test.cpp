// Uploads and exhibit records under faults: full disks, failing row inserts, kill -9 between the
// steps, sources that change while they are copied, reserved folders named by a row, and stored
// or read JSON that is nested without end or is no regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>


#include "fixture.hpp"
#include "images.hpp"
#include "support/faults.hpp"

using namespace lmv::test;
using nlohmann::json;

namespace {

// The names of everything in `dir` (not below it).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool all_temporaries(const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (n.rfind(".lmv-tmp-", 0) != 0) return false;
    return true;
}

std::string upload_bytes(size_t n) {
    std::string list = "[";
    for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(i % 251);
    return "{\"fileData\":" + list + "],\"originalName\":\"m.glb\"}";
}

std::string upload_path(const fs::path& p) { return arg("sourcePath", p.string()); }

}  // namespace

// An upload that cannot be stored whole, or whose row cannot be written, leaves no file in the
// asset library: neither under a final name nor as a temporary.
TEST(UploadFaults, FailuresLeaveNoStoredFile) {
    struct Case {
        const char* name;
        bool from_path;
        bool full_disk;  // else the row insert fails
        const char* error;
    } cases[] = {
        {"bytes onto a full disk", false, true, "写入文件失败: "},
        {"a path onto a full disk", true, true, "复制文件失败: "},
        {"bytes whose row cannot be inserted", false, false, "保存资产记录失败: "},
        {"a path whose row cannot be inserted", true, false, "保存资产记录失败: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk(2 * 1024 * 1024, "home");
        LMV_REQUIRE_DISK(disk);
        MediaEnv env({}, c.full_disk ? disk.path() : fs::path());
        auto source = env.outside / "m.glb";
        write_file(source, std::string(300 * 1024, 'm'));
        if (c.full_disk) disk.fill(4096);
        else
            env.sql("CREATE TRIGGER refuse BEFORE INSERT ON asset_library BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        auto e = env.err("upload_asset" + std::string(c.from_path ? "_from_path" : ""),
                         c.from_path ? upload_path(source) : upload_bytes(300 * 1024));
        EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
        EXPECT_EQ(names_in(env.sitepack / ".assets"), std::vector<std::string>{});
        if (c.full_disk) disk.drain();
        else
            env.sql("DROP TRIGGER refuse");
        EXPECT_EQ(env.ok("list_assets", "{}"), json::array());
    }
}

// kill -9 right before the stored file gets its name: only a temporary is left, and the next
// start removes it.
TEST(UploadFaults, KilledUploadLeavesOnlyATemporaryTheNextStartRemoves) {
    for (bool from_path : {false, true}) {
        SCOPED_TRACE(from_path ? "from a path" : "bytes");
        MediaEnv env(std::map<std::string, std::string>{{"LMV_TEST_CRASH_AT", "upload-stored"}});
        auto source = env.outside / "m.glb";
        write_file(source, std::string(200 * 1024, 'm'));
        auto r = env.call(from_path ? "upload_asset_from_path" : "upload_asset",
                          from_path ? upload_path(source) : upload_bytes(200 * 1024));
        EXPECT_FALSE(r.ok);
        auto left = names_in(env.sitepack / ".assets");
        EXPECT_FALSE(left.empty());
        EXPECT_TRUE(all_temporaries(left)) << ::testing::PrintToString(left);
        env.restart();
        EXPECT_TRUE(env.call("get_hdri_list").ok);
        EXPECT_EQ(names_in(env.sitepack / ".assets"), std::vector<std::string>{});
        EXPECT_EQ(env.ok("list_assets", "{}"), json::array());
    }
}

// A source written to while it is copied is refused: what is stored is never a mix of two
// versions, nor longer than the size that was checked against the limit.
TEST(UploadFaults, ASourceChangingDuringTheCopyIsRefused) {
    for (auto append : {true, false}) {
        SCOPED_TRACE(append ? "growing" : "rewritten in place");
        MediaEnv env;
        auto source = env.outside / "m.glb";
        write_file(source, std::string(48 * 1024 * 1024, 'm'));
        std::string e;
        {
            WritingTo writing(source, append);
            e = env.err("upload_asset_from_path", upload_path(source));
        }
        EXPECT_EQ(e, "复制文件失败: 源文件在复制过程中被修改");
        EXPECT_EQ(names_in(env.sitepack / ".assets"), std::vector<std::string>{});
    }
}

// A row naming a reserved folder of the media tree removes the row and nothing on disk.
TEST(ExhibitRemovalFaults, ReservedFoldersAreNeverRemoved) {
    for (const char* folder : {".assets", ".环境"}) {
        SCOPED_TRACE(folder);
        MediaEnv env;
        fs::create_directories(env.sitepack / folder / "inner");
        write_file(env.sitepack / folder / "keep.glb", std::string("keep"));
        write_file(env.sitepack / folder / "inner" / "keep.mp4", std::string("keep"));
        env.sql(std::string("INSERT INTO exhibits (id, project_name, folder_name) VALUES (7, 'legacy', '") + folder + "')");
        EXPECT_TRUE(env.ok("delete_exhibit", "{\"id\":7}").is_null());
        EXPECT_TRUE(fs::exists(env.sitepack / folder / "keep.glb"));
        EXPECT_TRUE(fs::exists(env.sitepack / folder / "inner" / "keep.mp4"));
        EXPECT_EQ(env.ok("get_exhibits").size(), 0u);
    }
}

// kill -9 at each step of a removal: the next start finds no half folder under the exhibit's name
// and no tombstone. Killed before the row went, the exhibit is whole again, files and row; killed
// after, both are gone, and the scan of the media tree brings nothing back either way.
TEST(ExhibitRemovalFaults, KilledRemovalLeavesTheExhibitWholeOrGone) {
    struct Case {
        const char* point;
        bool kept;
    } cases[] = {{"delete-exhibit-moved", true}, {"delete-exhibit-row-gone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        MediaEnv env(std::map<std::string, std::string>{{"LMV_TEST_CRASH_AT", c.point}});
        fs::create_directories(env.sitepack / "lion" / "deep");
        write_file(env.sitepack / "lion" / "a.glb", std::string("glTF"));
        write_file(env.sitepack / "lion" / "deep" / "b.mp4", std::string("mp4"));
        env.sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'Lion', 'lion')");
        EXPECT_FALSE(env.call("delete_exhibit", "{\"id\":1}").ok);
        env.restart();
        EXPECT_TRUE(env.call("get_hdri_list").ok);
        for (const auto& n : names_in(env.sitepack)) EXPECT_EQ(n.rfind(".lmv-tmp-", 0), std::string::npos) << n;
        EXPECT_EQ(fs::exists(env.sitepack / "lion"), c.kept);
        EXPECT_EQ(env.ok("get_exhibits").size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(read_file(env.sitepack / "lion" / "deep" / "b.mp4").size(), 3u);
            EXPECT_EQ(env.ok("check_exhibit_files"), json::parse(R"([[1,"Lion",true]])"));
        }
        EXPECT_EQ(env.ok("scan_and_import")["imported_exhibits"], 0);
    }
}

// A row that cannot be deleted keeps its folder: the folder comes back from its tombstone under
// its own name, whole, and the command answers the database's error.
TEST(ExhibitRemovalFaults, ARowThatCannotBeDeletedKeepsItsFolder) {
    MediaEnv env;
    fs::create_directories(env.sitepack / "lion" / "deep");
    write_file(env.sitepack / "lion" / "deep" / "b.mp4", std::string("mp4"));
    env.sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'Lion', 'lion');"
            "CREATE TRIGGER keep BEFORE DELETE ON exhibits BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    EXPECT_EQ(env.err("delete_exhibit", "{\"id\":1}"), "database is locked");
    EXPECT_EQ(names_in(env.sitepack / "lion"), std::vector<std::string>{"deep"});
    EXPECT_EQ(read_file(env.sitepack / "lion" / "deep" / "b.mp4").size(), 3u);
    for (const auto& n : names_in(env.sitepack)) EXPECT_EQ(n.rfind(".lmv-tmp-", 0), std::string::npos) << n;
    EXPECT_EQ(env.ok("get_exhibits").size(), 1u);
}

// Stored configuration text and env.json nested far past the limit, and env.json that is no
// regular file: each call answers, and the process serves the next one.
TEST(StoredJsonFaults, DeepNestingAndSpecialFilesAnswer) {
    MediaEnv env;
    const std::string deep = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(100000, '}');
        return s;
    }();
    env.sql("INSERT INTO exhibits (id, project_name, config_json) VALUES (1, 'x', '" + deep + "')");
    EXPECT_TRUE(env.call("get_exhibit_config", "{\"exhibitId\":1}").ok);
    auto pos = env.call("save_tpoint_screen_pos", "{\"exhibitId\":1,\"pointKey\":\"p\",\"x\":1,\"y\":2}");
    EXPECT_FALSE(pos.ok);
    EXPECT_TRUE(env.call("get_exhibits").ok);

    auto env_json = env.sitepack / "env.json";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at);
        const char* error;
    } cases[] = {
        {"nested without end", [](const fs::path& at) { write_file(at, std::string(100000, '[') + std::string(100000, ']')); },
         "解析 env.json 失败: recursion limit exceeded"},
        {"a FIFO", [](const fs::path& at) { make_fifo(at); }, "读取 env.json 失败: not a regular file"},
        {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
         "读取 env.json 失败: not a regular file"},
        {"past the size cap",
         [](const fs::path& at) {
             write_file(at, std::string("["));
             fs::resize_file(at, (64ull << 20) + 1);
         },
         "读取 env.json 失败: file too large"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(env_json);
        c.plant(env_json);
        auto e = env.err("read_env_json");
        EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
        EXPECT_TRUE(env.call("get_app_version").ok);
    }
}
