// Pure rules of the media layer: names, kinds, limits, sizes and path rewrites.
#include <gtest/gtest.h>

#include <climits>

#include "db/records.hpp"
#include "media/assets.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/hdri.hpp"
#include "media/project_dir.hpp"
#include "media/thumbnail.hpp"
#include "media/upload_store.hpp"

using namespace lmv::media;

// The extension is what follows the last dot of the last path component, in lower case. Both slash
// kinds separate components. "archive.tar.gz" gives "gz", and "dir.glb/file" gives "bin", since
// the dot belongs to the folder. A name that only starts with a dot (".glb") has no extension and
// also falls back to "bin", while "name." has an empty one. "ÄVI" becoming "ävi" shows that
// lowering is not limited to ASCII.
TEST(UploadNames, ExtensionAndKind) {
    struct Case {
        const char* name;
        const char* ext;
        const char* type;  // nullptr: refused
    } cases[] = {
        {"Photo.JPG", "jpg", "image"},     {"scene.GLTF", "gltf", "model"}, {"clip.MOV", "mov", "video"},
        {"voice.wav", "wav", "audio"},     {"track.ogg", "ogg", nullptr},   {"archive.tar.gz", "gz", nullptr},
        {"README", "bin", nullptr},        {".glb", "bin", nullptr},        {"name.", "", nullptr},
        {"dir.glb/file", "bin", nullptr},  {"a\\b\\c.WEBP", "webp", "image"}, {"x/..", "bin", nullptr},
        {"FOTO.ÄVI", "ävi", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload_extension(c.name), c.ext);
        // The lookup takes the expected extension, not the computed one, so a wrong split and a
        // wrong kind fail separately. "ogg" is split correctly and still has no kind.
        auto* k = kind_for_extension(c.ext);
        if (c.type) {
            // Must be an ASSERT: the next line dereferences the pointer.
            ASSERT_NE(k, nullptr);
            EXPECT_STREQ(k->file_type, c.type);
        } else {
            EXPECT_EQ(k, nullptr);
        }
    }
    EXPECT_STREQ(kind_for_extension("jpg")->prefix, "preview");
}

// Each forbidden character or space becomes one underscore, with no merging: in "Exhibit: 2" the
// colon and the space give two. "../escape" is accepted because replacing its slash leaves
// ".._escape", a single folder name, whereas "." and ".." contain nothing to replace and are
// refused. Blanks are not trimmed, so three spaces pass as "___" and only a truly empty name gets
// the "empty" message.
TEST(UploadNames, ProjectFolderNames) {
    struct Case {
        // A std::string, since the case with an embedded NUL needs its explicit length of 3; a C
        // string would end after "a".
        std::string in;
        std::string out;  // empty: refused with `error`
        const char* error;
    } cases[] = {
        {"My Exhibit: 2?", "My_Exhibit__2_", nullptr},
        {"a/b\\c|d*e\"f<g>h", "a_b_c_d_e_f_g_h", nullptr},
        {"..", "", "项目名称无效"},
        {".", "", "项目名称无效"},
        {std::string("a\0b", 3), "", "项目名称无效"},
        {"lion\xff", "", "项目名称无效"},
        {"", "", "项目名称不能为空"},
        {"../escape", ".._escape", nullptr},
        {"   ", "___", nullptr},
        {".assets", ".assets", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = sanitize_project_name(c.in);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.out);
        }
    }
}

TEST(UploadNames, SizeLimits) {
    auto* image = kind_for_extension("png");
    // The limit is inclusive: 20 * 1024 * 1024 = 20971520 bytes still pass.
    EXPECT_TRUE(check_upload_size(*image, 20'971'520));
    auto over = check_upload_size(*image, 20'971'521);
    ASSERT_FALSE(over);
    // Sizes in the message are whole MB rounded down, so one byte too many reads "20MB > 20MB".
    // Likewise 400000000 / 1048576 = 381.4 is shown as 381MB below.
    EXPECT_EQ(over.error(), "文件大小超过限制: 20MB > 20MB");
    auto model = check_upload_size(*kind_for_extension("glb"), 400'000'000);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "文件大小超过限制: 381MB > 300MB");
}

// The longer side is brought down to 800 and the other is scaled and truncated, not rounded: 801x3
// gives 3 * 800 / 801 = 2.99, so 2. Smaller images keep their size (640x480). A very thin image
// can reach zero: 3x5000 gives 3 * 800 / 5000 = 0.48, so a width of 0, which callers of
// thumbnail_size must expect.
TEST(Thumbnails, Sizes) {
    struct Case {
        uint32_t w, h, tw, th;
    } cases[] = {
        {1600, 1200, 800, 600}, {640, 480, 640, 480}, {1000, 10, 800, 8}, {800, 800, 800, 800},
        {6000, 4000, 800, 533}, {801, 3, 800, 2},     {3, 5000, 0, 800},  {4000, 6000, 533, 800},
    };
    for (const auto& c : cases) {
        auto [w, h] = thumbnail_size(c.w, c.h);
        EXPECT_EQ(w, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.th) << c.w << "x" << c.h;
    }
}

// Only the last extension goes ("scene.final.gltf" keeps "scene.final"), and folders are dropped
// in either slash style, even with a trailing slash. Where no stem can be taken, as for ".glb" or
// "x/..", the input comes back whole.
TEST(AssetNames, NameFromOriginal) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Robot Arm.glb", "Robot Arm"}, {"scene.final.gltf", "scene.final"}, {"README.glb", "README"},
        {".glb", ".glb"},               {"dir\\sub/a.png", "a"},             {"", ""},
        {"x/..", "x/.."},               {"noext", "noext"},                  {"trail/b.mp3/", "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_name_from(c.in), c.out) << c.in;
}

TEST(AssetNames, TagsText) {
    // Absent tags become an empty JSON array, not an empty text or null.
    EXPECT_EQ(tags_text(std::nullopt), "[]");
    EXPECT_EQ(tags_text(std::vector<std::string>{"机械", "a\"b"}), "[\"机械\",\"a\\\"b\"]");
}

// The asset list is written straight to text; it says what the record's document form says,
// byte for byte, for texts that need escapes, that are not UTF-8, and for a missing preview.
TEST(AssetList, WriterMatchesTheDocumentForm) {
    // The int64 extremes check the longest numbers with and without a sign. In
    // "abcdefgh\"ijklmnop\\qrstuvwx\x02" each character to escape follows exactly eight plain
    // ones, so an escape right after a run of plain text is covered. The last item is all
    // defaults.
    std::vector<AssetItem> items{
        {INT64_MIN, "model", "机器人 \"臂\" \\ 🤖", "a\x01\x1f\x7f\n\t.glb", "/sitepack/.assets/model_1.glb", std::nullopt,
         INT64_MAX, "[\"机械\",\"a\\\"b\"]", "2025-03-01 08:05:09"},
        {7, "image", "abcdefgh\"ijklmnop\\qrstuvwx\x02", "bad \xff\xe5 utf-8", "/sitepack/.assets/preview_2.png",
         std::string("/sitepack/.assets/thumb_3.jpg"), 0, "[]", ""},
        {},
    };
    lmv::ordered_json doc = lmv::ordered_json::array();
    for (const auto& a : items) doc.push_back(to_json(a));
    EXPECT_EQ(lmv::db::list_json(items), lmv::util::dump(doc));
    // An empty list has no first element to open the array with, so it is checked by itself.
    EXPECT_EQ(lmv::db::list_json(std::vector<AssetItem>{}), "[]");
}

TEST(ProjectDir, RewriteAtComponentBoundary) {
    struct Case {
        const char* path;
        const char* out;
    } cases[] = {
        {"/data/old/lion/a.glb", "/media/new/lion/a.glb"},
        {"/data/old", "/media/new"},
        // A sibling whose name merely begins with the old directory's name is another folder.
        {"/data/old-archive/a.glb", "/data/old-archive/a.glb"},
        {"/data/older/a.glb", "/data/older/a.glb"},
        // Only the leading prefix names the old directory.
        {"/data/old/x/data/old/y.glb", "/media/new/x/data/old/y.glb"},
        // Forms that do not name the old directory keep resolving where the files are.
        {"/sitepack/lion/a.glb", "/sitepack/lion/a.glb"},
        {"/old/lion/a.glb", "/old/lion/a.glb"},
        {"lion/a.glb", "lion/a.glb"},
        {"C:\\data\\old\\a.glb", "C:\\data\\old\\a.glb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite_media_path(c.path, "/data/old", "/media/new"), c.out) << c.path;
        // Trailing slashes on both arguments must change nothing: "/data/old" itself, without one,
        // still matches "/data/old/" and becomes "/media/new", and no slash is doubled or lost in
        // the longer paths.
        EXPECT_EQ(rewrite_media_path(c.path, "/data/old/", "/media/new/"), c.out) << c.path << " (trailing /)";
    }
}

// The check goes by the text's form. Any "." or ".." component is refused, even in "/srv/./media",
// which would resolve to a plain folder, while a trailing slash is allowed. The NUL case passes
// its length of 8 so that the bytes after the NUL are part of the name.
TEST(ProjectDir, PlainAbsoluteDirectories) {
    struct Case {
        std::string dir;
        bool ok;
    } cases[] = {
        {"/srv/media", true},     {"/srv/media/", true},  {"relative/dir", false}, {"", false},
        {"/srv/../etc", false},   {"/srv/./media", false}, {"C:\\exhibits", false}, {"\\\\server\\share", false},
        {"D:/exhibits", false},   {std::string("/srv/a\0b", 8), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_absolute_path(c.dir), c.ok) << c.dir;
}

TEST(Hdri, FortyFiveNames) {
    auto list = get_hdri_list();
    ASSERT_EQ(list.size(), 45u);
    // Numbers in the names start at 1, so index i holds number i + 1.
    EXPECT_EQ(list[0], "HDRIs/GSG_PRO_STUDIOS_METAL_001.jpg");
    EXPECT_EQ(list[9], "HDRIs/GSG_PRO_STUDIOS_METAL_010.jpg");
    EXPECT_EQ(list[44], "HDRIs/GSG_PRO_STUDIOS_METAL_045.jpg");
    // Both bounds are inclusive: 5 to 4 is an empty range, and 1000 to 1000 below is one name.
    // Three digits are a minimum width, so 1000 is not cut.
    EXPECT_TRUE(hdri_file_names(5, 4).empty());
    EXPECT_EQ(hdri_file_names(1000, 1000)[0], "HDRIs/GSG_PRO_STUDIOS_METAL_1000.jpg");
}

// Surrounding blanks are trimmed, backslashes count as slashes and the slash before "sitepack" is
// optional; all three forms end below the data directory.
TEST(Ffmpeg, AssetPathForms) {
    std::filesystem::path data = "/home/u/.local/share/com.wepo.lmv";
    EXPECT_EQ(resolve_asset_file_path(" /sitepack/.assets/v.mp4 ", data), data / "sitepack/.assets/v.mp4");
    EXPECT_EQ(resolve_asset_file_path("\\sitepack\\.assets\\v.mp4", data), data / "sitepack/.assets/v.mp4");
    EXPECT_EQ(resolve_asset_file_path("sitepack/.assets/v.mp4", data), data / "sitepack/.assets/v.mp4");
    // An absolute path outside "/sitepack" is taken as it stands and not placed below the data
    // directory.
    EXPECT_EQ(resolve_asset_file_path("/srv/v.mp4", data), "/srv/v.mp4");
}

TEST(Ffmpeg, ErrorTextKeepsTheEnd) {
    std::string wide;
    // 350 one-byte and 350 three-byte characters make 1400 bytes. The last 600 characters are 300
    // of each, which is 300 + 900 = 1200 bytes, the tail expected below. A limit counted in bytes
    // would give a different text and could split a character.
    for (int i = 0; i < 700; ++i) wide += i % 2 ? "错" : "e";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  bad input  \n", "bad input"},
        {"ffmpeg version 5.1\n  built with gcc\n", "ffmpeg version 5.1\nbuilt with gcc"},  // only a banner: kept
        {"first\r\n\r\nsecond\rthird\n", "first\nsecond\nthird"},
        {"ok\n" + wide, "..." + wide.substr(wide.size() - 1200)},  // one line too long: its last 600 characters
        {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
    };
    // Lines are trimmed, blank ones dropped and every line ending becomes "\n". An invalid byte
    // becomes U+FFFD.
    for (const auto& c : cases) EXPECT_EQ(encoder_error_text(c.in), c.out) << c.in;
}
