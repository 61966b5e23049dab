/*
 * Tests what init_db does to a library file in each state it may meet: missing, current, older,
 * not a database, or holding rows whose settings still live only in config_json. Each test
 * prepares a file, usually through a plain connection closed at the end of an inner block, then
 * calls init_db and inspects the result with SQL. A plus_mode of NULL marks an exhibit whose
 * stored text has not been moved into columns and side tables yet. The migration tests rely on
 * that marker, both to set up old rows and to see which ones were handled. The last test pins the
 * decimal text used for floating values.
 */
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db_fixture.hpp"

namespace lmv::db {
namespace {
using namespace testing_support;

// "name|type|notnull|default|pk" per column, from pragma_table_info.
std::vector<std::string> columns_of(Connection& c, const std::string& table) {
    // In SQL, joining text with NULL gives NULL, so a column without a default would lose its
    // whole line but for the coalesce. The name notnull is quoted because SQLite also knows it as
    // an operator.
    return column0(c, "SELECT name || '|' || type || '|' || \"notnull\" || '|' || coalesce(dflt_value, '') || '|' || pk "
                      "FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Columns are listed in table order, and that order is compared too. Defaults appear as SQL text,
// so a text default keeps its quotes: item_type|TEXT|1|'m3d'|0 means not null, default m3d, not
// part of the key. An id line such as id|INTEGER|0||1 has an empty default and is the primary key.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"exhibits",
     {"id|INTEGER|0||1", "project_name|TEXT|1||0", "description|TEXT|0||0", "preview_path|TEXT|0||0",
      "model_path|TEXT|0||0", "video_path|TEXT|0||0", "item_type|TEXT|1|'m3d'|0", "audio_path|TEXT|0||0",
      "config_json|TEXT|0||0", "sort_order|INTEGER|0|0|0", "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
      "updated_at|DATETIME|0|CURRENT_TIMESTAMP|0", "display_name|TEXT|0||0", "title_name|INTEGER|0|0|0",
      "plus_mode|INTEGER|0|1|0", "hdr_map|TEXT|0||0", "sao_enabled|INTEGER|0|1|0", "bloom_enabled|INTEGER|0|1|0",
      "anim_mode|TEXT|0|'loop'|0", "intro_text|TEXT|0||0", "intro_audio|TEXT|0||0", "intro_mode|TEXT|0|'once'|0",
      "is_default|INTEGER|0|0|0", "is_enabled|INTEGER|0|1|0", "folder_name|TEXT|0||0"}},
    {"exhibit_plus_tpoints",
     {"id|INTEGER|0||1", "exhibit_id|INTEGER|1||0", "point_key|TEXT|1||0", "name|TEXT|0||0", "info|TEXT|0||0",
      "screen_pos_x|REAL|0|0.5|0", "screen_pos_y|REAL|0|0.5|0", "damping|REAL|0|0.3|0", "focus_scale|REAL|0|2.0|0",
      "video|TEXT|0||0", "video_pos_x|TEXT|0||0", "video_pos_y|TEXT|0||0", "audio|TEXT|0||0",
      "audio_mode|TEXT|0|'once'|0", "text|TEXT|0||0", "sort_order|INTEGER|0|0|0"}},
    {"exhibit_plus_buttons",
     {"id|INTEGER|0||1", "exhibit_id|INTEGER|1||0", "label|TEXT|1||0", "video|TEXT|0||0", "mode|TEXT|0|'once'|0",
      "sort_order|INTEGER|0|0|0"}},
    {"exhibit_plus_anim",
     {"id|INTEGER|0||1", "exhibit_id|INTEGER|1||0", "fps|INTEGER|0|30|0", "spite_start|INTEGER|0||0",
      "spite_end|INTEGER|0||0", "assemble_start|INTEGER|0||0", "assemble_end|INTEGER|0||0", "idle_start|INTEGER|0||0",
      "idle_end|INTEGER|0||0"}},
    {"exhibit_images",
     {"id|INTEGER|0||1", "exhibit_id|INTEGER|1||0", "file_name|TEXT|1||0", "item_type|TEXT|1|'image'|0",
      "viewer_pos_x|TEXT|0|'0px'|0", "viewer_pos_y|TEXT|0|'0px'|0", "sort_order|INTEGER|0|0|0"}},
    {"backgrounds",
     {"id|INTEGER|0||1", "name|TEXT|1||0", "preview_path|TEXT|0||0", "src_path|TEXT|1||0",
      "item_type|TEXT|1|'img'|0", "sort_order|INTEGER|0|0|0"}},
    {"settings", {"key|TEXT|0||1", "value|TEXT|0||0", "updated_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
    {"asset_library",
     {"id|INTEGER|0||1", "asset_type|TEXT|1||0", "name|TEXT|1||0", "original_name|TEXT|1||0",
      "file_path|TEXT|1||0", "preview_path|TEXT|0||0", "file_size|INTEGER|0|0|0", "tags|TEXT|0|'[]'|0",
      "created_at|DATETIME|0|CURRENT_TIMESTAMP|0"}},
};

// Everything that describes the schema and the seeded state, as one comparable text.
std::string schema_dump(Connection& c) {
    std::string out;
    // Indexes that SQLite makes itself for UNIQUE constraints have no sql text, hence the
    // coalesce; their names still take part in the comparison.
    for (auto& s : column0(c, "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name"))
        out += s + "\n";
    // The timestamp is included, so a setting written again with the same value at a later second
    // shows up as a difference.
    for (auto& s : column0(c, "SELECT key || '=' || coalesce(value, 'NULL') || '@' || coalesce(updated_at, '') FROM settings ORDER BY key"))
        out += s + "\n";
    return out;
}

TEST(InitDb, FreshFileHasExactlyTheSchema) {
    auto dir = fresh_dir("fresh");
    auto c = init_db(dir / "lmv.db");
    ASSERT_TRUE(c.has_value()) << c.error();

    // sqlite_sequence is not created by a statement of its own: SQLite adds it as soon as a table
    // uses AUTOINCREMENT.
    EXPECT_EQ(column0(*c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"asset_library", "backgrounds", "exhibit_images", "exhibit_plus_anim",
                                        "exhibit_plus_buttons", "exhibit_plus_tpoints", "exhibits", "settings",
                                        "sqlite_sequence"}));
    for (auto& [table, cols] : kTables) EXPECT_EQ(columns_of(*c, table), cols) << table;

    // Indexes without sql text belong to UNIQUE constraints and are checked further down. Ordering
    // by rowid gives the order of creation.
    EXPECT_EQ(column0(*c, "SELECT name || ' ' || tbl_name || ' ' || sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
              (std::vector<std::string>{
                  "idx_exhibits_sort exhibits CREATE INDEX idx_exhibits_sort ON exhibits(sort_order)",
                  "idx_backgrounds_sort backgrounds CREATE INDEX idx_backgrounds_sort ON backgrounds(sort_order)",
                  "idx_tpoints_exhibit exhibit_plus_tpoints CREATE INDEX idx_tpoints_exhibit ON exhibit_plus_tpoints(exhibit_id)",
                  "idx_buttons_exhibit exhibit_plus_buttons CREATE INDEX idx_buttons_exhibit ON exhibit_plus_buttons(exhibit_id)",
                  "idx_asset_type asset_library CREATE INDEX idx_asset_type ON asset_library(asset_type)"}));

    // Uniqueness: project_name and folder_name, backgrounds.name, anim.exhibit_id, (exhibit_id, point_key).
    auto uniques = [&](const std::string& t) {
        // Origin u selects indexes that come from a UNIQUE constraint, leaving out primary keys
        // and CREATE INDEX. group_concat folds a constraint over several columns into one line,
        // which is why the touch points show exhibit_id,point_key.
        return column0(*c, "SELECT group_concat(ii.name, ',') FROM pragma_index_list('" + t +
                               "') il, pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 AND il.origin = 'u' GROUP BY il.name ORDER BY il.name");
    };
    EXPECT_EQ(uniques("exhibits"), (std::vector<std::string>{"project_name", "folder_name"}));
    EXPECT_EQ(uniques("backgrounds"), (std::vector<std::string>{"name"}));
    EXPECT_EQ(uniques("exhibit_plus_anim"), (std::vector<std::string>{"exhibit_id"}));
    EXPECT_EQ(uniques("exhibit_plus_tpoints"), (std::vector<std::string>{"exhibit_id,point_key"}));
    EXPECT_TRUE(uniques("exhibit_plus_buttons").empty());
    EXPECT_TRUE(uniques("exhibit_images").empty());
    // Each of the four side tables points at exhibits.id and deletes with it;
    // ForeignKeysCascadeAndSideTableRules tests the effect.
    for (const char* t : {"exhibit_plus_tpoints", "exhibit_plus_buttons", "exhibit_plus_anim", "exhibit_images"})
        EXPECT_EQ(one(*c, std::string("SELECT \"table\" || '.' || \"to\" || ' ' || on_delete FROM pragma_foreign_key_list('") + t + "')"),
                  "exhibits.id CASCADE") << t;

    // Rows come in the order they were seeded. The line background_music= proves an empty text: a
    // NULL value would make the joined line NULL.
    EXPECT_EQ(column0(*c, "SELECT key || '=' || value FROM settings ORDER BY rowid"),
              (std::vector<std::string>{"loop_time=8.5", "page_scale=1.0", "background_music=",
                                        "background_music_volume=20", "bloom_enabled=true", "sao_enabled=true",
                                        "startup_fullscreen=true", "auto_start=false", "project_dir=sitepack"}));
    // The statement texts keep their column comments.
    EXPECT_NE(one(*c, "SELECT sql FROM sqlite_master WHERE name = 'exhibits'").find("-- 新增: 常用配置字段(便于查询)"), std::string::npos);
    EXPECT_NE(one(*c, "SELECT sql FROM sqlite_master WHERE name = 'exhibits'").find("plus_mode INTEGER DEFAULT 1,  -- 是否启用Plus模式(默认启用)"), std::string::npos);
    // Counts bytes, so an edit that changes the length of the statement is caught here even if the
    // resulting table stays the same.
    EXPECT_EQ(kCreateSettingsSql.size(), 181u);
    // SQLite keeps this switch per connection, not in the file. Without it the ON DELETE CASCADE
    // clauses above would be declared but have no effect.
    EXPECT_EQ(one(*c, "PRAGMA foreign_keys"), "1");
}

TEST(InitDb, SecondStartChangesNothing) {
    auto dir = fresh_dir("second");
    std::string before;
    {
        auto c = init_db(dir / "lmv.db");
        ASSERT_TRUE(c.has_value()) << c.error();
        // The row has a stored text, but plus_mode takes its column default 1 and is not NULL, so
        // the second start must leave the row alone.
        exec_or_die(*c, "INSERT INTO exhibits (project_name, config_json) VALUES ('a', '{\"plus\":true}')");
        exec_or_die(*c, "INSERT INTO settings (key, value) VALUES ('mine', 'x')");
        before = schema_dump(*c);
    }
    // The first connection went out of scope with the block above, so the bytes are those of a
    // closed file.
    auto bytes = file_bytes(dir / "lmv.db");
    auto c = init_db(dir / "lmv.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    // This counter covers rows inserted, updated or deleted on the connection. It does not see
    // changes to the schema, which the dump and the byte comparison cover.
    EXPECT_EQ(sqlite3_total_changes(c->handle()), 0);
    EXPECT_EQ(schema_dump(*c), before);
    // Gives up the second connection before the file is read again, as was done for the first
    // reading.
    c = Connection();
    EXPECT_EQ(file_bytes(dir / "lmv.db"), bytes);
}

TEST(InitDb, ForeignKeysCascadeAndSideTableRules) {
    auto c = init_db(fresh_dir("fk") / "lmv.db");
    ASSERT_TRUE(c.has_value());
    // The id is set by hand so that the rows below can refer to it as 1.
    exec_or_die(*c, "INSERT INTO exhibits (id, project_name) VALUES (1, 'a')");
    exec_or_die(*c, "INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key, name) VALUES (1, 'p', 'x')");
    // The pair (1, 'p') is already taken, so REPLACE removes the old touch point and inserts the
    // new one. The check below reads 1y: one row, carrying the later name.
    exec_or_die(*c, "INSERT OR REPLACE INTO exhibit_plus_tpoints (exhibit_id, point_key, name) VALUES (1, 'p', 'y')");
    exec_or_die(*c, "INSERT OR REPLACE INTO exhibit_plus_anim (exhibit_id, fps) VALUES (1, 24)");
    exec_or_die(*c, "INSERT OR REPLACE INTO exhibit_plus_anim (exhibit_id, fps) VALUES (1, 25)");
    // Buttons have no unique constraint, so REPLACE finds nothing to replace and both equal labels
    // are kept.
    exec_or_die(*c, "INSERT OR REPLACE INTO exhibit_plus_buttons (exhibit_id, label) VALUES (1, 'b'), (1, 'b')");
    exec_or_die(*c, "INSERT INTO exhibit_images (exhibit_id, file_name) VALUES (1, 'i'), (1, 'i')");
    EXPECT_EQ(one(*c, "SELECT count(*) || name FROM exhibit_plus_tpoints"), "1y");
    // The result is the count 1 followed by fps 25, not a count of 125.
    EXPECT_EQ(one(*c, "SELECT count(*) || fps FROM exhibit_plus_anim"), "125");
    EXPECT_EQ(one(*c, "SELECT count(*) FROM exhibit_plus_buttons"), "2");
    // There is no exhibit 99, so the foreign key must refuse the row.
    EXPECT_FALSE(c->exec("INSERT INTO exhibit_images (exhibit_id, file_name) VALUES (99, 'i')").has_value());
    exec_or_die(*c, "DELETE FROM exhibits WHERE id = 1");
    for (const char* t : {"exhibit_plus_tpoints", "exhibit_plus_buttons", "exhibit_plus_anim", "exhibit_images"})
        EXPECT_EQ(one(*c, std::string("SELECT count(*) FROM ") + t), "0") << t;
}

// The exhibits table of the first library files, before any column was added to it.
constexpr const char* kFirstExhibitColumns =
    "CREATE TABLE exhibits (id INTEGER PRIMARY KEY AUTOINCREMENT, project_name TEXT NOT NULL UNIQUE, "
    "description TEXT, preview_path TEXT, model_path TEXT, video_path TEXT, item_type TEXT NOT NULL DEFAULT 'm3d', "
    "audio_path TEXT, config_json TEXT, sort_order INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP";

TEST(InitDb, OldSchemaGainsColumnsAndKeepsData) {
    auto dir = fresh_dir("old");
    {
        auto c = open_or_die(dir / "lmv.db");
        // kFirstExhibitColumns ends without a closing parenthesis so that more columns can be
        // added before it is closed. This file has every later column except plus_mode and
        // folder_name, and its picture table lacks the type and position columns.
        exec_or_die(c, std::string(kFirstExhibitColumns) + R"(, display_name TEXT, title_name INTEGER DEFAULT 0,
                hdr_map TEXT, sao_enabled INTEGER DEFAULT 1, bloom_enabled INTEGER DEFAULT 1,
                anim_mode TEXT DEFAULT 'loop', intro_text TEXT, intro_audio TEXT, intro_mode TEXT DEFAULT 'once',
                is_default INTEGER DEFAULT 0, is_enabled INTEGER DEFAULT 1);
            CREATE TABLE exhibit_images (id INTEGER PRIMARY KEY AUTOINCREMENT, exhibit_id INTEGER NOT NULL,
                file_name TEXT NOT NULL, sort_order INTEGER DEFAULT 0,
                FOREIGN KEY (exhibit_id) REFERENCES exhibits(id) ON DELETE CASCADE);
            CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
            INSERT INTO settings (key, value) VALUES ('project_dir', '/data/mine'), ('loop_time', '3');
            INSERT INTO exhibits (id, project_name, model_path, config_json, sort_order)
                VALUES (1, 'lamp', 'lamp/m.glb', '{"plus":false,"name":"Old"}', 2), (2, 'vase', NULL, NULL, 1);
            INSERT INTO exhibit_images (exhibit_id, file_name) VALUES (1, 'a.png');
        )");
    }
    // The connection that built the old file is closed by now, and this call has to bring the file
    // up to date by itself.
    auto c = init_db(dir / "lmv.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    // The two tables that existed in an older form are left out here: added columns land at their
    // end, so their column order differs from that of a fresh file.
    for (auto& [table, cols] : kTables)
        if (table != "exhibits" && table != "exhibit_images") EXPECT_EQ(columns_of(*c, table), cols) << table;
    // In a fresh file sort_order comes last; here it keeps its old place and the three added
    // columns follow it.
    EXPECT_EQ(columns_of(*c, "exhibit_images"),
              (std::vector<std::string>{"id|INTEGER|0||1", "exhibit_id|INTEGER|1||0", "file_name|TEXT|1||0",
                                        "sort_order|INTEGER|0|0|0", "item_type|TEXT|1|'image'|0",
                                        "viewer_pos_x|TEXT|0|'0px'|0", "viewer_pos_y|TEXT|0|'0px'|0"}));
    auto ex = columns_of(*c, "exhibits");
    // Twelve columns from the shared text and eleven appended in this test make 23, and the two
    // added by init_db make 25, which puts them at positions 23 and 24.
    ASSERT_EQ(ex.size(), 25u);
    // The two missing columns come last, in list order.
    EXPECT_EQ(ex[23], "plus_mode|INTEGER|0|1|0");
    EXPECT_EQ(ex[24], "folder_name|TEXT|0||0");
    // A row present when plus_mode was added has its display settings moved from its stored text;
    // one without a text reads the defaults.
    EXPECT_EQ(column0(*c, "SELECT project_name || ' ' || plus_mode || ' ' || coalesce(display_name, 'NULL') || ' ' || coalesce(folder_name, 'NULL') || ' ' || coalesce(model_path, 'NULL') FROM exhibits ORDER BY id"),
              (std::vector<std::string>{"lamp 0 Old NULL lamp/m.glb", "vase 1 NULL NULL NULL"}));
    EXPECT_EQ(one(*c, "SELECT count(*) FROM exhibit_plus_anim"), "0");
    // folder_name was added without UNIQUE
    exec_or_die(*c, "UPDATE exhibits SET folder_name = 'same'");
    // The picture row predates the type and position columns and reads their defaults.
    EXPECT_EQ(one(*c, "SELECT file_name || ' ' || item_type || ' ' || viewer_pos_x FROM exhibit_images"), "a.png image 0px");
    EXPECT_EQ(one(*c, "SELECT value FROM settings WHERE key = 'project_dir'"), "/data/mine");
    EXPECT_EQ(one(*c, "SELECT value FROM settings WHERE key = 'loop_time'"), "3");
    EXPECT_EQ(one(*c, "SELECT value FROM settings WHERE key = 'page_scale'"), "1.0");
    // The two settings already in the file keep their values and the seven missing ones are added,
    // which makes nine.
    EXPECT_EQ(one(*c, "SELECT count(*) FROM settings"), "9");
    EXPECT_EQ(one(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "5");
}

// A library from before the display columns: each exhibit's settings live only in config_json.
// When the columns are added they are filled from that text, so the editor's first load shows the
// stored name and switches and its save keeps them; a text that is no JSON object leaves the
// defaults. Side tables that hold the exhibit's rows already keep them. A second start changes
// nothing.
TEST(InitDb, OlderFormatRowsGetTheirDisplaySettingsFromTheStoredText) {
    auto dir = fresh_dir("older");
    {
        auto c = open_or_die(dir / "lmv.db");
        // The parenthesis that starts the raw text closes the column list at once, so this table
        // has the first twelve columns only. In row 8, hex(zeroblob(600)) is 1200 zeros; replacing
        // them in pairs gives 600 opening brackets, then 600 closing ones, so x holds arrays
        // nested 600 deep.
        exec_or_die(c, std::string(kFirstExhibitColumns) + R"();
            CREATE TABLE exhibit_images (id INTEGER PRIMARY KEY AUTOINCREMENT, exhibit_id INTEGER NOT NULL,
                file_name TEXT NOT NULL, sort_order INTEGER DEFAULT 0);
            INSERT INTO exhibits (id, project_name, config_json) VALUES
                (1, 'lamp', '{"name": "Lamp", "plus": true, "sao": {"stu": false}, "intro": {"text": "hi"},
                              "buttons": {"b": {"video": "b.mp4"}}, "im": ["a.png", "c.png"]}'),
                (2, 'none', NULL), (3, 'broken', '{not json'), (4, 'list', '[1, 2]'),
                (5, 'beyond', '{"name": "Far", "plus": true, "fps": 1e400}'),
                (6, 'blob', CAST('{"name": "B", "plus": true}' AS BLOB)),
                (7, 'not utf-8', CAST(X'7B226E616D65223A22FF227D' AS TEXT)),
                (8, 'deep', '{"plus": true, "x": ' || replace(hex(zeroblob(600)), '00', '[') ||
                            replace(hex(zeroblob(600)), '00', ']') || '}');
            INSERT INTO exhibit_images (exhibit_id, file_name) VALUES (1, 'a.png');
        )");
    }
    auto c = init_db(dir / "lmv.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    // quote prints NULL bare and puts text in quotes, so a missing name and a name spelled NULL
    // look different. The connection is a parameter because the same check runs again after the
    // second start.
    auto rows = [](Connection& conn) {
        return column0(conn, "SELECT project_name || ' ' || quote(display_name) || ' ' || quote(plus_mode) || ' ' || "
                             "quote(sao_enabled) || ' ' || quote(bloom_enabled) || ' ' || quote(intro_text) FROM exhibits "
                             "ORDER BY id");
    };
    // Texts the database calls JSON objects but the stored-text reader cannot take (a number past
    // the range of a double, a BLOB, text that is not UTF-8, nesting past the limit) are never
    // moved, so they keep the defaults too: cleared, plus_mode would stay NULL for good and show
    // plus mode off.
    const std::vector<std::string> want{"lamp 'Lamp' 1 0 1 'hi'", "none NULL 1 1 1 NULL", "broken NULL 1 1 1 NULL",
                                        "list NULL 1 1 1 NULL", "beyond NULL 1 1 1 NULL", "blob NULL 1 1 1 NULL",
                                        "not utf-8 NULL 1 1 1 NULL", "deep NULL 1 1 1 NULL"};
    EXPECT_EQ(rows(*c), want);
    // The side table did not exist in the old file, so its row can only come from the stored text;
    // the key b becomes the label.
    EXPECT_EQ(one(*c, "SELECT label || ' ' || video FROM exhibit_plus_buttons WHERE exhibit_id = 1"), "b b.mp4");
    // The pictures it kept in their table are the ones it showed: the stored text adds no copies.
    EXPECT_EQ(column0(*c, "SELECT file_name FROM exhibit_images"), std::vector<std::string>{"a.png"});
    *c = Connection();
    // By now the lamp row has a plus_mode, so a further start must neither rewrite it nor insert
    // its button a second time.
    auto again = init_db(dir / "lmv.db");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(rows(*again), want);
    EXPECT_EQ(one(*again, "SELECT count(*) FROM exhibit_plus_buttons"), "1");
}

TEST(InitDb, NonDatabaseFileFailsAndIsLeftAlone) {
    auto dir = fresh_dir("corrupt");
    std::string junk;
    // 300 copies of 29 characters give 8700 bytes, well past the 100-byte header SQLite reads
    // first, so the refusal comes from the content and not from a short file.
    for (int i = 0; i < 300; ++i) junk += "this is not a database file. ";
    write_file(dir / "lmv.db", junk);
    auto c = init_db(dir / "lmv.db");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "file is not a database");
    // Neither the open nor the attempted setup may write to a foreign file, and no journal may
    // stay beside it.
    EXPECT_EQ(file_bytes(dir / "lmv.db"), junk);
    EXPECT_FALSE(fs::exists(dir / "lmv.db-journal"));
}

// ---- configuration JSON migration -------------------------------------------------------

class MigrateTest : public ::testing::Test {
protected:
    // Creates the current schema and then drops the connection, since c is local. The tests add
    // old-style rows to this file and start it again.
    void SetUp() override {
        dir_ = fresh_dir("migrate");
        auto c = init_db(dir_ / "lmv.db");
        ASSERT_TRUE(c.has_value()) << c.error();
    }
    // Inserts rows as an old version left them (plus_mode NULL), then starts again.
    Connection start_with(const std::vector<std::string>& configs) {
        {
            auto c = open_or_die(dir_ / "lmv.db");
            for (size_t i = 0; i < configs.size(); ++i) {
                // plus_mode is set to NULL by name because leaving it out would store the default
                // 1, and the row would count as already migrated. Ids start at 1, so the config at
                // index i belongs to exhibit i + 1.
                auto st = c.prepare("INSERT INTO exhibits (id, project_name, config_json, plus_mode) VALUES (?1, ?2, ?3, NULL)");
                EXPECT_TRUE(st && st->bind_all({raw_integer(static_cast<int64_t>(i + 1)), text("e" + std::to_string(i + 1)), text(configs[i])}) && st->run());
            }
        }
        // The writing connection is closed before this start, which does the migration under test.
        auto c = init_db(dir_ / "lmv.db");
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
        // After a failed start an unopened connection is returned; the EXPECT above has already
        // recorded the reason.
        return c ? std::move(*c) : Connection();
    }
    // The ten display columns on one line, separated by spaces, in the order of this select. quote
    // keeps '' apart from NULL, which is what tells a migrated row from an untouched one.
    static std::string row(Connection& c, int id) {
        return one(c, "SELECT quote(display_name) || ' ' || quote(title_name) || ' ' || quote(plus_mode) || ' ' || "
                      "quote(hdr_map) || ' ' || quote(sao_enabled) || ' ' || quote(bloom_enabled) || ' ' || "
                      "quote(anim_mode) || ' ' || quote(intro_text) || ' ' || quote(intro_audio) || ' ' || "
                      "quote(intro_mode) FROM exhibits WHERE id = " + std::to_string(id));
    }
    static std::vector<std::string> side(Connection& c, const std::string& sql) { return column0(c, sql); }
    fs::path dir_;
};

TEST_F(MigrateTest, ExhibitColumns) {
    // Once a text parses, missing or mistyped values get a fallback and the text columns become ''
    // instead of NULL. Only a true boolean turns plus mode on, so "plus": 1 gives 0. The switches
    // for sao and bloom work the other way and stay 1 unless stu is false, even for "sao": 3.
    // Valid JSON that is no object is migrated with fallbacks throughout, while text that does not
    // parse leaves plus_mode NULL; the 1 1 'loop' in its row are column defaults.
    struct Case { const char* config; const char* row; } cases[] = {
        {R"({"name": "Lamp", "plus": true, "sao": {"stu": false}})",
         "'Lamp' 0 1 '' 0 1 'loop' '' '' 'once'"},
        {R"({"plus": 1})", "'' 0 0 '' 1 1 'loop' '' '' 'once'"},
        {"[1, 2]", "'' 0 0 '' 1 1 'loop' '' '' 'once'"},
        {"5", "'' 0 0 '' 1 1 'loop' '' '' 'once'"},
        {R"({"name": " N ", "title_name": true, "hdrmap": "h.hdr", "bloom": {"stu": false}, "sao": 3,)"
         R"( "anim": {"mode": "once"}, "intro": {"text": "t", "audio": "a.mp3", "mode": 7}})",
         "' N ' 1 0 'h.hdr' 1 0 'once' 't' 'a.mp3' 'once'"},
        {R"({"name": null, "anim": {"mode": null}, "intro": "x"})", "'' 0 0 '' 1 1 'loop' '' '' 'once'"},
        {"{not json", "NULL 0 NULL NULL 1 1 'loop' NULL NULL 'once'"},
    };
    std::vector<std::string> configs;
    for (auto& c : cases) configs.push_back(c.config);
    auto c = start_with(configs);
    for (size_t i = 0; i < configs.size(); ++i) EXPECT_EQ(row(c, static_cast<int>(i + 1)), cases[i].row) << cases[i].config;
    // Migration copies out of the stored text and does not rewrite it.
    EXPECT_EQ(one(c, "SELECT config_json FROM exhibits WHERE id = 1"), cases[0].config);  // untouched
    // Joins four counts as text, so 0000 means that none of the side tables received a row.
    EXPECT_EQ(one(c, "SELECT count(*) FROM exhibit_plus_anim") + one(c, "SELECT count(*) FROM exhibit_plus_tpoints") +
                  one(c, "SELECT count(*) FROM exhibit_plus_buttons") + one(c, "SELECT count(*) FROM exhibit_images"),
              "0000");
}

TEST_F(MigrateTest, AnimationRows) {
    // A row is made only with at least four spite and two idel entries; extra ones are ignored. A
    // missing fps becomes 30. An entry that is no usable integer takes the fallback of its
    // position: "x" in second place gives 50, null in fourth gives 100, and 9223372036854775808,
    // one too large for 64 signed bits, gives 200. Integers that do fit keep only their low 32
    // bits, so 4294967297 becomes 1 and 2147483648 becomes -2147483648.
    struct Case { const char* anim; const char* row; } cases[] = {
        {R"({"fps": 24, "spite": [1, 40, 41, 80], "idel": [81, 120]})", "24 1 40 41 80 81 120"},
        {R"({"spite": [5, 6, 7, 8], "idel": [9, 10]})", "30 5 6 7 8 9 10"},
        {R"({"spite": [1, 2, 3], "idel": [9, 10]})", nullptr},
        {R"({"spite": [1, 2, 3, 4], "idel": [9]})", nullptr},
        {R"({"fps": 30.0, "spite": [1, "x", 3, null, 99], "idel": [4294967297, 9223372036854775808, 5]})", "30 1 50 3 100 1 200"},
        {R"({"fps": -1, "spite": [2147483648, 0, 0, 0], "idel": [0, 0]})", "-1 -2147483648 0 0 0 0 0"},
        {"[1]", nullptr},
    };
    std::vector<std::string> configs;
    // Each case is only the value of plus_anim, so it is wrapped into a complete object here.
    for (auto& c : cases) configs.push_back(std::string(R"({"plus_anim": )") + c.anim + "}");
    auto c = start_with(configs);
    for (size_t i = 0; i < configs.size(); ++i) {
        auto got = side(c, "SELECT fps || ' ' || spite_start || ' ' || spite_end || ' ' || assemble_start || ' ' || assemble_end || ' ' || idle_start || ' ' || idle_end "
                           "FROM exhibit_plus_anim WHERE exhibit_id = " + std::to_string(i + 1));
        // A null row means that no animation row may exist at all, which differs from a row filled
        // with fallbacks.
        if (!cases[i].row) EXPECT_TRUE(got.empty()) << cases[i].anim;
        else EXPECT_EQ(got, std::vector<std::string>{cases[i].row}) << cases[i].anim;
    }
    // The joined text above would look the same for numbers stored as text, so the storage type is
    // checked separately.
    EXPECT_EQ(one(c, "SELECT typeof(fps) || typeof(spite_start) FROM exhibit_plus_anim WHERE exhibit_id = 1"), "integerinteger");
}

TEST_F(MigrateTest, PointsButtonsImages) {
    // The second exhibit has the wrong container for every list: an array for buttons and for
    // touch points, an object for pictures. It must yield no side rows and still be marked as
    // migrated.
    auto c = start_with({
        R"({"plus_tpoints": {"pt_02": {}, "pt_01": {"screenPos": {"x": 1}, "videoPos": {"x": 12, "y": "40px"}, "damping": 0.25, "name": "N"}, "pt_03": 5},)"
        R"( "buttons": {"b": {"video": "b.mp4"}, "a": {"mode": "loop"}},)"
        R"( "im": ["x.MP4", 3, {"path": "y.jpg"}, {"file_name": "z.webm", "type": "IMAGE", "viewerPos": {"x": 4.5}}]})",
        R"({"buttons": [{"video": "v"}], "im": {"path": "a.png"}, "plus_tpoints": []})",
    });
    // Keys are visited in sorted order, so pt_01 gets the first id although pt_02 is written
    // first, and sort_order stays 0. A value that is no object, such as 5 for pt_03, still makes a
    // row of fallbacks. The number 12 for the video x position becomes '' because only text is
    // taken there, while "40px" is kept.
    EXPECT_EQ(side(c, "SELECT point_key || ' ' || quote(name) || ' ' || quote(info) || ' ' || quote(screen_pos_x) || ' ' || quote(screen_pos_y) || ' ' || "
                      "quote(damping) || ' ' || quote(focus_scale) || ' ' || quote(video) || ' ' || quote(video_pos_x) || ' ' || quote(video_pos_y) || ' ' || "
                      "quote(audio) || ' ' || quote(audio_mode) || ' ' || quote(text) || ' ' || sort_order FROM exhibit_plus_tpoints ORDER BY id"),
              (std::vector<std::string>{
                  "pt_01 'N' '' 1.0 0.5 0.25 2.0 '' '' '40px' '' 'once' '' 0",
                  "pt_02 '' '' 0.5 0.5 0.3 2.0 '' '' '' '' 'once' '' 0",
                  "pt_03 '' '' 0.5 0.5 0.3 2.0 '' '' '' '' 'once' '' 0"}));
    EXPECT_EQ(side(c, "SELECT exhibit_id || ' ' || label || ' ' || quote(video) || ' ' || mode || ' ' || sort_order FROM exhibit_plus_buttons ORDER BY id"),
              (std::vector<std::string>{"1 a '' loop 0", "1 b 'b.mp4' once 0"}));
    // Pictures keep their array index as sort_order. The entry 3 is dropped but leaves its gap, so
    // the order runs 0, 2, 3. Unlike the video position of a touch point, a number is accepted
    // here and 4.5 becomes 4.5px. The stated type IMAGE wins over the .webm extension.
    EXPECT_EQ(side(c, "SELECT exhibit_id || ' ' || file_name || ' ' || item_type || ' ' || viewer_pos_x || ' ' || viewer_pos_y || ' ' || sort_order FROM exhibit_images ORDER BY id"),
              (std::vector<std::string>{"1 x.MP4 video 0px 0px 0", "1 y.jpg image 0px 0px 2", "1 z.webm image 4.5px 0px 3"}));
    EXPECT_EQ(one(c, "SELECT plus_mode FROM exhibits WHERE id = 2"), "0");
}

TEST_F(MigrateTest, BlobAndInvalidUtf8AreSkippedNotFatal) {
    {
        auto c = open_or_die(dir_ / "lmv.db");
        // The two unreadable rows come first by id, so the good row is reached only if they are
        // passed over instead of ending the start with an error.
        exec_or_die(c, "INSERT INTO exhibits (id, project_name, config_json, plus_mode) VALUES "
                       "(1, 'blob', x'7b7d', NULL), (2, 'bad', CAST(x'7b226e616d65223a22ff227d' AS TEXT), NULL), "
                       "(3, 'good', '{\"plus\":true}', NULL)");
    }
    auto c = init_db(dir_ / "lmv.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    // The skipped rows keep NULL because this insert set it by name; rows that hold a column
    // default keep the default instead, as in the older-format test above.
    EXPECT_EQ(column0(*c, "SELECT project_name || ' ' || quote(plus_mode) FROM exhibits ORDER BY id"),
              (std::vector<std::string>{"blob NULL", "bad NULL", "good 1"}));
}

TEST_F(MigrateTest, FailureMidwayLeavesNoHalfMigratedExhibit) {
    {
        auto c = open_or_die(dir_ / "lmv.db");
        // The trigger makes the database refuse one particular label, which produces an error in
        // the middle of migrating an exhibit.
        exec_or_die(c, "CREATE TRIGGER no_bad_buttons BEFORE INSERT ON exhibit_plus_buttons WHEN NEW.label = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'button refused'); END");
        // In the second exhibit, label a sorts before boom, so its button is inserted before the
        // refusal. The first exhibit comes before the failure and the third after it.
        exec_or_die(c, R"(INSERT INTO exhibits (id, project_name, config_json, plus_mode) VALUES
            (1, 'first', '{"plus":true,"buttons":{"ok":{}}}', NULL),
            (2, 'second', '{"plus":true,"name":"S","plus_anim":{"spite":[1,2,3,4],"idel":[5,6]},"buttons":{"a":{},"boom":{}}}', NULL),
            (3, 'third', '{"plus":true}', NULL))");
    }
    auto failed = init_db(dir_ / "lmv.db");
    ASSERT_FALSE(failed.has_value());
    // The message raised by the trigger reaches the caller of init_db unchanged.
    EXPECT_EQ(failed.error(), "button refused");
    {
        // Opened without init_db, since another start would try the migration again and hide the
        // state the failure left.
        auto c = open_or_die(dir_ / "lmv.db");
        // Each exhibit is moved as a unit: the first is complete, the second is back to its old
        // state in every table, and the third was not reached. Because plus_mode is NULL again,
        // the next start can tell that the second still has to be done.
        EXPECT_EQ(column0(c, "SELECT project_name || ' ' || quote(plus_mode) || ' ' || quote(display_name) FROM exhibits ORDER BY id"),
                  (std::vector<std::string>{"first 1 ''", "second NULL NULL", "third NULL NULL"}));
        EXPECT_EQ(one(c, "SELECT count(*) FROM exhibit_plus_anim"), "0");
        // Button a of the second exhibit was undone together with its columns; only the button of
        // the finished first exhibit remains.
        EXPECT_EQ(column0(c, "SELECT exhibit_id || label FROM exhibit_plus_buttons"), std::vector<std::string>{"1ok"});
        exec_or_die(c, "DROP TRIGGER no_bad_buttons");
    }
    // With the trigger gone, the start picks up the exhibits whose plus_mode is still NULL.
    auto c = init_db(dir_ / "lmv.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(column0(*c, "SELECT project_name || ' ' || quote(plus_mode) || ' ' || quote(display_name) FROM exhibits ORDER BY id"),
              (std::vector<std::string>{"first 1 ''", "second 1 'S'", "third 1 ''"}));
    // The first exhibit still has a single ok button, so it was not migrated again, and the second
    // has one of each label even though this was its second attempt.
    EXPECT_EQ(column0(*c, "SELECT exhibit_id || label FROM exhibit_plus_buttons ORDER BY id"),
              (std::vector<std::string>{"1ok", "2a", "2boom"}));
    EXPECT_EQ(one(*c, "SELECT count(*) FROM exhibit_plus_anim"), "1");
}

TEST(RealText, Shortest) {
    // The text is the shortest decimal form that gives the same double, written without an
    // exponent and without .0 for whole numbers: 2.0 becomes 2, and 1e20 is a one followed by
    // twenty zeros.
    EXPECT_EQ(real_text(2.0), "2");
    EXPECT_EQ(real_text(0.3), "0.3");
    EXPECT_EQ(real_text(0.5), "0.5");
    EXPECT_EQ(real_text(1e20), "100000000000000000000");
    EXPECT_EQ(real_text(1e-7), "0.0000001");
    EXPECT_EQ(real_text(-12.25), "-12.25");
    // Floating values bound by any statement take the same decimal text.
    EXPECT_EQ(real(1e20).text, "100000000000000000000");
    EXPECT_EQ(real(2.0).text, "2");
}

}  // namespace
}  // namespace lmv::db
