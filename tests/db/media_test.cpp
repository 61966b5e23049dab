/*
 * Tests how media references are read, written and located on disk. The first half turns JSON
 * values into media items with a kind and a viewer position and writes them back in one fixed
 * form. The second half turns stored paths into absolute ones, using the application data
 * directory and the project_dir row of a real settings table, and shortens absolute paths back to
 * the stored form. Most tests are tables of input and expected output, so a new rule usually means
 * a new row.
 */
#include <gtest/gtest.h>

#include "db/media_item.hpp"
#include "db/media_paths.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"

namespace lmv::db {
namespace {
using namespace testing_support;

// ---- media items ------------------------------------------------------------------------

TEST(MediaKind, ByExtensionOfLastComponent) {
    // Only the last extension of the last component decides, without regard to case. A trailing
    // slash is ignored, so a.mp4/ is a video, while dir.mp4/pic has no extension in its last part.
    // A name that is only a leading dot and letters, such as .mp4, has no extension either and
    // falls back to image.
    struct Case { const char* path; const char* kind; } cases[] = {
        {"a.mp4", "video"}, {"x.MP4", "video"}, {"dir/a.WebM", "video"}, {"c:\\v\\clip.mov", "video"},
        {"a.png", "image"}, {".mp4", "image"}, {"noext", "image"}, {"..", "image"}, {"a.mp4/", "video"},
        {"film.mp4.jpg", "image"}, {"dir.mp4/pic", "image"}, {"a.", "image"}, {"", "image"},
        {"bad.\xff\xfe", "image"},
    };
    for (auto& c : cases) EXPECT_EQ(media_kind_for_path(c.path), c.kind) << c.path;
}

TEST(ViewerLength, Forms) {
    // Numbers gain a px suffix, strings are trimmed and otherwise kept with their own unit, and
    // blank text, other JSON types and a null pointer become 0px. The caller can therefore pass
    // the result of a failed key lookup as nullptr.
    json n12 = 12, n125 = 12.5, s = "  5vh ", blank = "  ", t = true, arr = json::array(), nul = nullptr;
    EXPECT_EQ(viewer_length_text(&n12), "12px");
    EXPECT_EQ(viewer_length_text(&n125), "12.5px");
    EXPECT_EQ(viewer_length_text(&s), "5vh");
    EXPECT_EQ(viewer_length_text(&blank), "0px");
    EXPECT_EQ(viewer_length_text(&t), "0px");
    EXPECT_EQ(viewer_length_text(&arr), "0px");
    EXPECT_EQ(viewer_length_text(&nul), "0px");
    EXPECT_EQ(viewer_length_text(nullptr), "0px");
}

TEST(ParseMediaItem, AcceptsAndRejects) {
    // A null out marks input that must be rejected. A bare string counts as the path itself. A
    // type other than image or video, such as m3d, is replaced by the kind the extension gives,
    // while a known type wins over the extension after trimming and lowercasing: a.png with "
    // VIDEO " stays a video.
    struct Case { const char* in; const char* out; } cases[] = {
        {R"("x.MP4")", R"({"path":"x.MP4","type":"video","viewerPos":{"x":"0px","y":"0px"}})"},
        {R"({"file_name":" y.jpg ","viewerPos":{"x":10}})", R"({"path":"y.jpg","type":"image","viewerPos":{"x":"10px","y":"0px"}})"},
        {R"({"path":"a.webm","type":"m3d"})", R"({"path":"a.webm","type":"video","viewerPos":{"x":"0px","y":"0px"}})"},
        {R"({"path":"a.png","type":" VIDEO "})", R"({"path":"a.png","type":"video","viewerPos":{"x":"0px","y":"0px"}})"},
        {R"({"path":"a.png","viewerPos":{"x":" 3px ","y":"-2.5px"}})", R"({"path":"a.png","type":"image","viewerPos":{"x":"3px","y":"-2.5px"}})"},
        {R"({"path":"a.png","viewerPos":7})", R"({"path":"a.png","type":"image","viewerPos":{"x":"0px","y":"0px"}})"},
        {R"({"path":""})", nullptr},
        {R"({"path":"   "})", nullptr},
        {R"({"path":5,"file_name":"z.png"})", nullptr},  // file_name only counts when path is absent
        {R"({"path":null,"file_name":"z.png"})", nullptr},
        {R"({})", nullptr},
        {R"("  ")", nullptr},
        {"3", nullptr}, {"null", nullptr}, {"true", nullptr}, {"[\"a.png\"]", nullptr},
    };
    for (auto& c : cases) {
        auto m = parse_media_item(json::parse(c.in));
        if (!c.out) {
            EXPECT_FALSE(m.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(m.has_value()) << c.in;
        // The texts are compared whole, so the order of the keys is checked along with the values.
        EXPECT_EQ(util::dump(media_item_json(*m)), c.out) << c.in;
    }
}

TEST(MediaItemJson, KindAndPositions) {
    EXPECT_EQ(util::dump(media_item_json("a.webm", std::string("m3d"), std::nullopt, std::string("  "))),
              R"({"path":"a.webm","type":"video","viewerPos":{"x":"0px","y":"0px"}})");
    // The stated kind beats the .png extension here, and the position is trimmed like one read
    // from JSON.
    EXPECT_EQ(util::dump(media_item_json("a.png", std::string("VIDEO "), std::string(" 4px"), std::nullopt)),
              R"({"path":"a.png","type":"video","viewerPos":{"x":"4px","y":"0px"}})");
    // the path itself is written untrimmed
    EXPECT_EQ(util::dump(media_item_json(" b.mov ", std::nullopt, std::nullopt, std::nullopt)),
              R"({"path":" b.mov ","type":"image","viewerPos":{"x":"0px","y":"0px"}})");
}

// ---- media paths ------------------------------------------------------------------------

struct PathCase {
    // The path as stored. It is put into an optional only when run makes the call, so the table
    // cannot express an absent path; AbsentAndSettingChanges covers that.
    const char* input;
    std::optional<std::string> project_dir;  // nullopt: no setting row
    std::optional<std::string> expected;     // nullopt: absent
};

// Gives each test its own freshly initialised database, because resolution reads project_dir from
// the settings table through the connection.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_dir("resolve");
        auto c = init_db(dir_ / "lmv.db");
        ASSERT_TRUE(c.has_value()) << c.error();
        conn_ = std::move(*c);
    }
    // init_db seeds project_dir with sitepack, so the case without a setting has to delete the
    // row; leaving it alone would test the seeded value instead.
    void set_project(const std::optional<std::string>& v) {
        if (v) ASSERT_TRUE(set_setting(conn_, "project_dir", *v));
        else exec_or_die(conn_, "DELETE FROM settings WHERE key = 'project_dir'");
    }
    // The setting is written again before every case, so a row of the table does not depend on the
    // one before it.
    void run(const std::string& app_data, const std::vector<PathCase>& cases) {
        for (const auto& c : cases) {
            set_project(c.project_dir);
            auto got = resolve_media_path(conn_, app_data, std::optional<std::string>(c.input));
            EXPECT_EQ(got, c.expected) << "input [" << c.input << "]";
        }
    }
    fs::path dir_;
    Connection conn_;
};

TEST_F(ResolveTest, WindowsBases) {
    const std::string app = "C:\\Users\\u\\AppData\\Roaming\\com.wepo.lmv";
    const std::string proj = "D:\\Proj";
    // Three bases are at work. The short form /sitepack/ goes below the application data
    // directory, other relative paths go below the project directory, and a project directory that
    // is itself relative is first placed below the application data directory. Thus p.png with the
    // project sitepack ends in sitepack/p.png there. Absolute inputs keep their place, and
    // backslashes come out as slashes throughout.
    run(app, {
        {"/sitepack/exhibit_a1/model/m.glb", proj, "C:/Users/u/AppData/Roaming/com.wepo.lmv/sitepack/exhibit_a1/model/m.glb"},
        {"exhibit_a1\\model\\m.glb", proj, "D:/Proj/exhibit_a1/model/m.glb"},
        {"E:\\files\\p.png", proj, "E:/files/p.png"},
        {"\\\\nas\\share\\p.png", proj, "//nas/share/p.png"},
        // This host reads a leading "/" (other than the short form) as a host path; on a
        // Windows host the same text was taken below the project directory.
        {"/media/p.png", proj, "/media/p.png"},
        {"p.png", std::nullopt, "C:/Users/u/AppData/Roaming/com.wepo.lmv/sitepack/p.png"},
        {"p.png", std::string("sitepack"), "C:/Users/u/AppData/Roaming/com.wepo.lmv/sitepack/p.png"},
        {"", proj, std::nullopt},
        {"   ", proj, std::nullopt},
        {"\t\xE3\x80\x80", proj, std::nullopt},  // tab and ideographic space
        {"\\media\\p.png", proj, "D:/media/p.png"},  // rooted: only the drive stays
        {" p.png", proj, "D:/Proj/ p.png"},          // only the emptiness test trims
        {"https://h/x\\y.png", proj, "https://h/x/y.png"},
        {"sitepack", proj, "D:/Proj/sitepack"},
        {"D:/Proj/", proj, "D:/Proj/"},
        {"a.png", std::string("D:\\Proj\\"), "D:/Proj/a.png"},  // no doubled separator
    });
}

TEST_F(ResolveTest, PosixBases) {
    const std::string app = "/home/u/.local/share/com.wepo.lmv";
    const std::string proj = "/srv/proj";
    // An empty project_dir differs from a missing one: empty resolves to the application data
    // directory itself, missing falls back to sitepack below it. The short form needs its exact
    // lower case and closing slash, so /SiTePack/x.png and /sitepack pass through as host paths.
    run(app, {
        {"/sitepack/exhibit_a1/model/m.glb", proj, "/home/u/.local/share/com.wepo.lmv/sitepack/exhibit_a1/model/m.glb"},
        {"exhibit_a1\\model\\m.glb", proj, "/srv/proj/exhibit_a1/model/m.glb"},
        {"exhibit_a1/m.glb", std::string("media"), "/home/u/.local/share/com.wepo.lmv/media/exhibit_a1/m.glb"},
        {"p.png", std::nullopt, "/home/u/.local/share/com.wepo.lmv/sitepack/p.png"},
        {"p.png", std::string(""), "/home/u/.local/share/com.wepo.lmv/p.png"},
        // Any other leading "/" is a host path here, not relative to the project directory.
        {"/media/p.png", proj, "/media/p.png"},
        {"/sitepack", proj, "/sitepack"},
        {"/SiTePack/x.png", proj, "/SiTePack/x.png"},
        {"/E:/x.png", proj, "/E:/x.png"},
        {"//nas/share/p.png", proj, "//nas/share/p.png"},
        {"E:\\files\\p.png", proj, "E:/files/p.png"},
        {"\\\\nas\\share\\p.png", proj, "//nas/share/p.png"},
        {"\\media\\p.png", proj, "/media/p.png"},
        {"", proj, std::nullopt},
    });
}

TEST_F(ResolveTest, AbsentAndSettingChanges) {
    // No path in gives no path out, even though a project directory is set.
    EXPECT_EQ(resolve_media_path(conn_, "/d", std::nullopt), std::nullopt);
    set_project(std::string("/one"));
    EXPECT_EQ(resolve_media_path(conn_, "/d", std::string("a/b.png")), "/one/a/b.png");
    set_project(std::string("/two"));  // seen on the next resolution, nothing cached
    EXPECT_EQ(resolve_media_path(conn_, "/d", std::string("a/b.png")), "/two/a/b.png");
}

TEST(NormalizeMediaPath, Table) {
    // The search for a /sitepack/ folder ignores case, but the cut keeps the spelling it found, as
    // in /SitePack/x/p.png. Paths without such a folder are only trimmed and given forward
    // slashes. Absent and blank input both become the empty string, where resolve_media_path would
    // return nothing.
    struct Case { std::optional<std::string> in; const char* out; } cases[] = {
        {"C:\\Users\\u\\AppData\\Roaming\\com.wepo.lmv\\sitepack\\exhibit_a1\\p.png", "/sitepack/exhibit_a1/p.png"},
        {"D:/Proj/SitePack/x/p.png", "/SitePack/x/p.png"},
        {" model/m.glb ", "model/m.glb"},
        {"E:\\files\\p.png", "E:/files/p.png"},
        {std::nullopt, ""},
        {" \t\xC2\xA0", ""},
        {"/home/u/.local/share/com.wepo.lmv/sitepack/e/p.png", "/sitepack/e/p.png"},
        {"/sitepack/a/sitepack/b.png", "/sitepack/a/sitepack/b.png"},
        {"/x/sitepack/a/SITEPACK/b.png", "/sitepack/a/SITEPACK/b.png"},  // first occurrence
        {"/srv/media/p.png", "/srv/media/p.png"},
        {"/x/sitepack", "/x/sitepack"},  // no closing slash: not inside the folder
        {"https://h/a\\b", "https://h/a/b"},
    };
    for (auto& c : cases) EXPECT_EQ(normalize_media_path(c.in), c.out) << c.in.value_or("<absent>");
}

TEST(JoinMediaPath, Forms) {
    // The separator follows the base: a drive base joins with a backslash, a POSIX base with a
    // slash. This step does not rewrite the separators already present. A rooted second part keeps
    // only the drive of the base, so D:\Proj with \x gives D:\x, and a POSIX base has no drive to
    // keep.
    EXPECT_EQ(join_media_path("D:\\Proj", "a\\b"), "D:\\Proj\\a\\b");
    EXPECT_EQ(join_media_path("D:\\Proj", "E:\\x"), "E:\\x");
    EXPECT_EQ(join_media_path("D:\\Proj", "\\x"), "D:\\x");
    EXPECT_EQ(join_media_path("/srv/p", "a/b"), "/srv/p/a/b");
    EXPECT_EQ(join_media_path("/srv/p/", "a"), "/srv/p/a");
    EXPECT_EQ(join_media_path("/srv/p", "\\x"), "\\x");
}

}  // namespace
}  // namespace lmv::db
