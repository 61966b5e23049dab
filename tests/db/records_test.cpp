/*
 * Tests the path of exhibit and background records between database rows, C++ structs and JSON.
 * Rows are inserted with plain SQL and read through the same list statements and row readers the
 * tests name, then written with to_json or the direct list writer. The reader tests go the other
 * way, from parsed JSON to a struct, and pin the exact error texts. Both directions depend on one
 * field order, in which display_name comes third although its table column comes later.
 */
#include <gtest/gtest.h>

#include "db/columns.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "db_fixture.hpp"

namespace lmv::db {
namespace {
using namespace testing_support;

// Holds one open database per test, already carrying the current schema, so the tests insert only
// the columns they care about.
class RowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = init_db(fresh_dir("rows") / "lmv.db");
        ASSERT_TRUE(c.has_value()) << c.error();
        conn_ = std::move(*c);
    }
    // Runs the list query and converts row by row. The first error from preparing, stepping or
    // converting ends the call and becomes its result, so a single bad row gives no partial list.
    Result<std::vector<ExhibitItem>> list() {
        LMV_TRY(auto st, conn_.prepare(kExhibitListSql));
        std::vector<ExhibitItem> out;
        for (;;) {
            LMV_TRY(bool row, st.step());
            if (!row) break;
            LMV_TRY(auto e, exhibit_item_from_row(st));
            out.push_back(std::move(e));
        }
        return out;
    }
    Connection conn_;
};

TEST_F(RowsTest, AllOptionalNullWritesEveryKey) {
    // Naming the two flags with NULL stores NULL rather than the column default. They must still
    // come out as 0 and 1, the values an untouched row would have.
    exec_or_die(conn_, "INSERT INTO exhibits (project_name, is_default, is_enabled) VALUES ('a', NULL, NULL)");
    auto l = list();
    ASSERT_TRUE(l.has_value()) << l.error();
    ASSERT_EQ(l->size(), 1u);
    auto j = to_json((*l)[0]);
    j["id"] = 1;  // stable
    // Both columns are filled with the current time on insert, so they get a fixed text before the
    // whole record is compared.
    j["created_at"] = j["updated_at"] = "t";
    // Absent values are written as null instead of being left out, and the comparison also fixes
    // the order of the sixteen keys.
    EXPECT_EQ(util::dump(j),
              R"({"id":1,"project_name":"a","display_name":null,"description":null,"preview_path":null,)"
              R"("model_path":null,"video_path":null,"item_type":"m3d","audio_path":null,"config_json":null,)"
              R"("sort_order":0,"created_at":"t","updated_at":"t","is_default":0,"is_enabled":1,"folder_name":null})");
}

TEST_F(RowsTest, DisplayNameIsThirdFieldAndEmptyStaysText) {
    // An empty display name is a value of its own and must not turn into null on the way through
    // the struct or the JSON.
    exec_or_die(conn_, "INSERT INTO exhibits (project_name, display_name, folder_name, sort_order) VALUES ('a', '', 'exhibit_x', -3)");
    auto l = list();
    ASSERT_TRUE(l.has_value()) << l.error();
    auto& e = (*l)[0];
    EXPECT_EQ(e.display_name, std::optional<std::string>(""));
    EXPECT_EQ(e.folder_name, std::optional<std::string>("exhibit_x"));
    EXPECT_EQ(e.sort_order, -3);
    auto j = to_json(e);
    EXPECT_EQ(j.begin().key(), "id");
    // Counting from id at position 0, two steps lead to the third key. The position matters
    // because the array form of the reader relies on the same field order.
    EXPECT_EQ(std::next(j.begin(), 2).key(), "display_name");
    EXPECT_EQ(j["display_name"], "");
}

TEST_F(RowsTest, BadColumnsFailTheList) {
    // The index in a message is the position in the select list, not in the table. An INTEGER
    // column still stores 'five' as text and 1.5 as a real, since SQLite converts only what it can
    // without loss, so the reader has to check the type. 3000000000 is a valid SQLite integer but
    // lies above 2147483647, the largest 32-bit value. CAST turns the byte ff into text without
    // checking that it is UTF-8.
    struct Case { const char* set; const char* error; } cases[] = {
        {"sort_order = 3000000000", "Integer 3000000000 out of range at index 9"},
        {"sort_order = 'five'", "Invalid column type Text at index: 9, name: sort_order"},
        {"sort_order = 1.5", "Invalid column type Real at index: 9, name: sort_order"},
        {"sort_order = NULL", "Invalid column type Null at index: 9, name: sort_order"},
        {"is_enabled = 'yes'", "Invalid column type Text at index: 13, name: is_enabled"},
        {"description = x'00ff'", "Invalid column type Blob at index: 2, name: description"},
        {"description = CAST(x'ff' AS TEXT)", "Conversion error from type Text at index: 2, invalid utf-8 sequence"},
        // display_name (column 15) is read before description (column 2)
        {"display_name = x'01', description = x'02'", "Invalid column type Blob at index: 15, name: display_name"},
    };
    for (auto& c : cases) {
        exec_or_die(conn_, "DELETE FROM exhibits");
        // The good row is there to show that one bad neighbour is enough to fail the whole list.
        exec_or_die(conn_, "INSERT INTO exhibits (project_name) VALUES ('ok'), ('bad')");
        exec_or_die(conn_, std::string("UPDATE exhibits SET ") + c.set + " WHERE project_name = 'bad'");
        auto l = list();
        ASSERT_FALSE(l.has_value()) << c.set;
        EXPECT_EQ(l.error(), c.error) << c.set;
    }
}

TEST_F(RowsTest, BackgroundAndMediaPathRows) {
    exec_or_die(conn_, "INSERT INTO backgrounds (name, src_path) VALUES ('bg', 's.mp4')");
    auto st = conn_.prepare(kBackgroundListSql);
    // The row readers take the current row of a statement, so step has to succeed and report a row
    // before the reader is called.
    ASSERT_TRUE(st && *st->step());
    auto b = background_item_from_row(*st);
    ASSERT_TRUE(b.has_value()) << b.error();
    auto j = to_json(*b);
    j["id"] = 1;
    // The insert names neither item_type nor sort_order; img and 0 come from the column defaults.
    EXPECT_EQ(util::dump(j), R"({"id":1,"name":"bg","preview_path":null,"src_path":"s.mp4","item_type":"img","sort_order":0})");

    exec_or_die(conn_, "INSERT INTO exhibits (project_name, model_path) VALUES ('e', 'm.glb')");
    auto m = conn_.prepare(kExhibitMediaPathsSql);
    ASSERT_TRUE(m && *m->step());
    auto r = exhibit_media_paths_from_row(*m);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->model_path, std::optional<std::string>("m.glb"));
    EXPECT_EQ(r->preview_path, std::nullopt);
}

TEST_F(RowsTest, NullDisplayColumnsReadTheirDefaults) {
    // An explicit NULL bypasses the column default, which leaves exactly the state the _or readers
    // are for. title_name is not named in the insert and so holds its column default 0.
    exec_or_die(conn_, "INSERT INTO exhibits (project_name, plus_mode, anim_mode) VALUES ('a', NULL, NULL)");
    auto st = conn_.prepare("SELECT plus_mode, anim_mode, title_name FROM exhibits");
    ASSERT_TRUE(st && *st->step());
    // The fallback is 1, not 0: a NULL plus_mode read here means plus mode on.
    EXPECT_EQ(*col::i32_or(*st, 0, ExhibitDisplayDefaults::plus_mode), 1);
    EXPECT_EQ(*col::text_or(*st, 1, ExhibitDisplayDefaults::anim_mode), "loop");
    EXPECT_EQ(*col::i32_or(*st, 2, ExhibitDisplayDefaults::title_name), 0);
    EXPECT_FALSE(col::i32(*st, 0).has_value());  // the strict reader still refuses NULL
}

TEST(RecordWriters, SmallRecords) {
    // A negative new_size has to survive, so the size is written as a signed number.
    EXPECT_EQ(util::dump(to_json(VideoCompressionResult{4, "a/b.mp4", 100, -1, "/x/ffmpeg"})),
              R"({"id":4,"file_path":"a/b.mp4","old_size":100,"new_size":-1,"ffmpeg_path":"/x/ffmpeg"})");
    EXPECT_EQ(util::dump(to_json(FfmpegStatus{false, "/r/ffmpeg", std::nullopt, "missing"})),
              R"({"exists":false,"path":"/r/ffmpeg","size":null,"source":"missing"})");
    // The file size is the largest unsigned 64-bit value; going through a signed type or a double
    // would change its digits.
    EXPECT_EQ(util::dump(to_json(UploadedFile{"f", "o", "r", "a", "image", 18446744073709551615ull, "t"})),
              R"({"file_name":"f","original_name":"o","relative_path":"r","absolute_path":"a","file_type":"image","file_size":18446744073709551615,"thumbnail_path":"t"})");
}

TEST(RecordWriters, DirectWriterMatchesTheDocumentForm) {
    // Packs the awkward values into one record: quotes, backslashes, control characters, a
    // multi-byte character, a byte that is not UTF-8, and the smallest 32-bit integer. That
    // integer is written as a subtraction because 2147483648 alone does not fit an int.
    ExhibitItem full{-9, "p\"q\\r", std::string("名\n\t\x01\x7f"), std::string(""), std::nullopt, std::string("m/x.glb"),
                     std::nullopt, "m3d", std::string("a\xff"), std::string("{\"a\":1}"), -2147483647 - 1,
                     std::string("2024-01-01 00:00:00"), std::nullopt, 1, 0, std::string("exhibit_x")};
    ExhibitItem empty;
    // Texts long enough for the writer's eight-byte steps, with escapes before, inside and
    // after such runs and at the very end.
    ExhibitItem wide = empty;
    // The first escape follows exactly eight plain bytes and the second comes after fifteen more,
    // so escapes fall both right behind a full step and inside one.
    wide.description = std::string("abcdefgh\"ijklmnopqrstuvw\\xyz0123456789\x01名字ABCDEFGHIJKLMNOP\n");
    wide.config_json = std::string(R"({"models":[{"name":"long model name","path":"a\\b"}],"a":"12345678"})");
    // The byte e5 opens a three-byte UTF-8 sequence that never continues, at the very end of the
    // text.
    wide.folder_name = std::string("exhibit_00000000000\xe5");  // cut short: written lossily
    std::vector<ExhibitItem> items{full, empty, wide};
    ordered_json doc = ordered_json::array();
    for (auto& e : items) doc.push_back(to_json(e));
    // The document form is the reference. The direct writer has to match it byte for byte,
    // including escapes and the replacement of invalid bytes.
    EXPECT_EQ(list_json(items), util::dump(doc));
    EXPECT_EQ(list_json(std::vector<ExhibitItem>{}), "[]");
    // The second element is a default-constructed record, so separators and empty fields are
    // covered together.
    std::vector<BackgroundItem> bgs{{7, "b\x1f", std::nullopt, "s.mp4", "video", 3}, {}};
    ordered_json bdoc = ordered_json::array();
    for (auto& b : bgs) bdoc.push_back(to_json(b));
    EXPECT_EQ(list_json(bgs), util::dump(bdoc));
}

// ---- readers ----------------------------------------------------------------------------

constexpr const char* kMinimal = R"({"project_name":"a","item_type":"m3d","sort_order":0,"is_default":0,"is_enabled":1)";

// kMinimal leaves its brace open, so the extra text must be empty or start with a comma. A key
// repeated in the extra text replaces the earlier one when parsed, which is how a case overrides
// sort_order or is_enabled.
std::string with(const std::string& extra) { return std::string(kMinimal) + extra + "}"; }

TEST(ExhibitReader, Cases) {
    // A null error means the input is accepted. The optional fields may be missing or null and
    // unknown keys are skipped, while the five fields in kMinimal are required. Numbers are
    // strict: 1.0 is refused for an integer field, and so are values just outside the range, such
    // as -2147483649 for 32 bits and 9223372036854775808 for 64 bits. The array form needs exactly
    // sixteen elements, and a wrong element is reported before a surplus one, as the 0.5 case
    // shows.
    struct Case { std::string in; const char* error; } cases[] = {
        {with(""), nullptr},
        {with(R"(,"id":null,"display_name":null,"color":"red")"), nullptr},
        {with(R"(,"id":9223372036854775807)"), nullptr},
        {R"({"project_name":"a","item_type":"m3d","sort_order":0,"is_default":0})", "missing field `is_enabled`"},
        {R"({"item_type":"m3d"})", "missing field `project_name`"},
        {with(R"(,"is_enabled":true)"), "invalid type: boolean `true`, expected i32"},
        {with(R"(,"sort_order":1.0)"), "invalid type: floating point `1.0`, expected i32"},
        {with(R"(,"sort_order":"1")"), "invalid type: string \"1\", expected i32"},
        {with(R"(,"sort_order":3000000000)"), "invalid value: integer `3000000000`, expected i32"},
        {with(R"(,"sort_order":-2147483649)"), "invalid value: integer `-2147483649`, expected i32"},
        {with(R"(,"id":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
        {with(R"(,"id":"3")"), "invalid type: string \"3\", expected i64"},
        {with(R"(,"project_name":null)"), "invalid type: null, expected a string"},
        {with(R"(,"model_path":5)"), "invalid type: integer `5`, expected a string"},
        // keys are visited in byte order: audio_path comes before sort_order
        {with(R"(,"sort_order":"x","audio_path":[])"), "invalid type: sequence, expected a string"},
        // a wrong type is found before a missing key is reported
        {R"({"description":{}})", "invalid type: map, expected a string"},
        {"\"a\"", "invalid type: string \"a\", expected struct ExhibitItem"},
        {"null", "invalid type: null, expected struct ExhibitItem"},
        {R"([1,"a",null,null,null,null,null,"m3d",null,null,0,null,null,0,1,null])", nullptr},
        {R"([1,"a",null,null,null,null,null,"m3d",null,null,0,null,null,0,1])", "invalid length 15, expected struct ExhibitItem with 16 elements"},
        {R"([1,"a",null,null,null,null,null,"m3d",null,null,0,null,null,0,1,null,7])", "invalid length 17, expected fewer elements in array"},
        {R"([1,"a",null,null,null,null,null,"m3d",null,null,0.5,null,null,0,1,null,7])", "invalid type: floating point `0.5`, expected i32"},
        {"[]", "invalid length 0, expected struct ExhibitItem with 16 elements"},
        // elements are read in field order: a wrong one is reported before the shortness
        {R"([null,5])", "invalid type: integer `5`, expected a string"},
        {R"([null,"a",null,null,null,null,null,"m3d",null,null,"0"])", "invalid type: string \"0\", expected i32"},
        {R"([null,"a",null,null,null,null,null,"m3d",null,null,0])", "invalid length 11, expected struct ExhibitItem with 16 elements"},
    };
    for (auto& c : cases) {
        auto r = deserialize_exhibit_item(json::parse(c.in));
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.in << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
    // Most neighbouring fields differ in value, for example is_default 1 next to is_enabled 0, so
    // a reader that mixes up two positions is noticed.
    auto arr = deserialize_exhibit_item(json::parse(R"([7,"p","d",null,"pv",null,null,"vd",null,"{}",3,null,null,1,0,"f"])"));
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->id, 7);
    EXPECT_EQ(arr->display_name, std::optional<std::string>("d"));
    EXPECT_EQ(arr->item_type, "vd");
    EXPECT_EQ(arr->is_enabled, 0);
    EXPECT_EQ(arr->folder_name, std::optional<std::string>("f"));
}

TEST(BackgroundReader, Cases) {
    // Follows the rules of the exhibit reader with six elements in the order id, name,
    // preview_path, src_path, item_type, sort_order. In the array form even an absent id or
    // preview needs its null, because position alone names the field.
    struct Case { const char* in; const char* error; } cases[] = {
        {R"({"name":"b","src_path":"s","item_type":"img","sort_order":0})", nullptr},
        {R"({"name":"b","preview_path":null,"src_path":"s","item_type":"img","sort_order":0,"color":1})", nullptr},
        {R"({"name":"b","src_path":"s","item_type":"img"})", "missing field `sort_order`"},
        {R"({"src_path":"s"})", "missing field `name`"},
        {R"({"name":"b","src_path":"s","item_type":"img","sort_order":0,"id":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"([null,"b",null,"s","img",0])", nullptr},
        {R"([null,"b",null,"s","img"])", "invalid length 5, expected struct BackgroundItem with 6 elements"},
        {R"([null,"b",null,"s","img",0,0])", "invalid length 7, expected fewer elements in array"},
        {R"([null,"b",7])", "invalid type: integer `7`, expected a string"},
        {R"([null,"b",null])", "invalid length 3, expected struct BackgroundItem with 6 elements"},
        {"5", "invalid type: integer `5`, expected struct BackgroundItem"},
    };
    for (auto& c : cases) {
        auto r = deserialize_background_item(json::parse(c.in));
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.in << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
}

}  // namespace
}  // namespace lmv::db
