// Assembling and saving the display configuration document against a real database.
#include "fixture.hpp"
#include "library/exhibit_config.hpp"
#include "library/exhibits.hpp"
#include "util/json.hpp"

namespace lmv::library {
namespace {
using testing_support::LibraryTest;

// Each test starts with exhibit 1, named p1 with description d1; its other columns hold what the
// schema gives them. The helpers take documents as JSON text and default to that exhibit.
class ExhibitConfig : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        sql("INSERT INTO exhibits (id, project_name, description) VALUES (1, 'p1', 'd1')");
    }
    Status save(const std::string& doc, int64_t id = 1) { return save_exhibit_config(db(), id, json::parse(doc)); }
    // A failed read is recorded and turned into a null document, so the caller carries on. Tests
    // that expect a failure call get_exhibit_config themselves.
    json get(int64_t id = 1) {
        auto r = get_exhibit_config(db(), id);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }
    std::string stored() { return one("SELECT config_json FROM exhibits WHERE id = 1").value_or("NULL"); }
};

// A document as the editor sends it back: everything it was given plus its own members.
const char* kFullDocument = R"({
  "id": 1, "project_name": "p1", "description": "d1",
  "name": "Shown", "title_name": false, "plus": true, "hdrmap": "studio.hdr", "item_type": "m3d",
  "sao": {"stu": false, "radius": 3}, "bloom": {"stu": true}, "anim": {"mode": "loop"},
  "intro": {"text": "你好", "audio": "", "mode": "once"},
  "plus_anim": {"fps": 24, "spite": [1, 50, 51, 100], "idel": [101, 200]},
  "plus_tpoints": {
    "pt_02": {"name": "b", "info": "", "screenPos": {"x": 0.25, "y": 0.75}, "damping": 0.3, "focusScale": 2.0,
              "video": "", "videoPos": {"x": "1px", "y": "2px"}, "audio": "", "audioMode": "once", "text": "",
              "labelFontSize": 18},
    "pt_01": {"name": "a", "info": "i", "screenPos": {"x": 0.5, "y": 0.5}, "damping": 0.1, "focusScale": 1.5,
              "video": "v.mp4", "videoPos": {"x": "", "y": ""}, "audio": "a.mp3", "audioMode": "loop", "text": "t"}
  },
  "buttons": {"播放": {"video": "v.mp4", "mode": "once"}, "a": {"video": "", "mode": "loop"}},
  "im": [{"path": "a.png", "type": "image", "viewerPos": {"x": "10px", "y": "0px"}},
         {"path": "b.mp4", "type": "video", "viewerPos": {"x": "0px", "y": "5px"}}],
  "custom": {"k": [1, 2.5, null]}
})";

// The full comparison at the end works because the document's id, project_name and description are
// those of exhibit 1. The save does not store these three, and the read takes them from the row;
// with another description the two documents would differ.
TEST_F(ExhibitConfig, SaveReadSaveKeepsTheStoredTextByteForByte) {
    ASSERT_TRUE(save(kFullDocument));
    std::string first = stored();
    json doc = get();
    EXPECT_EQ(doc["plus_tpoints"]["pt_02"]["labelFontSize"], 18);
    EXPECT_FALSE(doc["plus_tpoints"]["pt_01"].contains("labelFontSize"));
    ASSERT_TRUE(save_exhibit_config(db(), 1, doc));
    EXPECT_EQ(stored(), first);
    // And the document read back is the one that was sent.
    EXPECT_EQ(get(), json::parse(kFullDocument));
}

// Absent members mean two things. The display columns are overwritten with defaults, while points,
// buttons, images and animation keep their rows. A caller who sends a partial document therefore
// resets the display settings it leaves out.
TEST_F(ExhibitConfig, EmptyDocumentWritesTheDefaultsAndLeavesSideRows) {
    sql("INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key) VALUES (1, 'keep');"
        "INSERT INTO exhibit_plus_buttons (exhibit_id, label) VALUES (1, 'keep');"
        "INSERT INTO exhibit_images (exhibit_id, file_name) VALUES (1, 'keep.png');"
        "INSERT INTO exhibit_plus_anim (exhibit_id, fps) VALUES (1, 12);");
    ASSERT_TRUE(save("{}"));
    // An absent plus is saved as 0, although a NULL plus_mode is read as true. typeof makes sure
    // the two flags are stored as integers.
    EXPECT_EQ(rows("SELECT display_name, title_name, plus_mode, hdr_map, sao_enabled, bloom_enabled, anim_mode, intro_text, "
                   "intro_audio, intro_mode, config_json, typeof(title_name), typeof(sao_enabled) FROM exhibits"),
              std::vector<std::string>{"|0|0|GSG_PRO_STUDIOS_METAL_039.jpg|1|1|loop|||once|{}|integer|integer"});
    // Three counts of 1 followed by the untouched fps of 12 give 11112.
    EXPECT_EQ(one("SELECT (SELECT count(*) FROM exhibit_plus_tpoints) || (SELECT count(*) FROM exhibit_plus_buttons) || "
                  "(SELECT count(*) FROM exhibit_images) || (SELECT fps FROM exhibit_plus_anim)"),
              "11112");
}

// A member counts only with the right JSON type: the string yes does not switch plus on and the
// number 0 does not switch sao off, so plus gets its default 0 and sao its default 1. The second
// case moves every column off its default, so the third has to write the defaults back and cannot
// pass on values left from the first.
TEST_F(ExhibitConfig, MembersOfTheWrongTypeTakeTheirDefaults) {
    struct Case {
        const char* doc;
        const char* columns;  // display_name|title_name|plus_mode|hdr_map|sao|bloom|anim_mode|intro_text|intro_audio|intro_mode
    } cases[] = {
        {R"({"plus": "yes", "sao": {"stu": 0}})", "|0|0|GSG_PRO_STUDIOS_METAL_039.jpg|1|1|loop|||once"},
        {R"({"name": "n", "title_name": true, "plus": true, "hdrmap": "h", "sao": {"stu": false},
             "bloom": {"stu": false}, "anim": {"mode": "once"}, "intro": {"text": "t", "audio": "a", "mode": "loop"}})",
         "n|1|1|h|0|0|once|t|a|loop"},
        {R"({"name": 5, "title_name": 1, "hdrmap": null, "sao": false, "bloom": [], "anim": "x", "intro": {"text": 1}})",
         "|0|0|GSG_PRO_STUDIOS_METAL_039.jpg|1|1|loop|||once"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(save(c.doc)) << c.doc;
        // In SQL a NULL operand makes the whole || chain NULL, so a match also proves that the
        // blank columns hold empty strings.
        EXPECT_EQ(one("SELECT display_name || '|' || title_name || '|' || plus_mode || '|' || hdr_map || '|' || sao_enabled "
                      "|| '|' || bloom_enabled || '|' || anim_mode || '|' || intro_text || '|' || intro_audio || '|' || "
                      "intro_mode FROM exhibits"),
                  c.columns)
            << c.doc;
    }
}

// id, project_name, description and config_json are cut from the text before it is stored, and the
// sent values do not reach the row's own columns either. A document that is an array is stored
// too, with the keys of its nested object sorted.
TEST_F(ExhibitConfig, StoredTextDropsTheRowsOwnMembers) {
    ASSERT_TRUE(save(R"({"id": 9, "project_name": "p", "description": "d", "config_json": "x", "extra": 1})"));
    EXPECT_EQ(stored(), R"({"extra":1})");
    EXPECT_EQ(one("SELECT project_name || '|' || description FROM exhibits"), "p1|d1");
    ASSERT_TRUE(save(R"([3, {"b": 1, "a": 2}])"));
    EXPECT_EQ(stored(), R"([3,{"a":2,"b":1}])");
}

// A row is written only if spite has at least four entries and idel at least two; further entries,
// like the 99, are ignored. In a full range an entry that is not an integer takes the default of
// its place: 5, "x", 7.5, null becomes 5, 50, 51, 100. For fps, 4294967297 is 2^32 + 1 and keeps
// its low 32 bits, 1, while 2^64 - 1 does not fit a signed 64-bit integer and falls back to 30, as
// does 2.5.
TEST_F(ExhibitConfig, AnimationRowNeedsFullRanges) {
    struct Case {
        const char* anim;
        const char* row;  // fps|spite_start|spite_end|assemble_start|assemble_end|idle_start|idle_end, "" = none
    } cases[] = {
        {R"({"spite": [1, 2, 3], "idel": [4, 5]})", ""},
        {R"({"spite": [1, 2, 3, 4], "idel": [5]})", ""},
        {R"({"spite": [5, "x", 7.5, null], "idel": [7, 8]})", "30|5|50|51|100|7|8"},
        {R"({"fps": 4294967297, "spite": [1, 2, 3, 4, 99], "idel": [5, 6]})", "1|1|2|3|4|5|6"},
        {R"({"fps": 18446744073709551615, "spite": [-1, 2, 3, 4], "idel": [5, 6]})", "30|-1|2|3|4|5|6"},
        {R"({"fps": 2.5, "spite": [1, 2, 3, 4], "idel": [5, 6]})", "30|1|2|3|4|5|6"},
    };
    for (const auto& c : cases) {
        // Without clearing the table, a case that writes nothing would show the row of the case
        // before.
        sql("DELETE FROM exhibit_plus_anim");
        ASSERT_TRUE(save(std::string(R"({"plus_anim": )") + c.anim + "}")) << c.anim;
        auto r = rows("SELECT fps, spite_start, spite_end, assemble_start, assemble_end, idle_start, idle_end FROM "
                      "exhibit_plus_anim");
        EXPECT_EQ(r.empty() ? std::string() : r[0], c.row) << c.anim;
    }
    // A short range keeps the row that is there.
    ASSERT_TRUE(save(R"({"plus_anim": {"spite": [9], "idel": [9, 9]}})"));
    EXPECT_EQ(rows("SELECT fps FROM exhibit_plus_anim"), std::vector<std::string>{"30"});
}

// sort_order follows the sorted keys, so pt_01 gets 0 although pt_02 is written first. A point
// whose value is no object, such as pt_03, still gets a row of defaults. A number in videoPos is
// replaced with an empty string, unlike an image's viewerPos, where a number becomes a px string.
TEST_F(ExhibitConfig, PointsAreReplacedInKeyOrderWithDefaults) {
    ASSERT_TRUE(save(R"({"plus_tpoints": {"pt_02": {"screenPos": {"x": 1}}, "pt_01": {"name": "a", "damping": 1,
                        "videoPos": {"x": 3, "y": "4px"}}, "pt_03": 7}})"));
    EXPECT_EQ(rows("SELECT point_key, sort_order, name, info, screen_pos_x, screen_pos_y, damping, focus_scale, video, "
                   "video_pos_x, video_pos_y, audio, audio_mode, text, typeof(screen_pos_x) FROM exhibit_plus_tpoints "
                   "ORDER BY sort_order"),
              (std::vector<std::string>{"pt_01|0|a||0.5|0.5|1.0|2.0|||4px||once||real",
                                        "pt_02|1|||1.0|0.5|0.3|2.0|||||once||real",
                                        "pt_03|2|||0.5|0.5|0.3|2.0|||||once||real"}));
    ASSERT_TRUE(save(R"({"plus_tpoints": []})"));  // no object: rows stay
    EXPECT_EQ(one("SELECT count(*) FROM exhibit_plus_tpoints"), "3");
    // An empty object has the right type and means no points, so it clears the table.
    ASSERT_TRUE(save(R"({"plus_tpoints": {}})"));
    EXPECT_EQ(one("SELECT count(*) FROM exhibit_plus_tpoints"), "0");
}

// Buttons are numbered by sorted label. Images keep their index in the array: entry 0 has an empty
// path and is skipped, so b.png stores 1 and c.MOV 2. A plain string is taken as the file name,
// file_name stands in when path is absent, surrounding blanks are trimmed, the extension decides
// the type, and the number 12.5 becomes 12.5px.
TEST_F(ExhibitConfig, ButtonsAndImages) {
    ASSERT_TRUE(save(R"({"buttons": {"b": {"video": "b.mp4"}, "a": {"mode": "loop", "video": 3}},
                        "im": [{"path": ""}, "b.png", {"file_name": " c.MOV ", "viewerPos": {"x": 12.5}}, 4]})"));
    EXPECT_EQ(rows("SELECT label, video, mode, sort_order FROM exhibit_plus_buttons ORDER BY sort_order"),
              (std::vector<std::string>{"a||loop|0", "b|b.mp4|once|1"}));
    EXPECT_EQ(rows("SELECT file_name, item_type, viewer_pos_x, viewer_pos_y, sort_order FROM exhibit_images ORDER BY "
                   "sort_order"),
              (std::vector<std::string>{"b.png|image|0px|0px|1", "c.MOV|video|12.5px|0px|2"}));
    ASSERT_TRUE(save(R"({"buttons": [], "im": {}})"));  // wrong types keep the rows
    EXPECT_EQ(one("SELECT (SELECT count(*) FROM exhibit_plus_buttons) || (SELECT count(*) FROM exhibit_images)"), "22");
    ASSERT_TRUE(save(R"({"im": []})"));
    EXPECT_EQ(one("SELECT count(*) FROM exhibit_images"), "0");
}

// The first save fills the side tables, so the rollback has to bring back replaced rows as well as
// drop new ones. ok.png precedes boom.png so that one image is already in when the trigger refuses
// the next. RAISE(ABORT) undoes only the failing statement and leaves the transaction open; the
// save itself must roll back the rest.
TEST_F(ExhibitConfig, AFailingInsertRollsBackEveryTable) {
    ASSERT_TRUE(save(kFullDocument));
    sql("CREATE TRIGGER refuse_boom BEFORE INSERT ON exhibit_images WHEN NEW.file_name = 'boom.png' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
    auto before = snapshot();
    auto st = save(R"({"name": "changed", "plus_anim": {"fps": 1, "spite": [2, 3, 4, 5], "idel": [6, 7]},
                      "plus_tpoints": {"new": {}}, "buttons": {"new": {}}, "im": ["ok.png", "boom.png"]})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "boom refused");
    EXPECT_EQ(snapshot(), before);
    ASSERT_TRUE(save("{}"));  // no transaction was left open
}

TEST_F(ExhibitConfig, UnknownExhibitIsRefusedAndChangesNothing) {
    // With side rows or without: nothing can be stored for an exhibit that is not there, and the
    // answer must not say it was.
    auto before = snapshot();
    // The second document has no usable side rows, so no side insert could fail for it; the
    // refusal must come from the missing exhibit itself.
    for (const char* config : {R"({"name": "x", "buttons": {"a": {}}})", R"({"name": "x", "buttons": []})"}) {
        auto st = save(config, 2);
        ASSERT_FALSE(st) << config;
        EXPECT_EQ(st.error(), "展品不存在") << config;
        EXPECT_EQ(snapshot(), before) << config;
    }
}

TEST_F(ExhibitConfig, ABeginThatFailsRollsNothingBack) {
    // A transaction somebody else left open on the connection must survive the refused call.
    sql("INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key) VALUES (1, 'pt_01');"
        "BEGIN; UPDATE exhibits SET display_name = 'outer' WHERE id = 1");
    // The calls run while this array is being built, inside the open transaction. pt_01 exists, so
    // the position save has a valid target and is stopped by its BEGIN alone.
    struct Case {
        const char* what;
        Status st;
    } cases[] = {
        {"save_exhibit_config", save(R"({"name": "x"})")},
        {"save_tpoint_screen_pos", save_tpoint_screen_pos(db(), 1, "pt_01", 0.9, 0.9)},
        {"set_default_exhibit", set_default_exhibit(db(), 1)},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.st) << c.what;
        EXPECT_EQ(c.st.error(), "cannot start a transaction within a transaction") << c.what;
    }
    // A ROLLBACK issued by one of the refused calls would have undone this update too.
    EXPECT_EQ(one("SELECT display_name FROM exhibits"), "outer");
    sql("ROLLBACK");  // still open: the failed calls did not end it
    EXPECT_EQ(one("SELECT display_name FROM exhibits"), std::nullopt);
}

// There are no side rows here, so plus_anim and plus_tpoints come from the stored text as they
// are. The columns win for their own members: sao.stu turns true while radius stays, the stale
// name becomes null, and bloom and intro are rebuilt as objects over the 7 and the null.
TEST_F(ExhibitConfig, ReadingMergesTheStoredTextWithTheColumns) {
    sql(R"(UPDATE exhibits SET display_name = NULL, sao_enabled = 1, intro_text = NULL, hdr_map = NULL, config_json =
           '{"custom": 5, "sao": {"stu": false, "radius": 3}, "bloom": 7, "intro": null, "plus_anim": {"fps": 1},
             "plus_tpoints": {"kept": {"x": 1}}, "name": "stale"}')");
    json doc = get();
    EXPECT_EQ(doc.dump(), R"({"anim":{"mode":"loop"},"bloom":{"stu":true},"custom":5,"description":"d1","hdrmap":null,)"
                          R"("id":1,"intro":{"audio":null,"mode":"once","text":null},"item_type":"m3d","name":null,)"
                          R"("plus":true,"plus_anim":{"fps":1},"plus_tpoints":{"kept":{"x":1}},"project_name":"p1",)"
                          R"("sao":{"radius":3,"stu":true},"title_name":false})");
}

// NULL is treated by column: animation numbers and viewer positions take defaults, while a
// button's video and a point's texts stay null. Images follow sort_order, so z.png precedes
// a.webm; buttons form a JSON object with sorted keys, so their sort_order does not show. The type
// VIDEO with a trailing blank is normalised, and m3d, which is no image type, gives way to the one
// the extension implies.
TEST_F(ExhibitConfig, SideRowsBecomeTheirMembers) {
    sql("INSERT INTO exhibit_plus_anim (exhibit_id, fps, spite_start, spite_end, assemble_start, assemble_end, idle_start, "
        "idle_end) VALUES (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
        "INSERT INTO exhibit_plus_buttons (exhibit_id, label, video, mode, sort_order) VALUES (1, 'b', NULL, 'once', 0), "
        "(1, 'a', 'a.mp4', 'loop', 1);"
        "INSERT INTO exhibit_images (exhibit_id, file_name, item_type, viewer_pos_x, viewer_pos_y, sort_order) VALUES "
        "(1, 'z.png', 'VIDEO ', '3px', '4px', 0), (1, 'a.webm', 'm3d', NULL, NULL, 1);"
        "INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key, screen_pos_x, info, sort_order) VALUES (1, 'p', 1, NULL, 0);");
    json doc = get();
    EXPECT_EQ(doc["plus_anim"].dump(), R"({"fps":30,"idel":[101,200],"spite":[1,50,51,100]})");
    EXPECT_EQ(doc["buttons"].dump(), R"({"a":{"mode":"loop","video":"a.mp4"},"b":{"mode":"once","video":null}})");
    EXPECT_EQ(doc["im"].dump(), R"([{"path":"z.png","type":"video","viewerPos":{"x":"3px","y":"4px"}},)"
                                R"({"path":"a.webm","type":"video","viewerPos":{"x":"0px","y":"0px"}}])");
    EXPECT_EQ(doc["plus_tpoints"].dump(),
              R"({"p":{"audio":null,"audioMode":"once","damping":0.3,"focusScale":2.0,"info":null,"name":null,)"
              R"("screenPos":{"x":1.0,"y":0.5},"text":null,"video":null,"videoPos":{"x":null,"y":null}}})");
}

TEST_F(ExhibitConfig, ImagesFallBackToTheStoredList) {
    sql(R"(UPDATE exhibits SET config_json = '{"im": ["x.MP4", {"file_name": " y.jpg ", "viewerPos": {"x": 10}},
           {"path": ""}, 3, {"path": 5, "file_name": "z.png"}, ".mp4"]}')");
    EXPECT_EQ(get()["im"].dump(), R"([{"path":"x.MP4","type":"video","viewerPos":{"x":"0px","y":"0px"}},)"
                                  R"({"path":"y.jpg","type":"image","viewerPos":{"x":"10px","y":"0px"}},)"
                                  R"({"path":".mp4","type":"image","viewerPos":{"x":"0px","y":"0px"}}])");
    sql(R"(UPDATE exhibits SET config_json = '{"im": [{"path": ""}]}')");
    EXPECT_EQ(get()["im"].dump(), R"([{"path":""}])");  // nothing usable: the stored member stays
}

TEST_F(ExhibitConfig, NullDisplayColumnsReadAsTheirDefaults) {
    sql("UPDATE exhibits SET title_name = NULL, plus_mode = NULL, sao_enabled = NULL, bloom_enabled = NULL, "
        "anim_mode = NULL, intro_mode = NULL");
    json doc = get();
    EXPECT_EQ(doc["title_name"], false);
    EXPECT_EQ(doc["plus"], true);
    EXPECT_EQ(doc["sao"]["stu"], true);
    EXPECT_EQ(doc["bloom"]["stu"], true);
    EXPECT_EQ(doc["anim"]["mode"], "loop");
    EXPECT_EQ(doc["intro"]["mode"], "once");
}

// SQLite stores these values without complaint, so the reader has to reject them: text in a flag,
// NULL where a number or a mode is needed, a blob in place of text.
TEST_F(ExhibitConfig, UnreadableRowsFailTheWholeDocument) {
    EXPECT_EQ(get_exhibit_config(db(), 2).error(), "Query returned no rows");
    const char* damage[] = {
        "UPDATE exhibits SET title_name = 'yes'",
        "INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key, damping) VALUES (1, 'p', NULL)",
        "INSERT INTO exhibit_plus_buttons (exhibit_id, label, mode) VALUES (1, 'b', NULL)",
        "INSERT INTO exhibit_images (exhibit_id, file_name, viewer_pos_x) VALUES (1, 'a.png', x'41')",
    };
    for (const char* d : damage) {
        // Each damage is undone through a savepoint, so every statement has to spoil the document
        // alone. ROLLBACK TO leaves the savepoint itself in place, and RELEASE then removes it.
        sql("SAVEPOINT damage; " + std::string(d));
        EXPECT_FALSE(get_exhibit_config(db(), 1)) << d;
        sql("ROLLBACK TO damage; RELEASE damage");
    }
    // A damaged animation row only drops the animation.
    sql("INSERT INTO exhibit_plus_anim (exhibit_id, fps) VALUES (1, 'fast')");
    EXPECT_FALSE(get().contains("plus_anim"));
}

}  // namespace
}  // namespace lmv::library
