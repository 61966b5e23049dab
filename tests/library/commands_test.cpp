// The library's commands end to end through lmv-invoke: argument errors, unknown ids, result
// forms and a configuration round trip, on a fresh data directory.
#include <gtest/gtest.h>

#include <fstream>

#include "db/sqlite.hpp"
#include "support/invoke_client.hpp"

namespace lmv::library {
namespace {
namespace fs = std::filesystem;
using test::Invoker;

// Returns the reply text even when the command fails: EXPECT records the failure and the caller
// goes on with whatever text the reply holds. ASSERT cannot stand here, since it returns without a
// value and this function returns a string. Commands that must fail go through inv.call directly.
std::string ok(Invoker& inv, const std::string& name, const std::string& body) {
    auto r = inv.call(name, body);
    EXPECT_TRUE(r.ok) << name << " " << body << ": " << r.error();
    return r.text;
}

// Reads the stored configuration from the database file over a connection of its own, so it sees
// what was committed and not what get_exhibit_config would assemble. The result is nullopt when
// the database cannot be opened, the query cannot be prepared, no row has the id or the column is
// NULL.
std::optional<std::string> stored_config(const fs::path& app_data, int64_t id) {
    auto c = db::Connection::open(app_data / "lmv.db");
    if (!c) return std::nullopt;
    auto st = c->prepare("SELECT config_json FROM exhibits WHERE id = " + std::to_string(id));
    if (!st || !*st->step() || st->is_null(0)) return std::nullopt;
    return st->column_text(0);
}

// There is no id, so save_exhibit inserts it. In a fresh data directory the first insert answers
// 1, and the tests below count on that id. Project names are unique, so saving the same item twice
// fails.
const char* kItem = R"({"item":{"project_name":"a","item_type":"m3d","sort_order":0,"is_default":0,"is_enabled":1}})";

TEST(LibraryCommands, BadArgumentsAndUnknownIdsChangeNothing) {
    Invoker inv;
    ASSERT_EQ(ok(inv, "save_exhibit", kItem), "1");
    // The stored point gives the PT_01 case below its meaning: exhibit 1 has pt_01, so that case
    // fails on letter case alone.
    ASSERT_TRUE(inv.call("save_exhibit_config", R"({"exhibitId":1,"config":{"plus_tpoints":{"pt_01":{}}}})").ok);
    auto before_list = ok(inv, "get_exhibits", "{}");
    auto before_config = ok(inv, "get_exhibit_config", R"({"exhibitId":1})");

    // Error texts are compared in full. An empty argument object for set_exhibit_enabled is
    // answered with id and not enabled, so id is looked up first. Exhibit 2 is never created here;
    // the answer to an unknown id differs by command, being either the exhibit message or the
    // database's own text for a query without rows.
    struct Case {
        const char* name;
        const char* body;
        const char* error;
    } cases[] = {
        {"delete_exhibit", "{}", "invalid args `id` for command `delete_exhibit`: command delete_exhibit missing required key id"},
        {"set_exhibit_enabled", R"({"id":1})",
         "invalid args `enabled` for command `set_exhibit_enabled`: command set_exhibit_enabled missing required key enabled"},
        {"set_exhibit_enabled", R"({"enabled":false})",
         "invalid args `id` for command `set_exhibit_enabled`: command set_exhibit_enabled missing required key id"},
        {"set_exhibit_enabled", "{}",
         "invalid args `id` for command `set_exhibit_enabled`: command set_exhibit_enabled missing required key id"},
        {"save_exhibit", R"({"item":{"id":1,"project_name":"b","item_type":"m3d","sort_order":0,"is_default":0}})",
         "invalid args `item` for command `save_exhibit`: missing field `is_enabled`"},
        {"set_exhibit_enabled", R"({"id":2,"enabled":false})", "展品不存在"},
        {"clear_exhibit_preview", R"({"id":2})", "展品不存在"},
        {"delete_exhibit", R"({"id":2})", "Query returned no rows"},
        {"get_exhibit_config", R"({"exhibitId":2})", "Query returned no rows"},
        {"save_tpoint_screen_pos", R"({"exhibitId":1,"pointKey":"PT_01","x":0.5,"y":0.5})", "标注点尚未入库，请先保存完整配置"},
        {"save_tpoint_screen_pos", R"({"exhibitId":2,"pointKey":"pt_01","x":0.5,"y":0.5})", "标注点尚未入库，请先保存完整配置"},
        {"save_exhibit_config", R"({"exhibitId":2,"config":{"name":"x","plus_tpoints":{"p":{}}}})", "展品不存在"},
        {"save_exhibit_config", R"({"exhibitId":2,"config":{"name":"x"}})", "展品不存在"},
        {"save_exhibit", R"({"item":{"project_name":"a","item_type":"m3d","sort_order":0,"is_default":0,"is_enabled":1}})",
         "UNIQUE constraint failed: exhibits.project_name"},
    };
    // The cases share one data directory, so a change made by a refused call would still be there
    // for the comparison after the loop.
    for (const auto& c : cases) {
        auto r = inv.call(c.name, c.body);
        ASSERT_FALSE(r.ok) << c.name << " " << c.body << ": " << r.text;
        EXPECT_EQ(r.error(), c.error) << c.name << " " << c.body;
    }
    EXPECT_EQ(ok(inv, "get_exhibits", "{}"), before_list);
    EXPECT_EQ(ok(inv, "get_exhibit_config", R"({"exhibitId":1})"), before_config);
    // A float argument may come as an integer.
    EXPECT_EQ(ok(inv, "save_tpoint_screen_pos", R"({"exhibitId":1,"pointKey":"pt_01","x":1,"y":0})"), "null");
}

TEST(LibraryCommands, ResultForms) {
    Invoker inv;
    EXPECT_EQ(ok(inv, "get_exhibits", "{}"), "[]");
    EXPECT_EQ(ok(inv, "get_backgrounds", "{}"), "[]");
    EXPECT_EQ(ok(inv, "check_exhibit_files", "{}"), "[]");
    EXPECT_EQ(ok(inv, "get_default_exhibit", "{}"), "null");
    ASSERT_EQ(ok(inv, "save_exhibit", kItem), "1");

    auto list = nlohmann::json::parse(ok(inv, "get_exhibits", "{}"));
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    // The member names are counted before the lookups below, because operator[] on a non-const
    // object adds a null member for a name it lacks.
    for (auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 16u);
    // The flags come out as the numbers 0 and 1; JSON false would not compare equal to 0.
    EXPECT_EQ(list[0]["is_default"], 0);
    EXPECT_EQ(list[0]["is_enabled"], 1);
    EXPECT_EQ(list[0]["preview_path"], nullptr);

    EXPECT_EQ(ok(inv, "set_default_exhibit", R"({"id":1})"), "null");
    EXPECT_EQ(ok(inv, "get_default_exhibit", "{}"), "1");
    // The members are id, project name and whether files are present. Saving created no folder on
    // disk, so the last one is false.
    EXPECT_EQ(ok(inv, "check_exhibit_files", "{}"), R"([[1,"a",false]])");
    EXPECT_EQ(ok(inv, "save_background", R"({"item":{"name":"b","src_path":"b.png","item_type":"img","sort_order":0,"color":1}})"),
              "1");
    auto bgs = nlohmann::json::parse(ok(inv, "get_backgrounds", "{}"));
    ASSERT_EQ(bgs.size(), 1u);
    EXPECT_EQ(bgs[0]["preview_path"], bgs[0]["src_path"]);
    // Removing an unknown background succeeds, while delete_exhibit answers an unknown id with an
    // error.
    EXPECT_EQ(ok(inv, "delete_background", R"({"id":9})"), "null");
}

// The document goes in, is read back through the command and is saved again as read. The stored
// text must then equal that of the first save, so assembling the document may not add, lose or
// retype a member that the save would write.
TEST(LibraryCommands, ConfigurationRoundTripIsByteIdentical) {
    Invoker inv;
    ASSERT_EQ(ok(inv, "save_exhibit", kItem), "1");
    const std::string config = R"({"name":"Shown","title_name":true,"plus":true,"hdrmap":"h.hdr","item_type":"m3d",)"
                               R"("sao":{"stu":true},"bloom":{"stu":false},"anim":{"mode":"loop"},)"
                               R"("intro":{"text":"t","audio":"","mode":"once"},)"
                               R"("plus_anim":{"fps":30,"spite":[1,50,51,100],"idel":[101,200]},)"
                               R"("plus_tpoints":{"pt_01":{"name":"n","info":"","screenPos":{"x":0.5,"y":0.5},)"
                               R"("damping":0.3,"focusScale":2.0,"video":"","videoPos":{"x":"","y":""},"audio":"",)"
                               R"("audioMode":"once","text":"","labelFontSize":22}},)"
                               R"("buttons":{"go":{"video":"v.mp4","mode":"once"}},)"
                               R"("im":[{"path":"a.png","type":"image","viewerPos":{"x":"0px","y":"0px"}}]})";
    ASSERT_EQ(ok(inv, "save_exhibit_config", R"({"exhibitId":1,"config":)" + config + "}"), "null");
    auto first = stored_config(inv.app_data_dir(), 1);
    // Without this check two failed reads would compare equal further down, as nullopt equals
    // nullopt.
    ASSERT_TRUE(first);
    auto doc = ok(inv, "get_exhibit_config", R"({"exhibitId":1})");
    EXPECT_NE(doc.find(R"("labelFontSize":22)"), std::string::npos) << doc;
    ASSERT_EQ(ok(inv, "save_exhibit_config", R"({"exhibitId":1,"config":)" + doc + "}"), "null");
    EXPECT_EQ(stored_config(inv.app_data_dir(), 1), first);

    // Moving the point keeps its label size and changes only its position.
    ASSERT_EQ(ok(inv, "save_tpoint_screen_pos", R"({"exhibitId":1,"pointKey":"pt_01","x":0.25,"y":1})"), "null");
    auto moved = nlohmann::json::parse(ok(inv, "get_exhibit_config", R"({"exhibitId":1})"));
    EXPECT_EQ(moved["plus_tpoints"]["pt_01"]["labelFontSize"], 22);
    // y went in as the integer 1 and comes back as 1.0, since coordinates are kept as floating
    // point. dump() shows that difference; comparing JSON numbers would not.
    EXPECT_EQ(moved["plus_tpoints"]["pt_01"]["screenPos"].dump(), R"({"x":0.25,"y":1.0})");
}

TEST(LibraryCommands, DeleteRemovesTheFolderAndLogsIt) {
    Invoker inv;
    ASSERT_EQ(ok(inv, "save_exhibit", kItem), "1");
    auto list = nlohmann::json::parse(ok(inv, "get_exhibits", "{}"));
    std::string folder = list[0]["folder_name"];
    auto dir = inv.app_data_dir() / "sitepack" / folder;
    // save_exhibit only assigns folder_name. The directory has to be made here for the check to
    // report true and for the removal to have something to delete.
    fs::create_directories(dir / "model");
    std::ofstream(dir / "model" / "m.glb") << "glb";
    EXPECT_EQ(ok(inv, "check_exhibit_files", "{}"), R"([[1,"a",true]])");
    EXPECT_EQ(ok(inv, "delete_exhibit", R"({"id":1})"), "null");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(ok(inv, "get_exhibits", "{}"), "[]");
    inv.finish();
    EXPECT_NE(inv.stderr_text().find("已删除文件夹: \"" + dir.string() + "\""), std::string::npos);
}

}  // namespace
}  // namespace lmv::library

namespace lmv::library {
namespace {

// The log line shows the item before defaults are applied: the empty project_name appears as
// nothing after the equals sign, not as the default name the row is given. A missing id prints as
// None, a present one as Some(1).
TEST(LibraryCommands, SaveLogsTheItemAsReceived) {
    test::Invoker inv;
    ASSERT_TRUE(inv.call("save_exhibit", R"({"item":{"project_name":"","item_type":"m3d","sort_order":0,"is_default":0,"is_enabled":0}})").ok);
    ASSERT_TRUE(inv.call("save_exhibit", R"({"item":{"id":1,"project_name":"b","item_type":"v","sort_order":0,"is_default":0,"is_enabled":1}})").ok);
    inv.finish();
    auto log = inv.stderr_text();
    EXPECT_NE(log.find("[save_exhibit] 接收到数据: id=None, project_name=, item_type=m3d, is_enabled=0"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[save_exhibit] 接收到数据: id=Some(1), project_name=b, item_type=v, is_enabled=1"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace lmv::library

namespace lmv::library {
namespace {

// The road of the exhibit screen: a file goes into the asset library, the exhibit links it and
// never gets a folder of its own. The check keeps it while the file is there.
TEST(LibraryCommands, CheckKeepsExhibitsWhoseFilesLieInTheAssetLibrary) {
    test::Invoker inv;
    auto src = test::fresh_dir("upload") / "arm.glb";
    std::ofstream(src) << "glTF";
    // The path is pasted into the JSON text without escaping, so it must hold no quote or
    // backslash.
    auto up = inv.call("upload_asset_from_path", R"({"sourcePath":")" + src.string() + R"("})");
    ASSERT_TRUE(up.ok) << up.error();
    std::string model = nlohmann::json::parse(up.text)["file_path"];
    ASSERT_TRUE(model.starts_with("/sitepack/.assets/")) << model;
    ASSERT_EQ(ok(inv, "save_exhibit", kItem), "1");
    ASSERT_EQ(ok(inv, "save_exhibit", R"({"item":{"id":1,"project_name":"a","item_type":"m3d","sort_order":0,)"
                                      R"("is_default":0,"is_enabled":1,"model_path":")" + model + R"("}})"),
              "1");
    // The linked file was never uploaded, so exhibit b is reported as missing from the start.
    ASSERT_EQ(ok(inv, "save_exhibit", R"({"item":{"project_name":"b","item_type":"vd","sort_order":1,"is_default":0,)"
                                      R"("is_enabled":1,"video_path":"/sitepack/.assets/gone.mp4"}})"),
              "2");
    EXPECT_EQ(ok(inv, "check_exhibit_files", "{}"), R"([[1,"a",true],[2,"b",false]])");
    // substr(1) drops the leading slash. With it, the path operator would take the right side as
    // absolute and discard the data directory, leaving /sitepack/.assets at the root of the file
    // system.
    fs::remove(inv.app_data_dir() / model.substr(1));
    EXPECT_EQ(ok(inv, "check_exhibit_files", "{}"), R"([[1,"a",false],[2,"b",false]])");
}

}  // namespace
}  // namespace lmv::library
