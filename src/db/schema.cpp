/*
 * Opens the SQLite library file and brings its schema and stored data up to the current form, so
 * the same code serves a new file and one made earlier. init_db runs the whole sequence: tables,
 * added columns, seed settings, indexes, then the move of each exhibit's config_json into columns
 * and side tables. The steps can be repeated at each start, because they create, add or seed just
 * what is absent. A NULL plus_mode is the state that ties add_display_columns to
 * migrate_config_json: it marks an exhibit whose text is still to be moved. Failures travel up as
 * Status or Result, and the first one ends init_db.
 */
#include "db/schema.hpp"

#include <charconv>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/media_item.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace lmv::db {
namespace {

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added here reaches older
// files only if kExhibitColumns lists it too. A row inserted without plus_mode reads 1, not NULL,
// and so is not picked up by migrate_config_json.
constexpr std::string_view kCreateExhibits = R"(CREATE TABLE IF NOT EXISTS exhibits (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                project_name TEXT NOT NULL UNIQUE,
                description TEXT,
                preview_path TEXT,
                model_path TEXT,
                video_path TEXT,
                item_type TEXT NOT NULL DEFAULT 'm3d',
                audio_path TEXT,
                config_json TEXT,  -- 完整配置 JSON
                sort_order INTEGER DEFAULT 0,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                -- 新增: 常用配置字段(便于查询)
                display_name TEXT,  -- 展示名称(name字段)
                title_name INTEGER DEFAULT 0,  -- 是否显示标题
                plus_mode INTEGER DEFAULT 1,  -- 是否启用Plus模式(默认启用)
                hdr_map TEXT,  -- HDR环境贴图
                sao_enabled INTEGER DEFAULT 1,  -- SAO启用
                bloom_enabled INTEGER DEFAULT 1,  -- Bloom启用
                anim_mode TEXT DEFAULT 'loop',  -- 动画模式
                intro_text TEXT,  -- 介绍文本
                intro_audio TEXT,  -- 介绍音频
                intro_mode TEXT DEFAULT 'once',  -- 介绍播放模式
                is_default INTEGER DEFAULT 0,  -- 是否为默认显示产品(0=否, 1=是)
                is_enabled INTEGER DEFAULT 1,  -- 是否启用(0=禁用, 1=启用)
                folder_name TEXT UNIQUE  -- 实际文件夹名称(随机生成，不可修改)
              ))";

// UNIQUE(exhibit_id, point_key) is what gives INSERT OR REPLACE its effect here: a second row with
// the same key replaces the first. The screen position is REAL, while the video position is kept
// as text. In SQLite the cascade takes effect only on a connection with foreign key enforcement
// switched on.
constexpr std::string_view kCreateTpoints = R"(CREATE TABLE IF NOT EXISTS exhibit_plus_tpoints (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                exhibit_id INTEGER NOT NULL,
                point_key TEXT NOT NULL,  -- 标注点标识(pt_01等)
                name TEXT,  -- 标注点名称
                info TEXT,  -- 标注点信息
                screen_pos_x REAL DEFAULT 0.5,
                screen_pos_y REAL DEFAULT 0.5,
                damping REAL DEFAULT 0.3,
                focus_scale REAL DEFAULT 2.0,
                video TEXT,  -- 关联视频
                video_pos_x TEXT,
                video_pos_y TEXT,
                audio TEXT,  -- 关联音频
                audio_mode TEXT DEFAULT 'once',
                text TEXT,  -- 介绍文本
                sort_order INTEGER DEFAULT 0,
                FOREIGN KEY (exhibit_id) REFERENCES exhibits(id) ON DELETE CASCADE,
                UNIQUE(exhibit_id, point_key)
              ))";

// Nothing but the id is unique, so INSERT OR REPLACE without an id adds a row each time. Repeating
// the move for an exhibit would double its buttons; the plus_mode mark and HeldRows keep that from
// happening.
constexpr std::string_view kCreateButtons = R"(CREATE TABLE IF NOT EXISTS exhibit_plus_buttons (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                exhibit_id INTEGER NOT NULL,
                label TEXT NOT NULL,  -- 按钮标签
                video TEXT,  -- 关联视频
                mode TEXT DEFAULT 'once',  -- 播放模式
                sort_order INTEGER DEFAULT 0,
                FOREIGN KEY (exhibit_id) REFERENCES exhibits(id) ON DELETE CASCADE
              ))";

// The UNIQUE exhibit_id allows one row of frame ranges per exhibit, and a replacing insert takes
// the place of the earlier row.
constexpr std::string_view kCreateAnim = R"(CREATE TABLE IF NOT EXISTS exhibit_plus_anim (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                exhibit_id INTEGER NOT NULL UNIQUE,
                fps INTEGER DEFAULT 30,
                spite_start INTEGER,  -- 拆解开始帧
                spite_end INTEGER,  -- 拆解结束帧
                assemble_start INTEGER,  -- 合并开始帧
                assemble_end INTEGER,  -- 合并结束帧
                idle_start INTEGER,  -- 待机开始帧
                idle_end INTEGER,  -- 待机结束帧
                FOREIGN KEY (exhibit_id) REFERENCES exhibits(id) ON DELETE CASCADE
              ))";

// Columns listed in kImageColumns must keep the same definitions there, or new and older files
// would differ in their defaults.
constexpr std::string_view kCreateImages = R"(CREATE TABLE IF NOT EXISTS exhibit_images (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                exhibit_id INTEGER NOT NULL,
                file_name TEXT NOT NULL,
                item_type TEXT NOT NULL DEFAULT 'image',
                viewer_pos_x TEXT DEFAULT '0px',
                viewer_pos_y TEXT DEFAULT '0px',
                sort_order INTEGER DEFAULT 0,
                FOREIGN KEY (exhibit_id) REFERENCES exhibits(id) ON DELETE CASCADE
              ))";

constexpr std::string_view kCreateBackgrounds = R"(CREATE TABLE IF NOT EXISTS backgrounds (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL UNIQUE,
                preview_path TEXT,
                src_path TEXT NOT NULL,
                item_type TEXT NOT NULL DEFAULT 'img',
                sort_order INTEGER DEFAULT 0
              ))";

// The primary key on key is the conflict that kSeedSettings relies on to leave an existing setting
// alone.
constexpr std::string_view kCreateSettings = R"(CREATE TABLE IF NOT EXISTS settings (
                key TEXT PRIMARY KEY,
                value TEXT,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
              ))";

// Runs at each start. A key that is already present keeps its value, while one that was deleted
// comes back with the value given here. Values are text, including numbers and switches.
constexpr std::string_view kSeedSettings =
    "INSERT OR IGNORE INTO settings (key, value) VALUES "
    "('loop_time', '8.5'), "
    "('page_scale', '1.0'), "
    "('background_music', ''), "
    "('background_music_volume', '20'), "
    "('bloom_enabled', 'true'), "
    "('sao_enabled', 'true'), "
    "('startup_fullscreen', 'true'), "
    "('auto_start', 'false'), "
    "('project_dir', 'sitepack')";

constexpr std::string_view kCreateAssets = R"(CREATE TABLE IF NOT EXISTS asset_library (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                asset_type TEXT NOT NULL,
                name TEXT NOT NULL,
                original_name TEXT NOT NULL,
                file_path TEXT NOT NULL,
                preview_path TEXT,
                file_size INTEGER DEFAULT 0,
                tags TEXT DEFAULT '[]',
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP
              ))";

// Each index is matched by name alone: changing the columns under an existing name has no effect
// on a file that already has that index, so a changed index needs a new name.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_exhibits_sort ON exhibits(sort_order)",
    "CREATE INDEX IF NOT EXISTS idx_backgrounds_sort ON backgrounds(sort_order)",
    "CREATE INDEX IF NOT EXISTS idx_tpoints_exhibit ON exhibit_plus_tpoints(exhibit_id)",
    "CREATE INDEX IF NOT EXISTS idx_buttons_exhibit ON exhibit_plus_buttons(exhibit_id)",
    "CREATE INDEX IF NOT EXISTS idx_asset_type ON asset_library(asset_type)",
};

// One column for ALTER TABLE. Both parts are pasted into the SQL text, since SQLite cannot bind
// identifiers or definitions as parameters, so they must be constants and not outside input.
struct AddedColumn {
    std::string_view name;
    std::string_view definition;
};

// Columns added to files made before they existed. folder_name is added without UNIQUE:
// SQLite cannot add a UNIQUE column, so older files keep it non-unique.
constexpr AddedColumn kExhibitColumns[] = {
    {"display_name", "TEXT"},
    {"title_name", "INTEGER DEFAULT 0"},
    {"plus_mode", "INTEGER DEFAULT 1"},
    {"hdr_map", "TEXT"},
    {"sao_enabled", "INTEGER DEFAULT 1"},
    {"bloom_enabled", "INTEGER DEFAULT 1"},
    {"anim_mode", "TEXT DEFAULT 'loop'"},
    {"intro_text", "TEXT"},
    {"intro_audio", "TEXT"},
    {"intro_mode", "TEXT DEFAULT 'once'"},
    {"is_default", "INTEGER DEFAULT 0"},
    {"is_enabled", "INTEGER DEFAULT 1"},
    {"folder_name", "TEXT"},
};

// SQLite accepts a NOT NULL column in ALTER TABLE only with a default that is not NULL, so the
// default of item_type cannot be dropped.
constexpr AddedColumn kImageColumns[] = {
    {"item_type", "TEXT NOT NULL DEFAULT 'image'"},
    {"viewer_pos_x", "TEXT DEFAULT '0px'"},
    {"viewer_pos_y", "TEXT DEFAULT '0px'"},
};

// Compares the list with the live table and adds what is absent, for example "ALTER TABLE exhibits
// ADD COLUMN hdr_map TEXT". The table must exist already. It opens no transaction itself, so a
// failure halfway keeps the earlier columns unless the caller rolls back.
template <size_t N>
Status add_missing_columns(Connection& c, std::string_view table, const AddedColumn (&cols)[N]) {
    for (const auto& col : cols) {
        LMV_TRY(bool present, column_exists(c, table, col.name));
        if (present) continue;
        LMV_TRY_VOID(exec_single(c, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col.name, col.definition)));
        LMV_INFO("app_lib", "已添加列 {} 到 {} 表", col.name, table);
    }
    return {};
}

// The stored configuration text of column `col` as the move reads it: a value stored as a BLOB,
// text that is not UTF-8, nesting past the limit or text that does not parse give nothing.
std::optional<json> stored_document(const Statement& st, int col) {
    // The type is asked before the text is read, because SQLite converts a BLOB or a number when
    // asked for text, and the stored type could then no longer be told.
    if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
    auto s = st.column_text(col);
    // Both checks come before the parser, so text nested too deeply never reaches it.
    if (!util::is_valid_utf8(s) || !util::json_depth_ok(s)) return std::nullopt;
    // The false argument turns parse exceptions off, and a failure comes back as a discarded
    // value. Text that is valid JSON but not an object, such as [1] or null, is still returned as
    // a document; callers that need an object must test for it.
    auto parsed = json::parse(s, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// A file from before the display columns keeps each exhibit's display settings only in its
// config_json. Added, the columns would read their defaults, and plus_mode's default (1) would
// mark every such row as moved already: the first editor load would show the defaults and its
// save would overwrite the stored name and switches. So the rows whose stored text the move can
// read as a JSON object lose the mark when the columns arrive, in the same transaction, and
// migrate_config_json fills the columns from their text. Every other row keeps the defaults, as
// before: one whose text the move cannot read would otherwise keep a NULL plus_mode for good,
// which shows plus mode off. The text is judged by the move's own reader, not by the database's
// (which takes numbers past the range of a double, BLOBs, text that is not UTF-8 and deeper
// nesting).
Status add_display_columns(Connection& c) {
    // Must be read before the columns are added; afterwards plus_mode is present in every case and
    // the older file could not be recognised.
    LMV_TRY(bool marked, column_exists(c, "exhibits", "plus_mode"));
    LMV_TRY_VOID(c.exec("BEGIN"));
    // The steps sit in a lambda so that an early return from LMV_TRY leaves only the lambda and
    // still reaches the commit or rollback below.
    auto steps = [&]() -> Status {
        LMV_TRY_VOID(add_missing_columns(c, "exhibits", kExhibitColumns));
        if (marked) return {};
        // The ids are collected first and updated after the SELECT has gone out of scope, since
        // SQLite does not define whether a running SELECT sees rows changed in its own table.
        std::vector<int64_t> objects;
        {
            LMV_TRY(auto st, c.prepare("SELECT id, config_json FROM exhibits WHERE config_json IS NOT NULL"));
            for (;;) {
                LMV_TRY(bool more, st.step());
                if (!more) break;
                auto doc = stored_document(st, 1);
                if (doc && doc->is_object()) objects.push_back(st.column_int(0));
            }
        }
        for (int64_t id : objects)
            LMV_TRY_VOID(execute(c, "UPDATE exhibits SET plus_mode = NULL WHERE id = ?1", {integer(id)}));
        return {};
    };
    Status st = steps();
    if (st) st = c.exec("COMMIT");
    // Covers a failed step and a failed COMMIT alike. The rollback's own result is dropped so that
    // the caller gets the first error.
    if (!st) (void)c.exec("ROLLBACK");
    return st;
}

// ---- configuration JSON migration ------------------------------------------------------

const json* member(const json& j, std::string_view key) {
    // A value that is not an object is treated like an object without the key, so lookups can be
    // chained over malformed input. The pointer refers into j and is good only while that document
    // lives unchanged.
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A missing key and a value of another type both give the fallback: the number 5 as a name becomes
// "". An empty string in the document is kept and does not turn into the fallback.
std::string text_or(const json* v, std::string_view fallback = "") {
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// Only JSON true and false count. A 1 or "true" in the document gives the fallback.
Value flag(const json* v, bool fallback) {
    bool b = v && v->is_boolean() ? v->get<bool>() : fallback;
    return integer(b ? 1 : 0);
}

// Passes the number as decimal text from real_text. The columns it is used for are declared REAL,
// so SQLite turns the text back into a number on insert.
Value number_or(const json* v, double fallback) {
    return text(real_text(v && v->is_number() ? v->get<double>() : fallback));
}

// A frame number: a JSON integer in the signed 64-bit range, else the default; then its low
// 32 bits as a signed value.
Value frame(const json* v, int64_t fallback) {
    int64_t x = fallback;
    // In nlohmann::json is_number_integer is also true for unsigned values, hence the exclusion.
    // Parsed negative numbers take this branch and non-negative ones the next. A number written
    // 30.0 is a float and gets the fallback.
    if (v && v->is_number_integer() && !v->is_number_unsigned()) x = v->get<int64_t>();
    else if (v && v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        x = static_cast<int64_t>(v->get<uint64_t>());
    // Larger values wrap instead of failing: 4294967297 is stored as 1 and 4294967295 as -1.
    return integer(static_cast<int32_t>(static_cast<uint32_t>(x)));
}

// Runs one writing statement with bound values. For numbered placeholders SQLite reports the
// highest number, so ?1 to ?11 need 11 arguments. SQLite reads an unbound parameter as NULL, which
// is why a mismatch stops here before anything is written.
Status run(Connection& c, std::string_view sql, const std::vector<Value>& args) {
    LMV_TRY(auto st, c.prepare(sql));
    if (sqlite3_bind_parameter_count(st.handle()) != static_cast<int>(args.size()))
        return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", args.size(),
                                sqlite3_bind_parameter_count(st.handle())));
    LMV_TRY_VOID(st.bind_all(args));
    // The count of changed rows is ignored, so an UPDATE whose id matches nothing counts as
    // success.
    LMV_TRY(int changed, st.run());
    (void)changed;
    return {};
}

// The exhibits that already have rows in each side table when the move begins. A library from
// before the display columns may hold such rows beside its stored text (pictures above all); they
// are what it showed, and the move leaves such a table as it is for that exhibit instead of adding
// the text's copies to it.
struct HeldRows {
    std::unordered_set<int64_t> anim, points, buttons, images;
};

// Takes one snapshot for the whole move. It stays valid while exhibits are moved, because
// migrate_one inserts only under its own exhibit's id and each id is handled once.
Result<HeldRows> held_rows(Connection& c) {
    HeldRows h;
    for (auto [table, into] : {std::pair{"exhibit_plus_anim", &h.anim}, std::pair{"exhibit_plus_tpoints", &h.points},
                               std::pair{"exhibit_plus_buttons", &h.buttons}, std::pair{"exhibit_images", &h.images}}) {
        LMV_TRY(auto st, c.prepare(fmt::format("SELECT DISTINCT exhibit_id FROM {}", table)));
        for (;;) {
            LMV_TRY(bool more, st.step());
            if (!more) break;
            into->insert(st.column_int(0));
        }
    }
    return h;
}

// Writes one exhibit's document into its columns and side tables, and expects the caller to hold a
// transaction, as it returns at the first failure with earlier writes in place. The held test is
// made per table: an exhibit that already has pictures still gets its points and buttons from the
// text.
Status migrate_one(Connection& c, int64_t id, const json& doc, const HeldRows& held) {
    const json* sao = member(doc, "sao");
    const json* bloom = member(doc, "bloom");
    const json* anim = member(doc, "anim");
    const json* intro = member(doc, "intro");
    // Setting plus_mode to 0 or 1 also clears the NULL mark, so this exhibit is not selected again
    // once committed. A document {"name":"A"} gives display_name A, plus_mode 0, both effects 1,
    // anim_mode loop and intro_mode once. An absent "plus" means off here, although the column
    // default is 1.
    LMV_TRY_VOID(run(c,
                     "UPDATE exhibits SET display_name = ?1, title_name = ?2, plus_mode = ?3, hdr_map = ?4, "
                     "sao_enabled = ?5, bloom_enabled = ?6, anim_mode = ?7, intro_text = ?8, intro_audio = ?9, "
                     "intro_mode = ?10 WHERE id = ?11",
                     {text(text_or(member(doc, "name"))), flag(member(doc, "title_name"), false),
                      flag(member(doc, "plus"), false), text(text_or(member(doc, "hdrmap"))),
                      flag(sao ? member(*sao, "stu") : nullptr, true),
                      flag(bloom ? member(*bloom, "stu") : nullptr, true),
                      text(text_or(anim ? member(*anim, "mode") : nullptr, "loop")),
                      text(text_or(intro ? member(*intro, "text") : nullptr)),
                      text(text_or(intro ? member(*intro, "audio") : nullptr)),
                      text(text_or(intro ? member(*intro, "mode") : nullptr, "once")), integer(id)}));

    if (const json* pa = member(doc, "plus_anim"); pa && !held.anim.count(id)) {
        const json* spite = member(*pa, "spite");
        const json* idel = member(*pa, "idel");
        // The sizes are tested before the elements are indexed. A missing or short array means no
        // row at all, whereas an element of the wrong type gets its own default. For example,
        // spite [1, 50, 51, 100] gives spite 1 to 50 and assemble 51 to 100.
        if (spite && spite->is_array() && spite->size() >= 4 && idel && idel->is_array() && idel->size() >= 2) {
            LMV_TRY_VOID(run(c,
                             "INSERT OR REPLACE INTO exhibit_plus_anim (exhibit_id, fps, spite_start, spite_end, "
                             "assemble_start, assemble_end, idle_start, idle_end) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                             {integer(id), frame(member(*pa, "fps"), 30), frame(&(*spite)[0], 1),
                              frame(&(*spite)[1], 50), frame(&(*spite)[2], 51), frame(&(*spite)[3], 100),
                              frame(&(*idel)[0], 101), frame(&(*idel)[1], 200)}));
        }
    }

    if (const json* pts = member(doc, "plus_tpoints"); pts && pts->is_object() && !held.points.count(id)) {
        // The ids follow the key order, in which "pt_10" comes before "pt_2". sort_order is not
        // written, so every moved point has 0 there.
        for (auto it = pts->begin(); it != pts->end(); ++it) {  // keys in byte order
            const json& p = it.value();
            // A point that is not an object, or has no usable screenPos, still gets a row: the
            // position falls back to 0.5, 0.5 and the texts to "".
            const json* sp = member(p, "screenPos");
            const json* vp = member(p, "videoPos");
            LMV_TRY_VOID(run(c,
                             "INSERT OR REPLACE INTO exhibit_plus_tpoints (exhibit_id, point_key, name, info, "
                             "screen_pos_x, screen_pos_y, damping, focus_scale, video, video_pos_x, video_pos_y, "
                             "audio, audio_mode, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                             "?13, ?14)",
                             {integer(id), text(it.key()), text(text_or(member(p, "name"))),
                              text(text_or(member(p, "info"))), number_or(sp ? member(*sp, "x") : nullptr, 0.5),
                              number_or(sp ? member(*sp, "y") : nullptr, 0.5), number_or(member(p, "damping"), 0.3),
                              number_or(member(p, "focusScale"), 2.0), text(text_or(member(p, "video"))),
                              text(text_or(vp ? member(*vp, "x") : nullptr)),
                              text(text_or(vp ? member(*vp, "y") : nullptr)), text(text_or(member(p, "audio"))),
                              text(text_or(member(p, "audioMode"), "once")), text(text_or(member(p, "text")))}));
        }
    }

    if (const json* buttons = member(doc, "buttons"); buttons && buttons->is_object() && !held.buttons.count(id)) {
        // The key of each entry becomes the label, and an entry that is not an object still makes
        // a button, with no video and mode once.
        for (auto it = buttons->begin(); it != buttons->end(); ++it) {
            const json& b = it.value();
            LMV_TRY_VOID(run(c, "INSERT OR REPLACE INTO exhibit_plus_buttons (exhibit_id, label, video, mode) VALUES (?1, ?2, ?3, ?4)",
                             {integer(id), text(it.key()), text(text_or(member(b, "video"))),
                              text(text_or(member(b, "mode"), "once"))}));
        }
    }

    if (const json* im = member(doc, "im"); im && im->is_array() && !held.images.count(id)) {
        for (size_t pos = 0; pos < im->size(); ++pos) {
            auto item = parse_media_item((*im)[pos]);
            // With three entries of which the second cannot be read, the rows get sort_order 0 and
            // 2, so the rest keep their places from the document.
            if (!item) continue;  // the position still counts
            LMV_TRY_VOID(run(c,
                             "INSERT OR REPLACE INTO exhibit_images (exhibit_id, file_name, item_type, viewer_pos_x, "
                             "viewer_pos_y, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             {integer(id), text(item->path), text(item->kind), text(item->x), text(item->y),
                              integer(static_cast<int64_t>(pos))}));
        }
    }
    return {};
}

}  // namespace

// Gives other units the same settings statement, so the table has one definition. Only the view is
// copied; the literal behind it lives as long as the program.
const std::string_view kCreateSettingsSql = kCreateSettings;

// Without a precision, to_chars gives the shortest digits that read back as the same double, and
// the fixed format rules out an exponent: 0.3 gives "0.3", 2.0 gives "2" and 1e21 gives a 1 with
// 21 zeros.
std::string real_text(double d) {
    // Large enough for any finite double in fixed form: the greatest has 309 digits before the
    // point, and the tiniest need somewhat over 320 characters.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", d);
    return std::string(buf, end);
}

// Executes one statement that takes no parameters and returns no rows. A single step is enough,
// because SQLite runs such a statement to its end in the first one.
Status exec_single(Connection& c, std::string_view sql) {
    LMV_TRY(auto st, c.prepare(sql));
    if (int n = sqlite3_bind_parameter_count(st.handle()); n != 0)
        return fail(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n));
    // A row here means the SQL was a query, which would be left half read, so it is reported as an
    // error.
    LMV_TRY(bool row, st.step());
    if (row) return fail("Execute returned results - did you mean to call query?");
    return {};
}

Result<bool> column_exists(Connection& c, std::string_view table, std::string_view column) {
    LMV_TRY(auto st, c.prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?"));
    LMV_TRY_VOID(st.bind_all({text(std::string(table)), text(std::string(column))}));
    LMV_TRY(bool row, st.step());
    if (!row) return fail(kNoRows);
    return st.column_int(0) > 0;
}

// Moves the text of each marked exhibit in two passes: first all documents are read into memory,
// then they are written one by one. The SELECT filters on plus_mode, which the writes change, so
// it has to be finished before they begin.
Status migrate_config_json(Connection& c) {
    std::vector<std::pair<int64_t, std::optional<json>>> rows;
    {
        LMV_TRY(auto st, c.prepare("SELECT id, config_json FROM exhibits WHERE config_json IS NOT NULL AND plus_mode IS NULL"));
        if (sqlite3_bind_parameter_count(st.handle()) != 0) return fail("Wrong number of parameters passed to query");
        for (;;) {
            LMV_TRY(bool more, st.step());
            if (!more) break;
            if (st.column_type(0) != SQLITE_INTEGER) return fail("Invalid column type at index: 0, name: id");
            int64_t id = st.column_int(0);
            // A value stored as a BLOB or as text that is not UTF-8 counts as text that does not
            // parse: skipped now and seen again next start, never a reason not to start.
            rows.emplace_back(id, stored_document(st, 1));
        }
    }
    // The usual case once everything is moved: the side tables are not even read.
    if (rows.empty()) return {};
    LMV_TRY(auto held, held_rows(c));
    for (auto& [id, doc] : rows) {
        if (!doc) continue;
        // One transaction per exhibit: all of its rows land, or none do and plus_mode stays NULL
        // so the exhibit is retried at the next start.
        LMV_TRY_VOID(c.exec("BEGIN"));
        // The error ends the loop and, through init_db, the opening of the database. Exhibits
        // committed before it stay moved, and the next run goes on with those still marked.
        if (auto st = migrate_one(c, id, *doc, held); !st) {
            (void)c.exec("ROLLBACK");
            return st;
        }
        // A COMMIT that fails, for instance because the file is busy, can leave the transaction
        // open, so it is rolled back explicitly.
        if (auto st = c.exec("COMMIT"); !st) {
            (void)c.exec("ROLLBACK");
            return st;
        }
    }
    return {};
}

// Returns a connection whose schema is ready for use, or the first error. The order matters: a
// table must exist before its columns are checked or its indexes made, and the configuration move
// needs every column and side table in place.
Result<Connection> init_db(const std::filesystem::path& db_file) {
    LMV_TRY(auto c, Connection::open(db_file));
    LMV_TRY_VOID(exec_single(c, kCreateExhibits));
    // Comes straight after the exhibits table and outside any transaction, since it issues its own
    // BEGIN and SQLite refuses a nested one.
    LMV_TRY_VOID(add_display_columns(c));
    for (auto sql : {kCreateTpoints, kCreateButtons, kCreateAnim, kCreateImages}) LMV_TRY_VOID(exec_single(c, sql));
    LMV_TRY_VOID(add_missing_columns(c, "exhibit_images", kImageColumns));
    for (auto sql : {kCreateBackgrounds, kCreateSettings, kSeedSettings, kCreateAssets}) LMV_TRY_VOID(exec_single(c, sql));
    // Must follow the table statements and added columns, because creating an index on an absent
    // table or column fails.
    for (auto sql : kIndexes) LMV_TRY_VOID(exec_single(c, sql));
    LMV_TRY_VOID(migrate_config_json(c));
    return c;
}

}  // namespace lmv::db
