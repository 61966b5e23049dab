// The ipc: scheme: the page's command calls, accepted only from the app's own page.
#include <algorithm>
#include <functional>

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

namespace {

// Reads a request body through `take`; the error is the status and text to refuse it with.
expected<void, std::pair<int, std::string>> read_body(WebKitURISchemeRequest* req,
                                                       const std::function<void(const char*, size_t)>& take) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
    if (!body) return {};
    char buf[64 * 1024];
    GError* err = nullptr;
    size_t got = 0;
    for (;;) {
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &err);
        if (n < 0) {
            std::string msg = err ? err->message : "read failed";
            g_clear_error(&err);
            g_object_unref(body);
            return unexpected(std::pair{400, "cannot read the request body: " + msg});
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got > kMaxIpcBody) {
            g_object_unref(body);
            return unexpected(std::pair{413, std::string("request body too large: the limit is 768 MiB")});
        }
        take(buf, static_cast<size_t>(n));
    }
    g_object_unref(body);
    return {};
}

}  // namespace

// One piece of a byte list that a later call names by its id. Pieces come in order; the list is
// sized at its first piece, and all lists waiting together stay under the body limit.
void GtkApp::take_piece(WebKitURISchemeRequest* req, const Piece& piece) {
    const std::pair<const char*, std::string> cors{"Access-Control-Allow-Origin", kOrigin};
    auto answer = [&](int status, const std::string& text) {
        respond_bytes(req, status, "application/json", status == 200 ? text : util::quote(text), {cors});
    };
    auto it = staged_.find(piece.id);
    if (it == staged_.end()) {
        if (piece.offset != 0) return answer(400, "malformed byte piece: unknown list");
        if (staged_bytes_ + piece.total > kMaxIpcBody)
            return answer(413, "request body too large: the limit is 768 MiB");
        it = staged_.emplace(piece.id, std::string()).first;
        it->second.reserve(piece.total);
        staged_bytes_ += piece.total;
    }
    std::string& list = it->second;
    if (list.capacity() < piece.total || piece.offset != list.size())
        return answer(400, "malformed byte piece: out of order");
    bool over = false;
    auto st = read_body(req, [&](const char* p, size_t n) {
        if (list.size() + n > piece.total) over = true;
        else list.append(p, n);
    });
    if (!st || over) {
        staged_bytes_ -= piece.total;
        staged_.erase(it);
        return st ? answer(400, "malformed byte piece: longer than its list") : answer(st.error().first, st.error().second);
    }
    answer(200, "null");
}

// The page's own calls always say where they come from (they are cross-origin requests to the
// ipc: scheme, so the engine sends Origin); a request without one (a no-cors request of a
// sandboxed frame) is as foreign as one naming another origin. The engine does not tell a scheme
// handler which frame asked; a frame of another origin, or a sandboxed one, names another origin
// or none.
bool GtkApp::from_own_page(WebKitURISchemeRequest* req) const {
    if (webkit_uri_scheme_request_get_web_view(req) != view_) return false;
    if (auto origin = request_header(req, "Origin"); !origin || *origin != kOrigin) return false;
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
        LMV_WARN_REFUSED("ipc", "ipc call from outside the app's page refused");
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
    auto content_type = request_header(req, "Content-Type");
    call.bytes_payload = is_bytes_payload(content_type);
    call.window = &main_;

    // The body goes straight to where it belongs: the JSON text, then each byte list beside
    // it, each sized once, so a file of N bytes costs N bytes here.
    auto piece = piece_header(content_type);
    if (piece) {
        if (!*piece) return refuse(400, piece->error());
        return take_piece(req, **piece);
    }
    auto layout = binary_args_layout(content_type);
    if (layout && !*layout) return refuse(400, layout->error());
    if (layout && (*layout)->body_length() > kMaxIpcBody) return refuse(413, "request body too large: the limit is 768 MiB");
    std::vector<std::string*> targets{&call.body};
    std::vector<size_t> sizes;
    if (layout) {
        call.body.reserve((*layout)->json);
        sizes.push_back((*layout)->json);
        for (const auto& p : (*layout)->parts) {
            call.binary.push_back({p.at, std::string()});
            if (!p.id.empty()) continue;
            call.binary.back().data.reserve(p.length);
            sizes.push_back(p.length);
            targets.push_back(&call.binary.back().data);
        }
    }
    size_t target = 0;
    bool overlong = false;
    auto take = [&](const char* p, size_t n) {
        if (!layout) {
            call.body.append(p, n);
            return;
        }
        while (n) {
            while (target < targets.size() && targets[target]->size() == sizes[target]) ++target;
            if (target == targets.size()) {
                overlong = true;
                return;
            }
            size_t k = std::min(n, sizes[target] - targets[target]->size());
            targets[target]->append(p, k);
            p += k;
            n -= k;
        }
    };
    if (auto st = read_body(req, take); !st) return refuse(st.error().first, st.error().second);
    if (layout) {
        bool whole = !overlong;
        for (size_t t = 0; t < targets.size(); ++t) whole = whole && targets[t]->size() == sizes[t];
        for (size_t i = 0; i < call.binary.size(); ++i) {
            const auto& part = (*layout)->parts[i];
            whole = whole && call.body.compare(part.at, 2, "[]") == 0;
            if (part.id.empty() || !whole) continue;
            // A list sent before in pieces: it moves into the call.
            auto it = staged_.find(part.id);
            if (it == staged_.end() || it->second.size() != part.length) {
                whole = false;
                continue;
            }
            call.binary[i].data = std::move(it->second);
            staged_bytes_ -= part.length;
            staged_.erase(it);
        }
        if (!whole) return refuse(400, "malformed binary arguments: the body does not match its layout");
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
