// The exhibit list, saves, switches, removal with the media folder, the default exhibit and the
// folder check, against a real database.
#include <fstream>
#include <map>

#include "fixture.hpp"
#include "library/exhibits.hpp"

namespace lmv::library {
namespace {
using testing_support::LibraryTest;
namespace fs = std::filesystem;

using ExhibitList = LibraryTest;

// Sort order 0 comes first; ids 3 and 5 share sort order 1, so the id decides between them. The
// rows are inserted in a different order from the one expected.
TEST_F(ExhibitList, EmptyTableAndOrderBySortThenId) {
    auto empty = get_exhibits(paths_, db());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    sql("INSERT INTO exhibits (id, project_name, sort_order) VALUES (5, 'e', 1), (3, 'c', 1), (9, 'a', 0)");
    auto list = get_exhibits(paths_, db());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, 9);
    EXPECT_EQ((*list)[1].id, 3);
    EXPECT_EQ((*list)[2].id, 5);
}

// 3000000000 is past the largest signed 32-bit value, 2147483647. SQLite stores it, but the read
// refuses it. A list with only the good row would be possible; the call fails instead.
TEST_F(ExhibitList, ABadRowFailsTheWholeList) {
    sql("INSERT INTO exhibits (project_name, sort_order) VALUES ('ok', 0), ('bad', 3000000000)");
    EXPECT_FALSE(get_exhibits(paths_, db()));
}

// The stored text starts at /sitepack, without the application data directory, and the list puts
// that directory back in front. A preview made of blanks counts as none, while the unset
// description is listed as an empty string and not as absent.
TEST_F(ExhibitList, MediaPathsAreStoredShortAndListedAbsolute) {
    auto e = item("m");
    e.model_path = (sitepack() / "exhibit_a1" / "model" / "m.glb").string();
    e.preview_path = "  ";
    auto id = save_exhibit(paths_, db(), e);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(rows("SELECT model_path, preview_path, video_path, audio_path, description, config_json FROM exhibits"),
              std::vector<std::string>{"/sitepack/exhibit_a1/model/m.glb|||||"});

    auto list = get_exhibits(paths_, db());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    const auto& got = (*list)[0];
    EXPECT_EQ(got.model_path, (app_data_ / "sitepack/exhibit_a1/model/m.glb").string());
    EXPECT_EQ(got.preview_path, std::nullopt);
    EXPECT_EQ(got.video_path, std::nullopt);
    EXPECT_EQ(got.audio_path, std::nullopt);
    EXPECT_EQ(got.description, "");
}

using SaveExhibit = LibraryTest;

// An empty name is replaced with the default name; a name made of blanks is not. The folder name
// is exhibit_ (8 characters) plus 12 lower-case letters or digits, 20 in all.
TEST_F(SaveExhibit, NewExhibitGetsDefaultNameAndAFolder) {
    auto id = save_exhibit(paths_, db(), item(""));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(one("SELECT project_name FROM exhibits WHERE id = " + std::to_string(*id)), kDefaultProjectName);
    auto folder = one("SELECT folder_name FROM exhibits");
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->size(), 20u);
    EXPECT_EQ(folder->substr(0, 8), "exhibit_");
    EXPECT_EQ(folder->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 8), std::string::npos);

    // A second unnamed exhibit collides on the unique name and writes nothing.
    auto before = snapshot();
    auto again = save_exhibit(paths_, db(), item(""));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "UNIQUE constraint failed: exhibits.project_name");
    EXPECT_EQ(snapshot(), before);

    // Blank is a name of its own.
    EXPECT_TRUE(save_exhibit(paths_, db(), item("  ")));
    EXPECT_EQ(one("SELECT count(*) FROM exhibits WHERE project_name = '  '"), "1");
}

// An update writes project_name, is_enabled and sort_order from the item, but keeps config_json,
// folder_name, display_name and is_default whatever the item says. A blank preview_path also keeps
// the old preview, p.png; clear_exhibit_preview is what removes it.
TEST_F(SaveExhibit, UpdateKeepsWhatItDoesNotOwn) {
    auto e = item("x");
    e.preview_path = "p.png";
    e.config_json = R"({"a":1})";
    auto id = save_exhibit(paths_, db(), e);
    ASSERT_TRUE(id);
    // These are set past save_exhibit, so that the values the update must leave alone differ from
    // the ones it is given.
    sql("UPDATE exhibits SET display_name = 'shown', is_default = 1");
    auto folder = one("SELECT folder_name FROM exhibits");

    auto u = item("y");
    u.id = *id;
    u.preview_path = " ";
    u.config_json = "{}";
    u.folder_name = "other";
    u.display_name = "changed";
    u.is_default = 0;
    u.is_enabled = 0;
    u.sort_order = 4;
    auto r = save_exhibit(paths_, db(), u);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *id);
    EXPECT_EQ(rows("SELECT project_name, preview_path, config_json, display_name, is_default, is_enabled, sort_order, "
                   "description FROM exhibits"),
              std::vector<std::string>{R"(y|p.png|{"a":1}|shown|1|0|4|)"});
    EXPECT_EQ(one("SELECT folder_name FROM exhibits"), folder);

    auto list = get_exhibits(paths_, db());
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].display_name, "shown");
}

// Updating an id that has no row is not an error: the call returns the id it was given. A caller
// cannot tell from the result that nothing was written.
TEST_F(SaveExhibit, UnknownIdReturnsItAndChangesNothing) {
    ASSERT_TRUE(save_exhibit(paths_, db(), item("x")));
    auto before = snapshot();
    auto u = item("z");
    u.id = 77;
    auto r = save_exhibit(paths_, db(), u);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 77);
    EXPECT_EQ(snapshot(), before);
}

using ExhibitSwitches = LibraryTest;

TEST_F(ExhibitSwitches, EnableAndClearPreview) {
    auto e = item("x");
    e.preview_path = "p.png";
    auto id = save_exhibit(paths_, db(), e);
    ASSERT_TRUE(id);
    // An old fixed time makes a new updated_at visible at once; two real stamps from the same
    // second could be equal.
    sql("UPDATE exhibits SET updated_at = '2000-01-01 00:00:00'");

    ASSERT_TRUE(set_exhibit_enabled(db(), *id, false));
    EXPECT_EQ(one("SELECT is_enabled FROM exhibits"), "0");
    EXPECT_NE(one("SELECT updated_at FROM exhibits"), "2000-01-01 00:00:00");
    sql("UPDATE exhibits SET updated_at = '2000-01-01 00:00:00'");
    ASSERT_TRUE(set_exhibit_enabled(db(), *id, false));  // unchanged value still counts
    EXPECT_NE(one("SELECT updated_at FROM exhibits"), "2000-01-01 00:00:00");

    ASSERT_TRUE(clear_exhibit_preview(db(), *id));
    EXPECT_EQ(one("SELECT preview_path IS NULL FROM exhibits"), "1");
    auto list = get_exhibits(paths_, db());
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].preview_path, std::nullopt);

    auto before = snapshot();
    // Both calls run as the list is built, before the first check. The table holds a single
    // exhibit, so the id after it is sure to be unknown.
    for (auto st : {set_exhibit_enabled(db(), *id + 1, true), clear_exhibit_preview(db(), *id + 1)}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), kExhibitMissing);
    }
    EXPECT_EQ(snapshot(), before);
}

using DeleteExhibit = LibraryTest;

// Makes missing parent folders and writes one byte, replacing the content of a file that is there.
// The stream is a temporary, so the file is closed on return.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Exhibit 2 is the control: its row and its folder must outlive the removal of exhibit 1.
TEST_F(DeleteExhibit, RemovesRowSideRowsAndFolder) {
    sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'a', 'exhibit_a'), (2, 'b', 'exhibit_b');"
        "INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key) VALUES (1, 'pt_01'), (2, 'pt_01');"
        "INSERT INTO exhibit_images (exhibit_id, file_name) VALUES (1, 'a.png');"
        "INSERT INTO exhibit_plus_buttons (exhibit_id, label) VALUES (1, 'go');"
        "INSERT INTO exhibit_plus_anim (exhibit_id) VALUES (1);");
    touch(sitepack() / "exhibit_a" / "model" / "m.glb");
    touch(sitepack() / "exhibit_b" / "m.glb");

    ASSERT_TRUE(delete_exhibit(paths_, db(), 1));
    EXPECT_EQ(rows("SELECT id FROM exhibits"), std::vector<std::string>{"2"});
    for (const char* t : {"exhibit_plus_tpoints", "exhibit_images", "exhibit_plus_buttons", "exhibit_plus_anim"})
        EXPECT_EQ(one(std::string("SELECT count(*) FROM ") + t + " WHERE exhibit_id = 1"), "0") << t;
    EXPECT_FALSE(fs::exists(sitepack() / "exhibit_a"));
    EXPECT_TRUE(fs::exists(sitepack() / "exhibit_b" / "m.glb"));
}

// A row with a NULL folder_name is tied to the folder called like its project, here old_one. A
// folder that is already gone does not turn the removal into a failure.
TEST_F(DeleteExhibit, NullFolderNameUsesTheProjectNameAndAMissingFolderIsFine) {
    sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'old_one', NULL), (2, 'gone', 'exhibit_gone')");
    touch(sitepack() / "old_one" / "m.glb");
    ASSERT_TRUE(delete_exhibit(paths_, db(), 1));
    EXPECT_FALSE(fs::exists(sitepack() / "old_one"));
    ASSERT_TRUE(delete_exhibit(paths_, db(), 2));
    EXPECT_EQ(one("SELECT count(*) FROM exhibits"), "0");
}

TEST_F(DeleteExhibit, UnsafeFolderNamesDeleteOnlyTheRow) {
    touch(sitepack() / "keep" / "f.txt");
    touch(app_data_ / "outside.txt");
    touch(home_ / "sibling" / "f.txt");
    // Joined to the sitepack folder, the empty name, a single dot and keep/.. all lead back to
    // sitepack itself, two dots lead to the directory above it, and /tmp, being absolute, replaces
    // the whole path. For each name the row still goes and the call succeeds.
    const char* names[] = {"", ".", "..", "../sibling", "keep/..", "keep\\x", "C:keep", "/tmp"};
    int id = 1;
    for (const char* n : names) {
        sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (" + std::to_string(id) + ", 'p" +
            std::to_string(id) + "', '" + n + "')");
        auto st = delete_exhibit(paths_, db(), id);
        ASSERT_TRUE(st) << n << ": " << st.error();
        EXPECT_EQ(one("SELECT count(*) FROM exhibits"), "0") << n;
        ++id;
    }
    EXPECT_TRUE(fs::exists(sitepack() / "keep" / "f.txt"));
    EXPECT_TRUE(fs::exists(app_data_ / "outside.txt"));
    EXPECT_TRUE(fs::exists(app_data_ / "lmv.db"));
    EXPECT_TRUE(fs::exists(home_ / "sibling" / "f.txt"));
}

// The first exhibit's folder is itself a link; the second has a link inside a real folder. Removal
// must take away the links without following them, or precious.glb would be lost in either case.
TEST_F(DeleteExhibit, LinkedFolderLosesTheLinkNotTheTarget) {
    touch(home_ / "elsewhere" / "precious.glb");
    fs::create_directory_symlink(home_ / "elsewhere", sitepack() / "exhibit_l");
    fs::create_directories(sitepack() / "exhibit_m");
    fs::create_directory_symlink(home_ / "elsewhere", sitepack() / "exhibit_m" / "inner");
    sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'l', 'exhibit_l'), (2, 'm', 'exhibit_m')");
    ASSERT_TRUE(delete_exhibit(paths_, db(), 1));
    ASSERT_TRUE(delete_exhibit(paths_, db(), 2));
    // symlink_status looks at the link itself; a plain exists() on the path would follow it to the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sitepack() / "exhibit_l")));
    EXPECT_FALSE(fs::exists(sitepack() / "exhibit_m"));
    EXPECT_TRUE(fs::exists(home_ / "elsewhere" / "precious.glb"));
}

// The row is deleted before the folder and is not restored when the folder cannot go. The caller
// gets an error though the exhibit has left the list, and a second attempt would answer that the
// query returned no rows.
TEST_F(DeleteExhibit, AFolderThatCannotGoFailsAfterTheRowIsGone) {
    touch(sitepack() / "exhibit_f");  // a file, not a folder
    sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'f', 'exhibit_f')");
    auto st = delete_exhibit(paths_, db(), 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "删除文件夹失败: Not a directory");
    EXPECT_EQ(one("SELECT count(*) FROM exhibits"), "0");
    EXPECT_TRUE(fs::is_regular_file(sitepack() / "exhibit_f"));
}

TEST_F(DeleteExhibit, UnknownIdDeletesNothing) {
    sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'a', 'exhibit_a')");
    touch(sitepack() / "exhibit_a" / "m.glb");
    auto before = snapshot();
    auto st = delete_exhibit(paths_, db(), 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Query returned no rows");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(fs::exists(sitepack() / "exhibit_a" / "m.glb"));
}

// Two folders share a name, one under the configured project_dir and one under sitepack. Removal
// looks only under sitepack, whereas check_exhibit_files does use project_dir for relative media
// paths.
TEST_F(DeleteExhibit, FolderLocationIgnoresTheProjectDirectory) {
    auto project = home_ / "proj";
    touch(project / "exhibit_a" / "m.glb");
    touch(sitepack() / "exhibit_a" / "m.glb");
    sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('project_dir', '" + project.string() + "');"
        "INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, 'a', 'exhibit_a')");
    ASSERT_TRUE(delete_exhibit(paths_, db(), 1));
    EXPECT_FALSE(fs::exists(sitepack() / "exhibit_a"));
    EXPECT_TRUE(fs::exists(project / "exhibit_a" / "m.glb"));
}

using DefaultExhibit = LibraryTest;

// Setting a default also clears the flag of the one before. For the unknown id 42 only the
// clearing takes effect: the call succeeds and no default is left.
TEST_F(DefaultExhibit, AtMostOneFlaggedRow) {
    auto none = get_default_exhibit(db());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    sql("INSERT INTO exhibits (id, project_name) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    EXPECT_EQ(*get_default_exhibit(db()), std::nullopt);
    ASSERT_TRUE(set_default_exhibit(db(), 1));
    ASSERT_TRUE(set_default_exhibit(db(), 3));
    EXPECT_EQ(rows("SELECT id FROM exhibits WHERE is_default = 1"), std::vector<std::string>{"3"});
    EXPECT_EQ(*get_default_exhibit(db()), 3);

    ASSERT_TRUE(set_default_exhibit(db(), 42));
    EXPECT_EQ(one("SELECT count(*) FROM exhibits WHERE is_default = 1"), "0");
    EXPECT_EQ(*get_default_exhibit(db()), std::nullopt);
}

// The trigger refuses only the flag going to exhibit 2, so clearing exhibit 1 would be let
// through. Exhibit 1 must still be the default afterwards, so any clearing done before the refusal
// has to be undone.
TEST_F(DefaultExhibit, AFailedUpdateRollsBackAndLeavesNoTransactionOpen) {
    sql("INSERT INTO exhibits (id, project_name, is_default) VALUES (1, 'a', 1), (2, 'b', 0);"
        "CREATE TRIGGER no_second BEFORE UPDATE OF is_default ON exhibits WHEN NEW.is_default = 1 AND NEW.id = 2 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto st = set_default_exhibit(db(), 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "refused");
    EXPECT_EQ(rows("SELECT id, is_default FROM exhibits ORDER BY id"), (std::vector<std::string>{"1|1", "2|0"}));
    ASSERT_TRUE(set_default_exhibit(db(), 1));  // a transaction left open would fail BEGIN here
}

using CheckFiles = LibraryTest;

// Presence does not ask for a directory: the plain file as_file counts too. A NULL folder_name
// falls back to the project name, old_name, while an empty one is reported as present although
// there is no folder called e.
TEST_F(CheckFiles, ReportsEveryRowInJsonTriples) {
    auto empty = check_exhibit_files(paths_, db());
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_json(*empty).dump(), "[]");

    touch(sitepack() / "exhibit_a" / "m.glb");
    touch(sitepack() / "as_file");
    touch(sitepack() / "old_name" / "m.glb");
    sql("INSERT INTO exhibits (id, project_name, folder_name) VALUES (1, '未命名展品', 'exhibit_a'), (2, 'x', 'missing'), "
        "(3, 'f', 'as_file'), (4, 'old_name', NULL), (5, 'e', '')");
    auto r = check_exhibit_files(paths_, db());
    ASSERT_TRUE(r) << r.error();
    auto j = to_json(*r);
    // The order of the result is not relied on. JSON arrays compare element by element, so sorting
    // puts the triples in id order.
    std::sort(j.begin(), j.end());
    EXPECT_EQ(j.dump(), R"([[1,"未命名展品",true],[2,"x",false],[3,"f",true],[4,"old_name",true],[5,"e",true]])");
}

TEST_F(CheckFiles, MediaFilesKeepAnExhibitWithoutAFolder) {
    // Exhibits made on the exhibit screen: a folder name that never exists on disk, their files
    // in the asset library or wherever the stored path leads.
    auto project = home_ / "project";
    touch(sitepack() / ".assets" / "m.glb");
    touch(sitepack() / ".assets" / "p.png");
    touch(sitepack() / ".assets" / "a.mp3");
    touch(project / "rel" / "v.mp4");
    touch(home_ / "elsewhere" / "v.webm");
    sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('project_dir', '" + project.string() + "')");
    // The folder names used below are never created, so the media path alone decides. An absolute
    // path is taken as it stands. An empty path, a web address and a path with a drive letter are
    // reported as absent, just like a file that is missing.
    struct Case {
        const char* column;
        std::string path;
        bool present;
    } cases[] = {
        {"model_path", "/sitepack/.assets/m.glb", true},   // short form: the application data's sitepack
        {"preview_path", "/sitepack/.assets/p.png", true},
        {"audio_path", "/sitepack/.assets/a.mp3", true},
        {"video_path", "rel/v.mp4", true},                   // relative: the project directory
        {"video_path", (home_ / "elsewhere" / "v.webm").string(), true},
        {"model_path", "/sitepack/.assets/gone.glb", false},
        {"model_path", "", false},
        {"video_path", "http://example.invalid/v.mp4", false},
        {"model_path", "C:\\media\\m.glb", false},
        {"model_path", "gone/m.glb", false},
    };
    int id = 0;
    for (const auto& c : cases) {
        auto n = std::to_string(++id);
        sql("INSERT INTO exhibits (id, project_name, folder_name, " + std::string(c.column) + ") VALUES (" + n + ", 'e" +
            n + "', 'exhibit_never" + n + "', '" + c.path + "')");
    }
    // Two missing files and one present one: present.
    sql("INSERT INTO exhibits (id, project_name, folder_name, model_path, video_path, preview_path) VALUES (99, 'mixed', "
        "'exhibit_never', '/sitepack/.assets/x.glb', '/sitepack/.assets/y.mp4', '/sitepack/.assets/p.png')");
    auto r = check_exhibit_files(paths_, db());
    ASSERT_TRUE(r) << r.error();
    std::map<int64_t, bool> got;
    for (const auto& c : *r) got[c.id] = c.exists;
    // Row ids were handed out from 1 in table order, so case i has id i + 1, and id now equals the
    // number of cases.
    for (int i = 0; i < id; ++i) EXPECT_EQ(got[i + 1], cases[i].present) << cases[i].column << " " << cases[i].path;
    EXPECT_TRUE(got[99]);
}

}  // namespace
}  // namespace lmv::library
