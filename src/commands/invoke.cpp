#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <string>
#include <fmt/format.h>

#include "commands/table.hpp"
#include "packages/media_hold.hpp"
#include "util/log.hpp"

namespace lmv::commands {
namespace {

// After the log record, the plain report on standard error, as for any other failure that
// escapes (it reaches the terminal even when the log outputs are not up).
void report(const std::string& text) {
    fmt::print(stderr, "panicked: {}\n", text);
    std::fflush(stderr);
}

// Runs a body; an exception escaping it is this system's panic: one "[panic]" record with
// where it happened, and the call is still answered.
Answer run_guarded(const Row& row, shell::App& app, const shell::Call& call) {
    try {
        Invocation inv(app, call);
        return row.body(inv);
    } catch (const std::exception& e) {
        auto text = fmt::format("{} (in command `{}`, {}:{})", e.what(), row.name, __FILE__, __LINE__);
        LMV_ERROR("app_lib", "[panic] {}", text);
        report(text);
        return fail(fmt::format("command {} panicked: {}", row.name, e.what()));
    } catch (...) {
        auto text = fmt::format("unknown exception (in command `{}`, {}:{})", row.name, __FILE__, __LINE__);
        LMV_ERROR("app_lib", "[panic] {}", text);
        report(text);
        return fail(fmt::format("command {} panicked", row.name));
    }
}

// Task commands that never touch the media tree or the rows that name its files; every other
// task may change them and so waits while an export takes its snapshot (media_hold.hpp).
bool leaves_media_alone(std::string_view name) {
    for (std::string_view n : {"write_log", "write_logs_batch", "read_logs", "clear_logs", "get_project_file_info"})
        if (n == name) return true;
    return false;
}

}  // namespace

bool invoke_handler(shell::App& app, shell::Call call) {
    const Row* row = find_row(call.name);
    if (!row) return false;
    if (row->run == Run::call) {
        auto answer = run_guarded(*row, app, call);
        call.respond(std::move(answer));
        return true;
    }
    app.tasks().post([row, &app, call = std::move(call)]() mutable {
        std::optional<packages::MediaHold::Change> hold;
        if (!leaves_media_alone(row->name)) hold.emplace(packages::media_hold());
        auto answer = run_guarded(*row, app, call);
        hold.reset();
        call.respond(std::move(answer));
    });
    return true;
}

}  // namespace lmv::commands
