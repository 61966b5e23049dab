// Exhibit, background and display configuration commands.
#include "commands/table.hpp"
#include "db/records.hpp"
#include "library/backgrounds.hpp"
#include "library/exhibit_config.hpp"
#include "library/exhibits.hpp"

namespace lmv::commands {
namespace {

// The items are fetched in full first; list_json then turns them into the answer's text.
Answer get_exhibits(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_TRY(auto items, library::get_exhibits(in.app().path(), *db));
    // Written straight to text: a document of 10,000 records first would double the work.
    return db::list_json(items);
}

// The answer carries the id that the library returns, so the caller learns which record its item
// ended up in.
Answer save_exhibit(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(auto item, in.record<db::ExhibitItem>("item", db::deserialize_exhibit_item));
    LMV_TRY(int64_t id, library::save_exhibit(in.app().path(), *db, item));
    return ok_json(json(id));
}

// Needs the database alone; no application path is handed down, unlike save_exhibit and
// delete_exhibit.
Answer set_exhibit_enabled(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    LMV_ARG(bool enabled, in.boolean("enabled"));
    return from(library::set_exhibit_enabled(*db, id, enabled));
}

Answer clear_exhibit_preview(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    return from(library::clear_exhibit_preview(*db, id));
}

// Receives the application's paths besides the database, which clear_exhibit_preview and
// delete_background do not.
Answer delete_exhibit(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    return from(library::delete_exhibit(in.app().path(), *db, id));
}

// Covers the exhibits as a whole: the call carries no id, and one answer holds the list of checks.
Answer check_exhibit_files(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_TRY(auto checks, library::check_exhibit_files(in.app().path(), *db));
    return ok_json(library::to_json(checks));
}

Answer set_default_exhibit(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    return from(library::set_default_exhibit(*db, id));
}

// The test is for presence, not for the number: with no default the answer is JSON null, while an
// id of 0 would still be answered as 0.
Answer get_default_exhibit(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_TRY(auto id, library::get_default_exhibit(*db));
    return ok_json(id ? json(*id) : json(nullptr));
}

// The argument is named exhibitId here and in the other configuration commands, but id in the
// commands that act on the exhibit record itself.
Answer get_exhibit_config(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t exhibit_id, in.i64("exhibitId"));
    return from(library::get_exhibit_config(*db, exhibit_id));
}

// The configuration is taken as a plain JSON value, not decoded into a record as save_exhibit
// does, so this layer does not check its shape.
Answer save_exhibit_config(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t exhibit_id, in.i64("exhibitId"));
    LMV_ARG(auto config, in.value("config"));
    return from(library::save_exhibit_config(*db, exhibit_id, config));
}

// Addresses one point by exhibit id and point key, so a caller can store a position without
// sending the whole configuration.
Answer save_tpoint_screen_pos(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t exhibit_id, in.i64("exhibitId"));
    LMV_ARG(auto point_key, in.text("pointKey"));
    LMV_ARG(double x, in.f64("x"));
    LMV_ARG(double y, in.f64("y"));
    return from(library::save_tpoint_screen_pos(*db, exhibit_id, point_key, x, y));
}

// Answers through list_json for the same reason as get_exhibits.
Answer get_backgrounds(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_TRY(auto items, library::get_backgrounds(in.app().path(), *db));
    return db::list_json(items);
}

// Follows the same path as save_exhibit: decode the record, save it, answer with the id.
Answer save_background(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(auto item, in.record<db::BackgroundItem>("item", db::deserialize_background_item));
    LMV_TRY(int64_t id, library::save_background(in.app().path(), *db, item));
    return ok_json(json(id));
}

Answer delete_background(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    return from(library::delete_background(*db, id));
}

}  // namespace

// Each row here is Run::call, so its body runs on the thread that called invoke_handler and the
// answer is sent before that returns. A slow body therefore delays that thread.
LMV_COMMAND_ROWS({
    {"get_exhibits", Run::call, get_exhibits},
    {"save_exhibit", Run::call, save_exhibit},
    {"set_exhibit_enabled", Run::call, set_exhibit_enabled},
    {"clear_exhibit_preview", Run::call, clear_exhibit_preview},
    {"delete_exhibit", Run::call, delete_exhibit},
    {"check_exhibit_files", Run::call, check_exhibit_files},
    {"set_default_exhibit", Run::call, set_default_exhibit},
    {"get_default_exhibit", Run::call, get_default_exhibit},
    {"get_exhibit_config", Run::call, get_exhibit_config},
    {"save_exhibit_config", Run::call, save_exhibit_config},
    {"save_tpoint_screen_pos", Run::call, save_tpoint_screen_pos},
    {"get_backgrounds", Run::call, get_backgrounds},
    {"save_background", Run::call, save_background},
    {"delete_background", Run::call, delete_background},
});

}  // namespace lmv::commands
