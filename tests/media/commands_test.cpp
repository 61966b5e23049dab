// Uploads, project files and the asset library through lmv-invoke.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sys/stat.h>

#include "fixture.hpp"
#include "images.hpp"
#include "media/assets.hpp"

using namespace lmv::test;
using nlohmann::json;

namespace {

// Keys in the order the answer wrote them.
std::vector<std::string> keys(const Reply& r) {
    std::vector<std::string> k;
    // ordered_json keeps the members in the order of the text; plain json would sort them and hide
    // it.
    auto j = nlohmann::ordered_json::parse(r.text);
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// Counts the entries below dir, at any depth, that are not folders. A dir that does not exist sets
// ec and gives 0, so a zero covers both a folder never made and an empty one.
size_t count_files(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) ++n;
    return n;
}

// Builds the arguments as text. q supplies the quotes round the name, so none are written here.
std::string upload_body(int64_t id, const std::vector<uint8_t>& data, const std::string& name) {
    return "{\"exhibitId\":" + std::to_string(id) + ",\"fileData\":" + byte_array(data) + ",\"originalName\":" + q(name) +
           "}";
}

}  // namespace

TEST(UploadFile, StoresIntoTheExhibitFolderWithThumbnail) {
    MediaEnv env;
    env.sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'lion', 'Demo');"
            "INSERT INTO exhibits (id, project_name, folder_name) VALUES (2, 'My Exhibit: 2?', NULL);");
    auto img = env.outside / "p.jpg";
    write_image(img, 1600, 1200);
    auto raw = env.call("upload_file", upload_body(1, read_file(img), "Photo.JPG"));
    ASSERT_TRUE(raw.ok) << raw.text;
    auto r = raw.value();
    EXPECT_EQ(keys(raw), (std::vector<std::string>{"file_name", "original_name", "relative_path", "absolute_path",
                                                 "file_type", "file_size", "thumbnail_path"}));
    std::string name = r["file_name"];
    // The stored name is new: a prefix for the kind of file and the extension in lower case. The
    // name given by the caller survives only in original_name.
    EXPECT_TRUE(name.starts_with("preview_") && name.ends_with(".jpg")) << name;
    EXPECT_EQ(r["original_name"], "Photo.JPG");
    EXPECT_EQ(r["relative_path"], "/sitepack/Demo/" + name);
    EXPECT_EQ(r["absolute_path"], (env.sitepack / "Demo" / name).string());
    EXPECT_EQ(r["file_type"], "image");
    EXPECT_EQ(r["file_size"], fs::file_size(img));
    std::string thumb = r["thumbnail_path"];
    ASSERT_TRUE(thumb.starts_with("/sitepack/Demo/thumb_")) << thumb;
    // The stored path begins with a slash, and joining it as it stands would replace env.data, so
    // substr(1) drops the slash. 1600 by 1200 is halved to 800 by 600, which keeps the 4 to 3
    // shape.
    EXPECT_EQ(image_size(env.data / thumb.substr(1)), std::make_pair(800, 600));

    // Same file again: a second stored file and a second thumbnail, nothing replaced.
    auto again = env.ok("upload_file", upload_body(1, read_file(img), "Photo.JPG"));
    EXPECT_NE(again["file_name"], r["file_name"]);
    EXPECT_NE(again["thumbnail_path"], r["thumbnail_path"]);
    // Two stored images and two thumbnails.
    EXPECT_EQ(count_files(env.sitepack / "Demo"), 4u);

    // Exhibit 2 has a NULL folder_name, so its folder comes from the project name. In "My Exhibit:
    // 2?" each space, the colon and the question mark become "_", which gives My_Exhibit__2_.
    auto folder = env.ok("upload_file", upload_body(2, {1, 2, 3}, "voice.wav"));
    EXPECT_TRUE(std::string(folder["relative_path"]).starts_with("/sitepack/My_Exhibit__2_/audio_"));
    EXPECT_TRUE(folder["thumbnail_path"].is_null());

    // An empty image stores an empty file; its thumbnail fails with a warning only.
    auto empty = env.ok("upload_file", upload_body(1, {}, "blank.png"));
    EXPECT_EQ(empty["file_size"], 0);
    EXPECT_TRUE(empty["thumbnail_path"].is_null());
}

TEST(UploadFile, RefusedFoldersAndExhibits) {
    MediaEnv env;
    // A link inside sitepack that leads out of it.
    fs::create_directory_symlink(env.outside, env.sitepack / "escape");
    // An empty folder_name does not fall back to the project name as NULL does, so exhibit 1 is
    // refused.
    env.sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'a', '');"
            "INSERT INTO exhibits (id, project_name, folder_name) VALUES (2, 'b', '..');"
            "INSERT INTO exhibits (id, project_name, folder_name) VALUES (3, 'c', '.');"
            "INSERT INTO exhibits (id, project_name, folder_name) VALUES (4, 'd', 'escape');"
            "INSERT INTO exhibits (id, project_name, folder_name) VALUES (5, 'e', '../../x');"
            // A folder name that is not UTF-8 (an older library's, say): the answer's paths could not
            // name the stored file, and the exhibit would be saved with a path to nothing.
            "INSERT INTO exhibits (id, project_name, folder_name) VALUES (6, 'f', CAST(X'6C696F6EFF' AS TEXT));");
    // Exhibit 5 has a folder name that can be used once its separators are replaced, so its three
    // cases fail on the file type alone. README has no extension and is reported as bin, while
    // "name." has an empty one and leaves the message open after the colon.
    struct Case {
        int64_t id;
        const char* name;
        std::string error;
    } cases[] = {
        {1, "a.glb", "项目名称不能为空"},
        {2, "a.glb", "项目名称无效"},
        {3, "a.glb", "项目名称无效"},
        {4, "a.glb", "非法文件路径"},
        {6, "a.glb", "项目名称无效"},
        {99, "a.glb", "获取展品信息失败: Query returned no rows"},
        {5, "track.ogg", "不支持的文件类型: ogg"},
        {5, "README", "不支持的文件类型: bin"},
        {5, "name.", "不支持的文件类型: "},
    };
    for (const auto& c : cases) EXPECT_EQ(env.err("upload_file", upload_body(c.id, {1, 2}, c.name)), c.error) << c.id;
    // The link of exhibit 4 leads here, so any file found would have been written through it.
    EXPECT_EQ(count_files(env.outside), 0u);
    EXPECT_FALSE(fs::exists(env.sitepack / "Query"));
    // The stored bytes are "lion" followed by FF, a byte that never occurs in UTF-8. The refusal
    // has to come before a folder of that name is made.
    EXPECT_FALSE(fs::exists(env.sitepack / "lion\xff"));
    // Separators in a folder name become "_", so it stays one folder inside sitepack.
    auto r = env.ok("upload_file", upload_body(5, {1}, "m.glb"));
    // Only the two slashes of "../../x" are replaced. The dots stay, but within a single component
    // they no longer lead upwards.
    EXPECT_TRUE(std::string(r["relative_path"]).starts_with("/sitepack/.._.._x/model_")) << r["relative_path"];
    EXPECT_TRUE(fs::exists(env.sitepack / ".._.._x"));
}

TEST(AssetUpload, RecordsAndListsAssets) {
    MediaEnv env;
    // A null name means the file's name without its extension, here "Robot Arm". An empty name, as
    // given for Pic.png below, is kept empty instead.
    auto raw = env.call("upload_asset", "{\"fileData\":[1,2,3],\"originalName\":\"Robot Arm.glb\",\"name\":null}");
    ASSERT_TRUE(raw.ok) << raw.text;
    auto robot = raw.value();
    EXPECT_EQ(keys(raw), (std::vector<std::string>{"id", "asset_type", "name", "original_name", "file_path",
                                                     "preview_path", "file_size", "tags", "created_at"}));
    EXPECT_EQ(robot["asset_type"], "model");
    EXPECT_EQ(robot["name"], "Robot Arm");
    EXPECT_TRUE(robot["preview_path"].is_null());
    // Tags are answered as the text of a JSON array, not as an array, and tags left out become the
    // text of an empty one.
    EXPECT_EQ(robot["tags"], "[]");
    EXPECT_TRUE(std::string(robot["file_path"]).starts_with("/sitepack/.assets/model_"));

    auto png = env.outside / "Pic.png";
    write_image(png, 300, 200, 4);
    auto pic = env.ok("upload_asset_from_path", "{\"sourcePath\":" + q(png.string()) +
                                                    ",\"name\":\"\",\"tags\":[\"机械\",\"robot\"]}");
    EXPECT_EQ(pic["original_name"], "Pic.png");
    EXPECT_EQ(pic["name"], "");
    EXPECT_EQ(pic["asset_type"], "image");
    EXPECT_EQ(pic["tags"], "[\"机械\",\"robot\"]");
    ASSERT_TRUE(pic["preview_path"].is_string());
    EXPECT_TRUE(fs::exists(env.data / std::string(pic["preview_path"]).substr(1)));

    env.ok("upload_asset", "{\"fileData\":[0],\"originalName\":\"scene.final.gltf\",\"tags\":[\"arm\"]}");

    // Null means no filter. An empty assetType still filters and finds nothing, while an empty
    // search finds all three. The type is matched with its case, so "Model" finds nothing, but the
    // search ignores ASCII case. With both given, both must hold: "arm" among the models finds
    // Robot Arm by its name and scene.final.gltf by its tag.
    struct Case {
        std::string body;
        size_t n;
    } cases[] = {
        {"{}", 3},
        {"{\"assetType\":null,\"search\":null}", 3},
        {"{\"assetType\":\"\"}", 0},
        {"{\"assetType\":\"Model\"}", 0},
        {"{\"assetType\":\"model\"}", 2},
        {"{\"search\":\"\"}", 3},
        {"{\"search\":\"ROBOT\"}", 2},  // the name "Robot Arm" and the tag "robot"
        {"{\"search\":\"机械\"}", 1},
        {"{\"assetType\":\"model\",\"search\":\"arm\"}", 2},
        {"{\"search\":\"scene.final\"}", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(env.ok("list_assets", c.body).size(), c.n) << c.body;
    auto listed = env.ok("list_assets", "{\"search\":\"机械\"}")[0];
    EXPECT_EQ(listed["id"], pic["id"]);
    EXPECT_EQ(listed["tags"], pic["tags"]);

    // The new name equals the old one, and this still has to succeed: a rename that alters no
    // value must not be taken for a missing asset.
    EXPECT_TRUE(env.ok("rename_asset", "{\"id\":" + robot["id"].dump() + ",\"name\":\"Robot Arm\"}").is_null());
    EXPECT_EQ(env.err("rename_asset", "{\"id\":999,\"name\":\"x\"}"), "资产不存在");

    // Deleting removes the file and its thumbnail, then the row; a file already gone is fine.
    auto file = env.data / std::string(pic["file_path"]).substr(1);
    auto thumb = env.data / std::string(pic["preview_path"]).substr(1);
    EXPECT_TRUE(env.ok("delete_asset", "{\"id\":" + pic["id"].dump() + "}").is_null());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(thumb));
    // The file goes first, behind the command's back, so the delete meets a row whose file no
    // longer exists.
    fs::remove(env.data / std::string(robot["file_path"]).substr(1));
    EXPECT_TRUE(env.ok("delete_asset", "{\"id\":" + robot["id"].dump() + "}").is_null());
    // The asset made from scene.final.gltf is the one left.
    EXPECT_EQ(env.ok("list_assets").size(), 1u);
    EXPECT_EQ(env.err("delete_asset", "{\"id\":999}"), "资产不存在: Query returned no rows");
}

TEST(AssetUpload, SearchTakesWildcardCharactersLiterally) {
    MediaEnv env;
    // The first two names differ where a wildcard would show. In an SQL LIKE pattern an unescaped
    // "_" would also match the X of craneXv2, and "0%" would also find "1000". The name in the
    // third body is C:\dir once the JSON escape is read.
    for (const char* body : {"{\"fileData\":[1],\"originalName\":\"crane_v2 100%.glb\"}",
                             "{\"fileData\":[1],\"originalName\":\"craneXv2 1000.glb\"}",
                             "{\"fileData\":[1],\"originalName\":\"d.glb\",\"name\":\"C:\\\\dir\"}"})
        env.ok("upload_asset", body);
    struct Case {
        std::string search;
        std::vector<std::string> names;
    } cases[] = {
        {"_", {"crane_v2 100%"}},
        {"%", {"crane_v2 100%"}},
        {"e_v2", {"crane_v2 100%"}},
        {"0%", {"crane_v2 100%"}},
        {"e%2", {}},
        {"\\", {"C:\\dir"}},  // the escape character itself, alone and before a letter
        {"\\d", {"C:\\dir"}},
        {"CRANEx", {"craneXv2 1000"}},  // still blind to ASCII case
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // q escapes the search text for JSON, so a case of one backslash reaches the command as
        // one backslash.
        for (const auto& a : env.ok("list_assets", "{\"search\":" + q(c.search) + "}")) got.push_back(a["name"]);
        EXPECT_EQ(got, c.names) << c.search;
    }
}

// Rows as other versions or hands may have left them: the answer is the text the records'
// document form gives, newest first.
TEST(AssetLibrary, ListOfAwkwardRowsIsTheirDocumentForm) {
    MediaEnv env;
    // The rows go in by SQL, past the upload commands, with values that are awkward to write as
    // JSON: quotes, a backslash, a control character, a byte that is not UTF-8, the largest 64-bit
    // size and a negative one.
    env.sql("INSERT INTO asset_library (id, asset_type, name, original_name, file_path, preview_path, file_size, tags, "
            "created_at) VALUES (5, 'model', '臂 \"x\" \\ 🤖', CAST(X'61FF0A09' AS TEXT), '/sitepack/.assets/a.glb', "
            "NULL, 9223372036854775807, '[\"a\\\"b\"]', '2025-03-02 00:00:00'), (6, 'image', char(1) || 'y', '', "
            "'p', '/sitepack/.assets/thumb_1.jpg', -1, '[]', '2025-03-01 00:00:00')");
    // The same two rows as structs, in the order expected. Row 5 is dated a day after row 6 and so
    // comes first; sorting by descending id would turn them round.
    std::vector<lmv::media::AssetItem> want{
        {5, "model", "臂 \"x\" \\ 🤖", "a\xff\n\t", "/sitepack/.assets/a.glb", std::nullopt, INT64_MAX, "[\"a\\\"b\"]",
         "2025-03-02 00:00:00"},
        {6, "image", "\x01y", "", "p", std::string("/sitepack/.assets/thumb_1.jpg"), -1, "[]", "2025-03-01 00:00:00"},
    };
    lmv::ordered_json doc = lmv::ordered_json::array();
    for (const auto& a : want) doc.push_back(lmv::media::to_json(a));
    auto r = env.call("list_assets");
    ASSERT_TRUE(r.ok) << r.text;
    // The raw text is compared, not parsed values, so the order of the keys, the escapes and the
    // handling of the FF byte all have to agree with to_json and dump.
    EXPECT_EQ(r.text, lmv::util::dump(doc));
}

// Tags are stored as a JSON array; a search looks into the tags, not into the brackets, quotes
// and commas around them, which every row's text holds.
TEST(AssetUpload, SearchMatchesTagsNotTheirJsonText) {
    MediaEnv env;
    // This asset has no tags, so its stored text is "[]". A search for "[]" would find it if the
    // raw text were searched.
    env.ok("upload_asset", "{\"fileData\":[1],\"originalName\":\"plain.glb\"}");
    // The second tag holds quotes, a comma and brackets of its own, so each of these can be found
    // inside a tag. The sequence quote, comma, quote occurs only between the two tags in the JSON
    // text, and a search for it must find nothing.
    env.ok("upload_asset", "{\"fileData\":[1],\"originalName\":\"tagged.glb\",\"tags\":[\"展厅\",\"say \\\"hi\\\", a[1]\"]}");
    env.ok("upload_asset", "{\"fileData\":[1],\"originalName\":\"old.glb\"}");
    // A row written by something else, whose tags are no JSON array: matched as the text it is.
    env.sql("UPDATE asset_library SET tags = 'legacy,展品' WHERE name = 'old'");
    struct Case {
        std::string search;
        std::vector<std::string> names;
    } cases[] = {
        {"[", {"tagged"}},  // inside a tag only
        {"]", {"tagged"}},
        {"[]", {}},
        {"\"", {"tagged"}},
        {"\",\"", {}},
        {",", {"tagged", "old"}},
        {"展厅", {"tagged"}},
        {"展", {"tagged", "old"}},
        {"legacy", {"old"}},
        {"plain", {"plain"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& a : env.ok("list_assets", "{\"search\":" + q(c.search) + "}")) got.push_back(a["name"]);
        // Both sides are sorted, so the order of the list plays no part here.
        std::sort(got.begin(), got.end());
        auto want = c.names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.search;
    }
}

TEST(AssetUpload, RefusalsLeaveNothingBehind) {
    MediaEnv env;
    // The limit is 20 times 1,048,576, or 20,971,520 bytes. exact has just that many and over has
    // one more, which the message still shows as 20MB. Each stream below has a block of its own,
    // so the file is flushed and closed before an upload reads it.
    auto exact = env.outside / "exact.png";
    auto over = env.outside / "over.png";
    { std::ofstream(exact, std::ios::binary) << std::string(20'971'520, 'x'); }
    { std::ofstream(over, std::ios::binary) << std::string(20'971'521, 'x'); }
    ::mkfifo((env.outside / "pipe.glb").c_str(), 0644);
    // The pipe and this folder both end in .glb, so they get past the check of the file type.
    // Opening a pipe for reading normally waits for a writer, so a command that simply opened it
    // would hang the test.
    fs::create_directory(env.outside / "dir.glb");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {over.string(), "文件大小超过限制: 20MB > 20MB"},
        {(env.outside / "missing.glb").string(), "源文件不存在: " + (env.outside / "missing.glb").string()},
        {(env.outside / "pipe.glb").string(), "读取源文件失败: not a regular file"},
        {(env.outside / "dir.glb").string(), "读取源文件失败: not a regular file"},
        {(env.outside / "clip.avi").string(), "不支持的文件类型: avi"},
        {"relative/a.glb", "无效的文件路径"},
        {env.outside.string() + "/../" + env.outside.filename().string() + "/a.glb", "无效的文件路径"},
        {"C:\\models\\a.glb", "无效的文件路径"},
    };
    // Both files exist, so clip.avi is refused for its type, and the path with ".." for its form
    // although it leads back to a real a.glb.
    write_file(env.outside / "clip.avi", std::string("x"));
    write_file(env.outside / "a.glb", std::string("x"));
    for (const auto& c : cases)
        EXPECT_EQ(env.err("upload_asset_from_path", "{\"sourcePath\":" + q(c.path) + "}"), c.error) << c.path;
    // 256 is one more than a byte can hold. rfind with position 0 tests that the message starts
    // with this text and leaves the rest open.
    EXPECT_EQ(env.err("upload_asset", "{\"fileData\":[1,256],\"originalName\":\"a.glb\"}").rfind("invalid args `fileData`", 0), 0u);
    // These two checks have to come before the accepted upload below, which stores a file and a
    // row.
    EXPECT_EQ(count_files(env.sitepack / ".assets"), 0u);
    EXPECT_EQ(env.ok("list_assets").size(), 0u);

    // Exactly at the limit is accepted; a PNG that is not one gets no thumbnail.
    auto r = env.ok("upload_asset_from_path", "{\"sourcePath\":" + q(exact.string()) + "}");
    EXPECT_EQ(r["file_size"], 20'971'520);
    EXPECT_TRUE(r["preview_path"].is_null());
    // The file holds nothing but the letter x, so no image can be read from it. The upload still
    // succeeds, and the failed thumbnail shows only as a warning on stderr.
    EXPECT_NE(env.inv->stderr_text().find("生成缩略图失败: 读取图片失败: "), std::string::npos);
}

TEST(ProjectFiles, RemoveAndInspect) {
    MediaEnv env;
    fs::create_directories(env.sitepack / "Demo");
    // 1,048,576 bytes are exactly one MB, so size_mb reads "1.00". It is a text with two decimals,
    // while size is a number.
    write_file(env.sitepack / "Demo" / "Photo.JPG", std::vector<uint8_t>(1'048'576, 7));
    write_file(env.sitepack / "Demo" / "empty.glb", std::string());

    auto raw = env.call("get_project_file_info", arg("filePath", "/sitepack/Demo/Photo.JPG"));
    auto info = raw.value();
    // The keys of this answer come in alphabetical order, unlike those of the upload commands.
    EXPECT_EQ(keys(raw), (std::vector<std::string>{"exists", "extension", "file_name", "modified", "path", "size", "size_mb"}));
    EXPECT_EQ(info["extension"], "jpg");
    EXPECT_EQ(info["file_name"], "Photo.JPG");
    EXPECT_EQ(info["size"], 1048576);
    EXPECT_EQ(info["size_mb"], "1.00");
    EXPECT_EQ(info["path"], "/sitepack/Demo/Photo.JPG");
    EXPECT_TRUE(info["modified"].is_number_integer());
    EXPECT_EQ(env.ok("get_project_file_info", arg("filePath", "/sitepack/Demo/empty.glb"))["size_mb"], "0.00");
    // The absolute form that listings hand out works too.
    EXPECT_EQ(env.ok("get_project_file_info", arg("filePath", (env.sitepack / "Demo/empty.glb").string()))["exists"], true);
    // A missing file is a normal answer here, with just these two members; remove_project_file
    // gives an error for one.
    EXPECT_EQ(env.ok("get_project_file_info", arg("filePath", "/sitepack/Demo/none.glb")),
              json({{"exists", false}, {"path", "/sitepack/Demo/none.glb"}}));

    // Paths inside the tree whose metadata cannot be read answer "not there", never an error.
    fs::create_symlink("loop", env.sitepack / "Demo" / "loop");
    // Each path fails in its own way: a name of more than 300 characters is over the usual limit
    // of 255 bytes, loop is a link to itself, and Photo.JPG/x treats a regular file as a folder.
    for (std::string p : {"/sitepack/Demo/" + std::string(300, 'a') + ".glb", std::string("/sitepack/Demo/loop"),
                          std::string("/sitepack/Demo/Photo.JPG/x")}) {
        SCOPED_TRACE(p.substr(0, 40));
        EXPECT_EQ(env.ok("get_project_file_info", arg("filePath", p)), json({{"exists", false}, {"path", p}}));
    }

    EXPECT_TRUE(env.ok("remove_project_file", arg("filePath", "/sitepack/Demo/Photo.JPG")).is_null());
    EXPECT_FALSE(fs::exists(env.sitepack / "Demo" / "Photo.JPG"));
    EXPECT_EQ(env.err("remove_project_file", arg("filePath", "/sitepack/Demo/Photo.JPG")), "文件不存在");
    // This path names the sitepack folder itself. The removal has to fail and leave it in place.
    EXPECT_EQ(env.err("remove_project_file", arg("filePath", "/sitepack/")).rfind("删除文件失败: ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(env.sitepack));
}

// An exhibit folder may hold a link to another exhibit's file (one large model shown twice):
// removing it through the first exhibit removes the link, and the other exhibit keeps its file. A
// link to a folder is refused as the folder itself is.
TEST(ProjectFiles, RemovingALinkLeavesWhatItNames) {
    MediaEnv env;
    fs::create_directories(env.sitepack / "lion");
    fs::create_directories(env.sitepack / "tiger");
    write_file(env.sitepack / "tiger" / "m.glb", std::string("glTF"));
    // A relative target is resolved from the folder that holds the link, so this leads from lion
    // across to tiger.
    fs::create_symlink("../tiger/m.glb", env.sitepack / "lion" / "m.glb");
    fs::create_directory_symlink(env.sitepack / "tiger", env.sitepack / "lion" / "cat");
    EXPECT_TRUE(env.ok("remove_project_file", arg("filePath", "/sitepack/lion/m.glb")).is_null());
    // The link's own entry is looked at, since the file it named still exists and says nothing
    // about the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(env.sitepack / "lion" / "m.glb")));
    // The four bytes of "glTF" are still there, so the target was neither removed nor emptied.
    EXPECT_EQ(read_file(env.sitepack / "tiger" / "m.glb").size(), 4u);
    EXPECT_EQ(env.err("remove_project_file", arg("filePath", "/sitepack/lion/cat")).rfind("删除文件失败: ", 0), 0u);
    // The refusal leaves the link as well as the folder behind it.
    EXPECT_TRUE(fs::is_symlink(env.sitepack / "lion" / "cat"));
    EXPECT_TRUE(fs::exists(env.sitepack / "tiger" / "m.glb"));
}

// Every command that takes a path refuses paths that lead out of its roots, and touches nothing.
TEST(PathTraversal, RefusedByEveryPathCommand) {
    MediaEnv env;
    fs::create_directories(env.sitepack / "Demo");
    write_file(env.outside / "secret.glb", std::string("secret"));
    // This file lies beside sitepack but has that word in its name, so a check that merely
    // searched the path for "sitepack" would let it through.
    write_file(env.data / "mysitepack.txt", std::string("x"));
    // This link and the next lie inside sitepack under plain names, so the text of their paths
    // gives nothing away. Refusing them takes resolving the links.
    fs::create_symlink(env.outside / "secret.glb", env.sitepack / "Demo" / "link.glb");
    fs::create_directory_symlink(env.outside, env.sitepack / "Demo" / "out");
    const std::string secret = (env.outside / "secret.glb").string();

    // remove_error belongs to remove_project_file alone; get_project_file_info has one message for
    // all these paths. On POSIX a backslash is an ordinary character, so the Windows forms name no
    // existing file, and the removal reports just that.
    struct Case {
        std::string path;
        std::string remove_error;
    } files[] = {
        {"/sitepack/../lmv.db", "非法文件路径"},
        {"/sitepack/Demo/../../lmv.db", "非法文件路径"},
        {"sitepack/../lmv.db", "非法文件路径"},
        {"/sitepack/Demo/link.glb", "非法文件路径"},
        {"/sitepack/Demo/out/secret.glb", "非法文件路径"},
        {"/mysitepack.txt", "文件不存在"},
        {(env.data / "mysitepack.txt").string(), "非法文件路径"},
        {secret, "无效的文件路径"},
        {"/etc/passwd", "无效的文件路径"},
        {"C:\\sitepack\\..\\lmv.db", "文件不存在"},
        {"\\\\server\\sitepack\\x.glb", "文件不存在"},
        {"..\\sitepack\\..\\lmv.db", "文件不存在"},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(env.err("remove_project_file", arg("filePath", c.path)), c.remove_error);
        EXPECT_EQ(env.err("get_project_file_info", arg("filePath", c.path)), "非法文件路径");
    }
    // The database is what several of the paths aim at: /sitepack/../lmv.db would be the lmv.db
    // beside sitepack.
    EXPECT_TRUE(fs::exists(env.data / "lmv.db"));
    EXPECT_TRUE(fs::exists(env.outside / "secret.glb"));
    EXPECT_TRUE(fs::exists(env.data / "mysitepack.txt"));

    // Directory arguments: only plain absolute host paths.
    const std::string before = env.setting("project_dir");
    // The wrong forms are a relative path, an empty one, ".." and "." as components, drive letters
    // with either slash, and a network share. /tmp/../etc is absolute, but would really mean /etc.
    for (std::string dir : {"relative/dir", "", "/tmp/../etc", "/tmp/./x", "C:\\exhibits", "\\\\server\\share", "D:/x"}) {
        SCOPED_TRACE(dir);
        // The message repeats the argument unchanged, so for an empty one it ends right after the
        // colon and space.
        auto expected = "无效的目录路径: " + dir;
        EXPECT_EQ(env.err("set_project_directory", arg("dir", dir)), expected);
        // With deleteOld set, a migration that went ahead could cost the old directory too, so the
        // check of the path has to come before any work.
        EXPECT_EQ(env.err("migrate_project_directory", "{\"newDir\":" + q(dir) + ",\"deleteOld\":true}"), expected);
        EXPECT_EQ(env.err("get_migration_preview", arg("newDir", dir)), expected);
    }
    // Seven directories through three commands make 21 refused calls, and none of them may have
    // changed the setting.
    EXPECT_EQ(env.setting("project_dir"), before);
    // This looks in the test's own working directory, where "relative/dir" would have appeared had
    // it been used as it stands.
    EXPECT_FALSE(fs::exists("relative"));
}
