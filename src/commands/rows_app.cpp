// Window, application and log commands.
#include <filesystem>

#include <fmt/format.h>

#include "applog/applog.hpp"
#include "commands/table.hpp"
#include "context/config.hpp"
#include "util/log.hpp"

namespace lmv::commands {
namespace {
namespace fs = std::filesystem;

// Shared by the fullscreen commands so that both answer a missing window with the same text.
std::string window_missing() { return "window not found"; }

// The system's text with its code, as every other failed file operation reports it.
std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Decorations are set to the opposite of the fullscreen flag: fullscreen true asks for decorations
// false, and leaving fullscreen asks for them back. The mode change comes first, then the frame.
Answer set_fullscreen(Invocation& in) {
    LMV_ARG(bool on, in.boolean("fullscreen"));
    auto* w = in.window();
    if (!w) return fail(window_missing());
    LMV_TRY_VOID(w->set_fullscreen(on));
    LMV_TRY_VOID(w->set_decorations(!on));
    return ok_null();
}

Answer is_fullscreen(Invocation& in) {
    auto* w = in.window();
    if (!w) return fail(window_missing());
    LMV_TRY(bool on, w->is_fullscreen());
    return ok_json(json(on));
}

Answer exit_application(Invocation& in) {
    LMV_INFO("app_lib", "[exit_application] 收到退出请求");
    // Flushed before the exit request, so the record above is handed on before shutdown can begin.
    log::flush();
    in.app().exit(0);
    return ok_null();
}

// create_directories does not treat an existing directory as an error, so this command can run at
// each start. The sitepack folder is attempted only after its parent is known to exist.
Answer init_app(Invocation& in) {
    LMV_TRY(auto dir, in.app().path().app_data_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error(ec));
    auto sitepack = dir / "sitepack";
    fs::create_directories(sitepack, ec);
    if (ec) return fail(os_error(ec));
    // The answer depends on the two parent directories above; the outcome for these subfolders
    // does not change it.
    for (const char* sub : {".环境", ".数字人", ".UI"}) fs::create_directories(sitepack / sub, ec);
    return ok_null();
}

Answer get_app_version(Invocation&) { return ok_json(json(context::read_config_version())); }

// The single entry is wrapped in a one-element list, so it takes the same append path as a batch.
Answer write_log(Invocation& in) {
    LMV_ARG(auto level, in.text("level"));
    LMV_ARG(auto message, in.text("message"));
    LMV_ARG(auto source, in.opt_text("source"));
    return from(applog::append_log_entries(in.app(), {{std::move(level), std::move(message), std::move(source)}}));
}

Answer write_logs_batch(Invocation& in) {
    LMV_ARG(auto entries, in.record_text<std::vector<applog::IncomingLogEntry>>("entries", applog::incoming_entries_from_text));
    return from(applog::append_log_entries(in.app(), entries));
}

// The default count stands in only for an absent "lines"; an explicit 0 is passed on as 0. With no
// entries the answer is an empty array, not null.
Answer read_logs(Invocation& in) {
    LMV_ARG(auto lines, in.opt_u64("lines"));
    LMV_TRY(auto entries, applog::read_log_entries(in.app(), lines.value_or(applog::kDefaultReadCount)));
    ordered_json out = ordered_json::array();
    for (const auto& e : entries) out.push_back(applog::to_json(e));
    return ok_json(out);
}

Answer clear_logs(Invocation& in) { return from(applog::clear_logs(in.app())); }

}  // namespace

// Run::call rows are answered before invoke_handler returns, while Run::task rows are posted. The
// log command names are repeated in leaves_media_alone (invoke.cpp): a log row renamed only here
// would start to wait for a running export. init_app is not on that list, so it does wait.
LMV_COMMAND_ROWS({
    {"get_app_version", Run::call, get_app_version},
    {"set_fullscreen", Run::call, set_fullscreen},
    {"is_fullscreen", Run::call, is_fullscreen},
    {"exit_application", Run::call, exit_application},
    {"init_app", Run::task, init_app},
    {"write_log", Run::task, write_log},
    {"write_logs_batch", Run::task, write_logs_batch},
    {"read_logs", Run::task, read_logs},
    {"clear_logs", Run::task, clear_logs},
});

}  // namespace lmv::commands
