/*
 * Serves calls without a display. run() sets up the app, then takes one call line at a time,
 * offers it to the built-ins and then to the hooks, waits for the answer and writes it before
 * reading on. Calls are therefore started one after another, while the future lets an answer come
 * from another thread. An exit request is only recorded as a number, which the loop looks at once
 * a call has been answered.
 */
#include "shell/headless/headless.hpp"

#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/builtins.hpp"
#include "shell/headless/call_reader.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace lmv::shell::headless {
namespace {

// Setters only record the request; the mutex lets them and the getters run on different threads.
class HeadlessWindow final : public Window {
public:
    std::string label() const override { return "main"; }
    Status set_fullscreen(bool on) override {
        std::lock_guard lk(mu_);
        fullscreen_ = on;
        return {};
    }
    Result<bool> is_fullscreen() override {
        std::lock_guard lk(mu_);
        return fullscreen_;
    }
    Status set_decorations(bool on) override {
        std::lock_guard lk(mu_);
        decorated_ = on;
        return {};
    }
    Result<bool> is_decorated() override {
        std::lock_guard lk(mu_);
        return decorated_;
    }
    Result<std::string> title() override { return std::string("Lumivane APP0-indev"); }

private:
    std::mutex mu_;
    bool fullscreen_ = false;
    bool decorated_ = true;
};

class HeadlessApp final : public App {
public:
    // Any label but "main" gives null. The window is a member of the app, so the pointer is good
    // only as long as the app lives.
    Window* get_window(std::string_view label) override { return label == "main" ? &main_ : nullptr; }
    // Stops nothing by itself: run() returns the code once the current call is answered. A later
    // request overwrites an earlier one.
    void exit(int code) override {
        std::lock_guard lk(mu_);
        exit_code_ = code;
    }
    // No dialog to show: LMV_TEST_DIALOG_PICK holds what the user "picks" (paths separated by
    // ':'); unset or empty means the user cancelled.
    Result<std::optional<std::vector<std::string>>> dialog_open(const nlohmann::json&) override {
        return picks();
    }
    // Takes the first pick only; front() is valid because picks() gives nullopt rather than an
    // empty list.
    Result<std::optional<std::string>> dialog_save(const nlohmann::json&) override {
        auto p = picks();
        if (!p) return std::nullopt;
        return p->front();
    }
    std::optional<int> exit_code() {
        std::lock_guard lk(mu_);
        return exit_code_;
    }

private:
    // Empty pieces are skipped: "/a::/b" gives "/a" and "/b", while ":" alone leaves nothing and
    // counts as cancelled.
    static std::optional<std::vector<std::string>> picks() {
        const char* v = std::getenv("LMV_TEST_DIALOG_PICK");
        if (!v || !*v) return std::nullopt;
        std::vector<std::string> out;
        std::istringstream in(v);
        for (std::string p; std::getline(in, p, ':');)
            if (!p.empty()) out.push_back(p);
        if (out.empty()) return std::nullopt;
        return out;
    }
    HeadlessWindow main_;
    std::mutex mu_;
    std::optional<int> exit_code_;
};

}  // namespace

int run(const ShellHooks& hooks, std::istream& in, std::ostream& out, size_t max_line, size_t max_bytes) {
    auto app = std::make_unique<HeadlessApp>();
    if (auto st = hooks.setup(*app); !st) {
        // A failed start is fatal: recorded like any other panic, then reported.
        LMV_ERROR("app_lib", "[panic] Failed to setup app: {}", st.error());
        log::flush();
        std::cerr << "Failed to setup app: " << st.error() << std::endl;
        return 1;
    }
    CallReader reader(in, max_line, max_bytes);
    CallLine line;
    while (reader.next(line)) {
        if (line.too_long) {
            // The rest of the line was read and dropped; the next line is served as usual.
            auto why = line.too_many_bytes
                           ? fmt::format("request too large: the byte lists of a call line may hold at most {} bytes", max_bytes)
                           : fmt::format("request too large: a call line may hold at most {} bytes besides its byte lists",
                                         max_line);
            out << "err " << util::quote(why) << '\n';
            out.flush();
            continue;
        }
        Call call;
        // The body can be hundreds of MiB (a byte list written as text): hand it over, never copy it.
        call.name = std::move(line.name);
        call.body = std::move(line.body);
        call.binary = std::move(line.binary);
        call.window = app->get_window("main");
        std::promise<Answer> done;
        auto fut = done.get_future();
        // The callback refers to this iteration's promise, which stays in place while the loop
        // blocks on the future below.
        call.respond = answer_once([&done](Answer a) { done.set_value(std::move(a)); });
        // Copied because the call is moved away before the not-found text needs the name.
        std::string name = call.name;
        // The hooks see the call only when no built-in took it. If neither takes it, the answer is
        // given here; otherwise the wait below would never end.
        if (!handle_builtin(*app, call) && !hooks.invoke(*app, std::move(call)))
            done.set_value(fail(not_found_text(name)));
        Answer a = fut.get();
        if (a)
            out << "ok " << *a << '\n';
        else
            out << "err " << util::quote(a.error()) << '\n';
        out.flush();
        // Looked at after the flush, so the call that asked for the exit still gets its answer
        // line.
        if (auto code = app->exit_code()) {
            log::flush();
            return *code;
        }
    }
    log::flush();
    return 0;
}

}  // namespace lmv::shell::headless
