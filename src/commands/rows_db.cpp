// Settings commands and the project's env.json.
#include "commands/table.hpp"
#include "db/settings.hpp"

namespace lmv::commands {
namespace {

// A key without a value is answered with JSON null, which the page can tell apart from a stored
// empty text.
Answer get_setting(Invocation& in) {
    LMV_ARG(auto key, in.text("key"));
    LMV_TRY(auto state, in.db());
    LMV_TRY(auto conn, state->lock());
    LMV_TRY(auto value, db::get_setting(*conn, key));
    return ok_json(value ? json(*value) : json(nullptr));
}

// Both arguments are read before the connection is locked, so the lock is not held while the call
// is being decoded.
Answer set_setting(Invocation& in) {
    LMV_ARG(auto key, in.text("key"));
    LMV_ARG(auto value, in.text("value"));
    LMV_TRY(auto state, in.db());
    LMV_TRY(auto conn, state->lock());
    return from(db::set_setting(*conn, key, value));
}

// Works from the application data directory and needs no database connection.
Answer read_env_json(Invocation& in) {
    LMV_TRY(auto dir, in.app().path().app_data_dir());
    return from(db::read_env_json(dir));
}

}  // namespace

LMV_COMMAND_ROWS({
    {"get_setting", Run::call, get_setting},
    {"set_setting", Run::call, set_setting},
    {"read_env_json", Run::call, read_env_json},
});

}  // namespace lmv::commands
