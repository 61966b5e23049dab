/*
 * Converts an exhibit's configuration between one JSON document and its stored form: columns of
 * exhibits, four side tables and the whole text in config_json. Reading starts from the stored
 * text and lays columns and side-table rows over it, so members without a column survive a round
 * trip. Saving writes columns, side tables and text in one transaction, which keeps them in step;
 * moving a single point updates its row and the text the same way. All public database functions
 * hold the shared connection's guard from start to end.
 */
#include "library/exhibit_config.hpp"

#include "util/json.hpp"

#include <optional>
#include <vector>

#include "db/media_item.hpp"
#include "db/columns.hpp"
#include "library/exhibits.hpp"
#include "library/numbers.hpp"

namespace lmv::library {
namespace {

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
const json* member(const json& obj, const char* key) {
    // The result points into `obj`, so the document must outlive it. The type check lets callers
    // pass damaged or hand-edited JSON without testing it first.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const json* member(const json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const json* member(const json& obj, const char* parent, const char* key) {
    // A missing parent and a parent of another type both end as null: for {"sao": true}, looking
    // up "sao", "stu" finds nothing and the caller's fallback applies.
    const json* p = member(obj, parent);
    return p ? member(*p, key) : nullptr;
}

std::string text_or(const json* v, const char* fallback) {
    // A JSON null or a number takes the fallback just like a missing member.
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

bool bool_or(const json* v, bool fallback) { return v && v->is_boolean() ? v->get<bool>() : fallback; }

double number_or(const json* v, double fallback) {
    if (!v) return fallback;
    // A member that is present but that json_f64 gives no value for takes the fallback too.
    return json_f64(*v).value_or(fallback);
}

int64_t integer_or(const json* v, int64_t fallback) {
    if (!v) return fallback;
    return json_i64(*v).value_or(fallback);
}

// An absent value becomes an explicit null, so the key stays in the document.
json opt_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Parses stored text into an object; anything else (absent, not JSON, not an object) is empty.
json stored_object(const std::optional<std::string>& text) {
    if (!text) return json::object();
    // Nested past the one limit (a legacy or restored database may hold anything) counts as not
    // JSON: a document that deep would exhaust the stack of whatever walks it.
    if (!util::json_depth_ok(*text)) return json::object();
    // Exceptions are switched off here: broken text comes back as a discarded value. Text such as
    // [1] parses but is no object, so it also gives {}.
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return json::object();
    return doc;
}

// Runs `steps` inside "BEGIN TRANSACTION" / "COMMIT"; any failure rolls back and gives the
// first failure's text.
template <class Steps>
Status in_transaction(db::Connection& c, Steps&& steps) {
    // SQLite does not nest transactions, so this fails when one is already open; `steps` must not
    // begin its own.
    LMV_TRY_VOID(c.exec("BEGIN TRANSACTION"));
    Status st = steps();
    if (st) st = c.exec("COMMIT");
    // Also reached when COMMIT fails, for instance on a busy database, which would leave the
    // transaction open on the shared connection. The rollback's own result is dropped to keep the
    // first error. If `steps` throws, this line is skipped, but the caller's DbGuard then poisons
    // the state and the connection is not handed out again.
    if (!st) (void)c.exec("ROLLBACK");
    return st;
}

// Gives no value for a missing row and for every failure alike, so the animation can never make
// the exhibit unreadable.
std::optional<json> read_anim(db::Connection& c, int64_t exhibit_id) {
    auto st = c.prepare(
        "SELECT fps, spite_start, spite_end, assemble_start, assemble_end, idle_start, idle_end FROM exhibit_plus_anim "
        "WHERE exhibit_id = ?1");
    if (!st || !st->bind(1, db::raw_integer(exhibit_id))) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    // Used for NULL columns, in the order of the SELECT. A row with all seven NULL reads as fps
    // 30, spite [1, 50, 51, 100], idel [101, 200]. save_exhibit_config uses the same fallbacks, so
    // keep the two in step.
    static constexpr int32_t kDefaults[7] = {30, 1, 50, 51, 100, 101, 200};
    int32_t v[7];
    for (int i = 0; i < 7; ++i) {
        // Two layers: the outer one says whether the column could be read, the inner one whether
        // it was NULL.
        auto x = db::col::opt_i32(*st, i);
        if (!x) return std::nullopt;  // a damaged animation row only drops the animation
        v[i] = x->value_or(kDefaults[i]);
    }
    return json{{"fps", v[0]}, {"spite", {v[1], v[2], v[3], v[4]}}, {"idel", {v[5], v[6]}}};
}

Result<json> read_points(db::Connection& c, int64_t exhibit_id, const json& stored) {
    LMV_TRY(auto st, c.prepare("SELECT point_key, name, info, screen_pos_x, screen_pos_y, damping, focus_scale, video, "
                               "video_pos_x, video_pos_y, audio, audio_mode, text FROM exhibit_plus_tpoints WHERE "
                               "exhibit_id = ?1 ORDER BY sort_order"));
    LMV_TRY_VOID(st.bind(1, db::raw_integer(exhibit_id)));
    // Only supplies what the table has no column for. The rows alone decide which points exist; a
    // point found only in the text is not added here.
    const json* stored_points = member(stored, "plus_tpoints");
    json points = json::object();
    for (;;) {
        LMV_TRY(bool row, st.step());
        if (!row) break;
        // Unlike in read_anim, a column that cannot be read fails the whole call, since a point
        // dropped here would be deleted for good by the next save.
        LMV_TRY(auto key, db::col::text(st, 0));
        LMV_TRY(auto name, db::col::opt_text(st, 1));
        LMV_TRY(auto info, db::col::opt_text(st, 2));
        LMV_TRY(double sx, db::col::f64(st, 3));
        LMV_TRY(double sy, db::col::f64(st, 4));
        LMV_TRY(double damping, db::col::f64(st, 5));
        LMV_TRY(double focus, db::col::f64(st, 6));
        LMV_TRY(auto video, db::col::opt_text(st, 7));
        LMV_TRY(auto vx, db::col::opt_text(st, 8));
        LMV_TRY(auto vy, db::col::opt_text(st, 9));
        LMV_TRY(auto audio, db::col::opt_text(st, 10));
        LMV_TRY(auto audio_mode, db::col::text(st, 11));
        LMV_TRY(auto text, db::col::opt_text(st, 12));
        json p = {
            {"name", opt_json(name)},
            {"info", opt_json(info)},
            {"screenPos", {{"x", sx}, {"y", sy}}},
            {"damping", damping},
            {"focusScale", focus},
            {"video", opt_json(video)},
            {"videoPos", {{"x", opt_json(vx)}, {"y", opt_json(vy)}}},
            {"audio", opt_json(audio)},
            {"audioMode", audio_mode},
            {"text", opt_json(text)},
        };
        // The label size has no column; the stored text keeps it, so it comes back from there
        // rather than being lost on every save and reload.
        if (stored_points) {
            const json* entry = member(*stored_points, key);
            if (const json* size = entry ? member(*entry, "labelFontSize") : nullptr) p["labelFontSize"] = *size;
        }
        // Keyed by point_key: if two rows share a key, the one with the higher sort_order replaces
        // the other.
        points[key] = std::move(p);
    }
    return points;
}

Result<json> read_buttons(db::Connection& c, int64_t exhibit_id) {
    LMV_TRY(auto st, c.prepare("SELECT label, video, mode FROM exhibit_plus_buttons WHERE exhibit_id = ?1 ORDER BY sort_order"));
    LMV_TRY_VOID(st.bind(1, db::raw_integer(exhibit_id)));
    json buttons = json::object();
    for (;;) {
        LMV_TRY(bool row, st.step());
        if (!row) break;
        LMV_TRY(auto label, db::col::text(st, 0));
        LMV_TRY(auto video, db::col::opt_text(st, 1));
        LMV_TRY(auto mode, db::col::text(st, 2));
        // The label is the key, so with equal labels the last row in sort order wins.
        buttons[label] = json{{"video", opt_json(video)}, {"mode", mode}};
    }
    return buttons;
}

Result<json> read_images(db::Connection& c, int64_t exhibit_id) {
    LMV_TRY(auto st, c.prepare("SELECT file_name, item_type, viewer_pos_x, viewer_pos_y FROM exhibit_images WHERE "
                               "exhibit_id = ?1 ORDER BY sort_order"));
    LMV_TRY_VOID(st.bind(1, db::raw_integer(exhibit_id)));
    json images = json::array();
    for (;;) {
        LMV_TRY(bool row, st.step());
        if (!row) break;
        LMV_TRY(auto file, db::col::text(st, 0));
        LMV_TRY(auto kind, db::col::opt_text(st, 1));
        LMV_TRY(auto x, db::col::opt_text(st, 2));
        LMV_TRY(auto y, db::col::opt_text(st, 3));
        images.push_back(db::media_item_json(std::move(file), kind, x, y));
    }
    return images;
}

// Makes doc[key] an object, keeping its members when it already is one.
json& object_member(json& doc, const char* key) {
    // Indexing creates a null member when the key is absent, and the next line turns it into an
    // object. `doc` itself must be an object or null, otherwise the indexing throws.
    json& m = doc[key];
    if (!m.is_object()) m = json::object();
    return m;
}

}  // namespace

std::string stored_config_text(const json& config) {
    // Only an object has keys to strip; any other JSON is written as it is.
    if (!config.is_object()) return util::dump(config);
    json copy = config;
    // The id, name and description come from their own columns on reading, and saving does not
    // update those columns, so copies in the text would only go stale. Dropping config_json keeps
    // an earlier text from being nested inside the new one. Erasing an absent key does nothing.
    for (const char* k : {"config_json", "id", "project_name", "description"}) copy.erase(k);
    return util::dump(copy);
}

Result<json> get_exhibit_config(db::DbState& state, int64_t exhibit_id) {
    // Held across all the reads below, so no other user of the shared connection can save between
    // the exhibit row and its side tables.
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    LMV_TRY(auto st, c.prepare("SELECT id, project_name, description, display_name, title_name, plus_mode, hdr_map, "
                               "sao_enabled, bloom_enabled, anim_mode, intro_text, intro_audio, intro_mode, item_type, "
                               "config_json FROM exhibits WHERE id = ?1"));
    LMV_TRY_VOID(st.bind(1, db::raw_integer(exhibit_id)));
    LMV_TRY(bool found, st.step());
    // Without a row there is nothing to lay the defaults over, so a missing exhibit is an error,
    // not an empty document.
    if (!found) return fail(db::kNoRows);
    // Display columns left NULL by an older file or an outside writer read as their declared
    // defaults instead of making the exhibit unreadable.
    using D = db::ExhibitDisplayDefaults;
    LMV_TRY(int64_t id, db::col::i64(st, 0));
    LMV_TRY(auto project_name, db::col::text(st, 1));
    LMV_TRY(auto description, db::col::opt_text(st, 2));
    LMV_TRY(auto display_name, db::col::opt_text(st, 3));
    LMV_TRY(int32_t title_name, db::col::i32_or(st, 4, D::title_name));
    LMV_TRY(int32_t plus_mode, db::col::i32_or(st, 5, D::plus_mode));
    LMV_TRY(auto hdr_map, db::col::opt_text(st, 6));
    LMV_TRY(int32_t sao, db::col::i32_or(st, 7, D::sao_enabled));
    LMV_TRY(int32_t bloom, db::col::i32_or(st, 8, D::bloom_enabled));
    LMV_TRY(auto anim_mode, db::col::text_or(st, 9, D::anim_mode));
    LMV_TRY(auto intro_text, db::col::opt_text(st, 10));
    LMV_TRY(auto intro_audio, db::col::opt_text(st, 11));
    LMV_TRY(auto intro_mode, db::col::text_or(st, 12, D::intro_mode));
    LMV_TRY(auto item_type, db::col::text(st, 13));
    LMV_TRY(auto config_text, db::col::opt_text(st, 14));

    const json stored = stored_object(config_text);
    // A copy, because `doc` is overwritten below while the untouched text is still needed for the
    // label sizes and the older image list.
    json doc = stored;
    doc["id"] = id;
    doc["project_name"] = project_name;
    doc["description"] = opt_json(description);
    doc["name"] = opt_json(display_name);
    // Only 1 counts as true; 0 or 2 reads as false.
    doc["title_name"] = title_name == 1;
    doc["plus"] = plus_mode == 1;
    doc["hdrmap"] = opt_json(hdr_map);
    // Only the switch is replaced; other members stored under the same object stay as they were.
    object_member(doc, "sao")["stu"] = sao == 1;
    object_member(doc, "bloom")["stu"] = bloom == 1;
    object_member(doc, "anim")["mode"] = anim_mode;
    json& intro = object_member(doc, "intro");
    intro["text"] = opt_json(intro_text);
    intro["audio"] = opt_json(intro_audio);
    intro["mode"] = intro_mode;
    doc["item_type"] = item_type;

    // Taken without LMV_TRY on purpose of its type: no value means no usable animation row, not a
    // failure of the call.
    auto anim = read_anim(c, exhibit_id);
    LMV_TRY(json points, read_points(c, exhibit_id, stored));
    LMV_TRY(json buttons, read_buttons(c, exhibit_id));
    LMV_TRY(json images, read_images(c, exhibit_id));
    // Rows win whenever there is at least one. The fallback goes through the same parser and
    // builder as saving and read_images, so both sources give entries of the same shape; entries
    // the parser rejects are left out.
    if (images.empty()) {
        // Older libraries kept the images only in the stored text.
        if (const json* im = member(stored, "im"); im && im->is_array()) {
            for (const auto& e : *im)
                if (auto item = db::parse_media_item(e))
                    images.push_back(db::media_item_json(std::move(item->path), item->kind, item->x, item->y));
        }
    }

    // An empty result does not clear the member: what the stored text holds stays in place. With
    // no button rows and "buttons" in the text, the text's buttons are returned.
    if (anim) doc["plus_anim"] = std::move(*anim);
    if (!points.empty()) doc["plus_tpoints"] = std::move(points);
    if (!buttons.empty()) doc["buttons"] = std::move(buttons);
    if (!images.empty()) doc["im"] = std::move(images);
    return doc;
}

Status save_exhibit_config(db::DbState& state, int64_t exhibit_id, const json& config) {
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    const db::Value eid = db::integer(exhibit_id);
    // LMV_TRY inside the lambda returns from the lambda, not from the function, so every failing
    // step ends in the rollback of in_transaction.
    return in_transaction(c, [&]() -> Status {
        // Every listed column is written on each save, so a member missing from `config` resets
        // its column to the fallback: {} stores an empty name, sao and bloom on, anim mode "loop"
        // and intro mode "once". The side tables below work differently: a missing member leaves
        // their rows alone.
        LMV_TRY(int changed, db::execute(
            c,
            "UPDATE exhibits SET display_name = ?1, title_name = ?2, plus_mode = ?3, hdr_map = ?4, sao_enabled = ?5, "
            "bloom_enabled = ?6, anim_mode = ?7, intro_text = ?8, intro_audio = ?9, intro_mode = ?10, config_json = ?11, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?12",
            {db::text(text_or(member(config, "name"), "")), db::boolean(bool_or(member(config, "title_name"), false)),
             db::boolean(bool_or(member(config, "plus"), false)), db::text(text_or(member(config, "hdrmap"), kDefaultHdrMap)),
             db::boolean(bool_or(member(config, "sao", "stu"), true)),
             db::boolean(bool_or(member(config, "bloom", "stu"), true)),
             db::text(text_or(member(config, "anim", "mode"), "loop")),
             db::text(text_or(member(config, "intro", "text"), "")),
             db::text(text_or(member(config, "intro", "audio"), "")),
             db::text(text_or(member(config, "intro", "mode"), "once")), db::text(stored_config_text(config)), eid}));
        // An exhibit deleted meanwhile (an editor still open on it) has no row to update: the call
        // would otherwise answer success with nothing stored, or fail on the first side-table row
        // with the database's own words.
        if (changed == 0) return fail(kExhibitMissing);

        const json* spite = member(config, "plus_anim", "spite");
        const json* idel = member(config, "plus_anim", "idel");
        // The sizes are checked because the entries are indexed directly below. With a shorter or
        // missing array the animation row stored earlier stays unchanged.
        if (spite && spite->is_array() && spite->size() >= 4 && idel && idel->is_array() && idel->size() >= 2) {
            // Keeps the low 32 bits of a larger number instead of failing: 4294967326 (2^32 + 30)
            // becomes 30.
            auto fps = static_cast<int32_t>(static_cast<uint32_t>(integer_or(member(config, "plus_anim", "fps"), 30)));
            LMV_TRY_VOID(db::execute(
                c,
                "INSERT OR REPLACE INTO exhibit_plus_anim (exhibit_id, fps, spite_start, spite_end, assemble_start, "
                "assemble_end, idle_start, idle_end) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                {eid, db::integer(fps), db::integer(integer_or(&(*spite)[0], 1)), db::integer(integer_or(&(*spite)[1], 50)),
                 db::integer(integer_or(&(*spite)[2], 51)), db::integer(integer_or(&(*spite)[3], 100)),
                 db::integer(integer_or(&(*idel)[0], 101)), db::integer(integer_or(&(*idel)[1], 200))}));
        }

        if (const json* points = member(config, "plus_tpoints"); points && points->is_object()) {
            // The old rows go first, so points removed or renamed in the editor do not linger. An
            // empty object therefore clears the table for this exhibit, while a missing member
            // leaves it as it is.
            LMV_TRY_VOID(db::execute(c, "DELETE FROM exhibit_plus_tpoints WHERE exhibit_id = ?1", {eid}));
            LMV_TRY(auto ins, c.prepare("INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key, name, info, screen_pos_x, "
                                        "screen_pos_y, damping, focus_scale, video, video_pos_x, video_pos_y, audio, "
                                        "audio_mode, text, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                        "?11, ?12, ?13, ?14, ?15)"));
            // Becomes sort_order: 0, 1, 2 in the order the object is walked, which is the order
            // read_points asks for.
            int64_t n = 0;
            for (const auto& [key, p] : points->items()) {
                // A point that is not an object still gets a row, made of fallbacks alone:
                // position 0.5/0.5, damping 0.3, focus scale 2.
                LMV_TRY_VOID(ins.bind_all(
                    {eid, db::text(key), db::text(text_or(member(p, "name"), "")), db::text(text_or(member(p, "info"), "")),
                     db::text(decimal_text(number_or(member(p, "screenPos", "x"), 0.5))),
                     db::text(decimal_text(number_or(member(p, "screenPos", "y"), 0.5))),
                     db::text(decimal_text(number_or(member(p, "damping"), 0.3))),
                     db::text(decimal_text(number_or(member(p, "focusScale"), 2.0))),
                     db::text(text_or(member(p, "video"), "")), db::text(text_or(member(p, "videoPos", "x"), "")),
                     db::text(text_or(member(p, "videoPos", "y"), "")), db::text(text_or(member(p, "audio"), "")),
                     db::text(text_or(member(p, "audioMode"), "once")), db::text(text_or(member(p, "text"), "")),
                     db::integer(n++)}));
                LMV_TRY_VOID(ins.run());
                // Needed before the next round, as SQLite rejects binding a statement that was
                // stepped and not reset.
                ins.reset();
            }
        }

        if (const json* buttons = member(config, "buttons"); buttons && buttons->is_object()) {
            // Same replacement as for the points: {} removes all buttons, a missing member none.
            LMV_TRY_VOID(db::execute(c, "DELETE FROM exhibit_plus_buttons WHERE exhibit_id = ?1", {eid}));
            LMV_TRY(auto ins, c.prepare("INSERT INTO exhibit_plus_buttons (exhibit_id, label, video, mode, sort_order) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5)"));
            int64_t n = 0;
            for (const auto& [label, b] : buttons->items()) {
                LMV_TRY_VOID(ins.bind_all({eid, db::text(label), db::text(text_or(member(b, "video"), "")),
                                           db::text(text_or(member(b, "mode"), "once")), db::integer(n++)}));
                LMV_TRY_VOID(ins.run());
                ins.reset();
            }
        }

        if (const json* im = member(config, "im"); im && im->is_array()) {
            // Once these rows exist, reading no longer falls back to the image list in the stored
            // text.
            LMV_TRY_VOID(db::execute(c, "DELETE FROM exhibit_images WHERE exhibit_id = ?1", {eid}));
            LMV_TRY(auto ins, c.prepare("INSERT INTO exhibit_images (exhibit_id, file_name, item_type, viewer_pos_x, "
                                        "viewer_pos_y, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            // A rejected entry keeps its index, so the stored order can show where it was.
            for (size_t i = 0; i < im->size(); ++i) {
                auto item = db::parse_media_item((*im)[i]);
                // With three entries and the middle one rejected, the rows get sort_order 0 and 2;
                // reading only sorts by it, so the gap does no harm.
                if (!item) continue;
                LMV_TRY_VOID(ins.bind_all({eid, db::text(item->path), db::text(item->kind), db::text(item->x),
                                           db::text(item->y), db::integer(static_cast<int64_t>(i))}));
                LMV_TRY_VOID(ins.run());
                ins.reset();
            }
        }
        return {};
    });
}

Status save_tpoint_screen_pos(db::DbState& state, int64_t exhibit_id, const std::string& point_key, double x, double y) {
    LMV_TRY(auto guard, state.lock());
    auto& c = guard.conn();
    // The point's row and the JSON text hold the same position, so both change together or not at
    // all.
    return in_transaction(c, [&]() -> Status {
        LMV_TRY(int changed, db::execute(c,
                                         "UPDATE exhibit_plus_tpoints SET screen_pos_x = ?1, screen_pos_y = ?2 WHERE "
                                         "exhibit_id = ?3 AND point_key = ?4",
                                         {db::text(decimal_text(x)), db::text(decimal_text(y)), db::integer(exhibit_id),
                                          db::text(point_key)}));
        // SQLite counts matched rows even when the values do not change, so saving the same
        // position twice succeeds; zero means there is no such point row.
        if (changed == 0) return fail(kPointNotStored);

        json doc = json::object();
        {
            // The enclosing block finalizes this statement before the UPDATE below, so no
            // half-read SELECT on exhibits stays open through the write and the COMMIT.
            LMV_TRY(auto st, c.prepare("SELECT config_json FROM exhibits WHERE id = ?1"));
            LMV_TRY_VOID(st.bind(1, db::raw_integer(exhibit_id)));
            LMV_TRY(bool row, st.step());
            // A NULL text (an exhibit whose configuration was never saved as a whole) is an
            // empty document like any other unusable text; the point row is the authority.
            if (row) {
                LMV_TRY(auto text, db::col::opt_text(st, 0));
                doc = stored_object(text);
            }
        }
        json& points = object_member(doc, "plus_tpoints");
        // Creates the entry when the text lacks this point. An existing one keeps its other
        // members, among them labelFontSize, which read_points can get only from here.
        json& point = points[point_key];
        if (!point.is_object()) point = json::object();
        // Numbers in the text, while the columns above were given decimal text.
        point["screenPos"] = json{{"x", x}, {"y", y}};

        LMV_TRY_VOID(db::execute(c, "UPDATE exhibits SET config_json = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                                 {db::text(util::dump(doc)), db::integer(exhibit_id)}));
        return {};
    });
}

}  // namespace lmv::library
