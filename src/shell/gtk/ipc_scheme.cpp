// The ipc: scheme: the page's command calls, accepted only from the app's own page.
#include <nlohmann/json.hpp>

#include "shell/builtins.hpp"
#include "shell/gtk/app_window.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/requests.hpp"
#include "shell/gtk/responses.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace lmv::shell::gtk {

// ---- ipc: the command carrier ------------------------------------------------------------

bool GtkApp::from_own_page(WebKitURISchemeRequest* req) const {
    if (webkit_uri_scheme_request_get_web_view(req) != view_) return false;
    if (auto origin = request_header(req, "Origin"); origin && *origin != kOrigin) return false;
    const char* page = webkit_web_view_get_uri(view_);
    return page && std::string_view(page).starts_with(std::string(kOrigin) + "/");
}

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkApp*>(self)->serve_ipc(req); }

void GtkApp::serve_ipc(WebKitURISchemeRequest* req) {
    const std::pair<const char*, std::string> cors{"Access-Control-Allow-Origin", kOrigin};
    auto refuse = [&](int status, const std::string& text) {
        respond_bytes(req, status, "application/json", util::quote(text), {cors});
    };
    std::string method = webkit_uri_scheme_request_get_http_method(req) ? webkit_uri_scheme_request_get_http_method(req) : "";
    if (method == "OPTIONS") {
        respond_bytes(req, 204, "text/plain", "",
                      {cors, {"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "Content-Type"}});
        return;
    }
    if (!from_own_page(req)) {
        LMV_WARN("app_lib", "ipc call from outside the app's page refused");
        refuse(403, "ipc calls are accepted only from the app's own page");
        return;
    }
    if (method != "POST") {
        refuse(405, "ipc calls must use POST");
        return;
    }
    if (!ready_) {
        refuse(503, "the application is still starting");
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(req);
    Call call;
    call.name = command_from_url_path(raw_path ? raw_path : "");
    call.bytes_payload = is_bytes_payload(request_header(req, "Content-Type"));
    call.window = &main_;

    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
        char buf[64 * 1024];
        GError* err = nullptr;
        for (;;) {
            gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &err);
            if (n < 0) {
                std::string msg = err ? err->message : "read failed";
                g_clear_error(&err);
                g_object_unref(body);
                refuse(400, "cannot read the request body: " + msg);
                return;
            }
            if (n == 0) break;
            if (call.body.size() + static_cast<size_t>(n) > kMaxIpcBody) {
                g_object_unref(body);
                refuse(413, "request body too large: the limit is 768 MiB");
                return;
            }
            call.body.append(buf, static_cast<size_t>(n));
        }
        g_object_unref(body);
    }
    if (call.body.empty() && !call.bytes_payload) call.body = "{}";

    g_object_ref(req);
    call.respond = answer_once([req](Answer a) {
        post_to_main([req, a = std::move(a)]() mutable {
            const std::pair<const char*, std::string> allow{"Access-Control-Allow-Origin", kOrigin};
            if (a)
                respond_bytes(req, 200, "application/json", std::move(*a), {allow});
            else
                respond_bytes(req, 400, "application/json", util::quote(a.error()), {allow});
            g_object_unref(req);
        });
    });
    if (!call.name.starts_with("plugin:") && opts_.runs_as_task && opts_.runs_as_task(call.name)) {
        std::string name = call.name;
        auto respond = call.respond;
        if (!hooks_.invoke || !hooks_.invoke(*this, std::move(call))) respond(fail(not_found_text(name)));
        return;
    }
    calls_.post([this, call = std::move(call)]() mutable {
        std::string name = call.name;
        auto respond = call.respond;
        if (name.starts_with("plugin:")) {
            if (!handle_builtin(*this, call)) respond(fail(not_found_text(name)));
            return;
        }
        if (!hooks_.invoke || !hooks_.invoke(*this, std::move(call))) respond(fail(not_found_text(name)));
    });
}

}  // namespace lmv::shell::gtk
