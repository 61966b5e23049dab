#include "shell/gtk/gtk_app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "context/embedded_assets.hpp"
#include "shell/app.hpp"
#include "shell/builtins.hpp"
#include "shell/gtk/requests.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace lmv::shell::gtk {
namespace {
#include "bridge_js.inc"  // kBridgeScript

constexpr const char* kOrigin = "app://localhost";
constexpr const char* kStartUrl = "app://localhost/index.html";

// ---- the main thread ---------------------------------------------------------------------

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Every hop onto the GTK thread goes through here: one idle callback per job.
void post_to_main(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `f` on the GTK thread and waits for its result; inline when already there.
template <class F>
auto on_main(F f) -> decltype(f()) {
    if (on_main_thread()) return f();
    using R = decltype(f());
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    post_to_main([f = std::move(f), done]() mutable {
        if constexpr (std::is_void_v<R>) {
            f();
            done->set_value();
        } else {
            done->set_value(f());
        }
    });
    return fut.get();
}

// ---- small GLib helpers ------------------------------------------------------------------

template <class T>
struct Unref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// Finishes `req` with `status`, the headers and `body`.
void respond_bytes(WebKitURISchemeRequest* req, int status, std::string content_type, std::string body,
                   std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    auto* heap = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new();
    g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(stream), heap->data(), static_cast<gssize>(heap->size()),
                                   nullptr);
    g_object_set_data_full(G_OBJECT(stream), "lmv-body", heap, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(heap->size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // WebKit takes the content type from this map once one is given (scripts fail under nosniff otherwise).
    soup_message_headers_replace(h, "Content-Type", content_type.c_str());
    for (const auto& [k, v] : headers) soup_message_headers_replace(h, k, v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

std::optional<std::string_view> request_header(WebKitURISchemeRequest* req, const char* name) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    if (!h) return std::nullopt;
    const char* v = soup_message_headers_get_one(h, name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

// ---- a stream of at most N bytes of another stream (byte ranges of big files) -----------

struct LmvLimitStream {
    GInputStream parent;
    GInputStream* base;
    guint64 remaining;
};
struct LmvLimitStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(LmvLimitStream, lmv_limit_stream, G_TYPE_INPUT_STREAM)

gssize lmv_limit_stream_read(GInputStream* s, void* buf, gsize count, GCancellable* c, GError** err) {
    auto* self = reinterpret_cast<LmvLimitStream*>(s);
    if (self->remaining == 0) return 0;
    if (count > self->remaining) count = static_cast<gsize>(self->remaining);
    gssize n = g_input_stream_read(self->base, buf, count, c, err);
    if (n > 0) self->remaining -= static_cast<guint64>(n);
    return n;
}

gboolean lmv_limit_stream_close(GInputStream* s, GCancellable* c, GError** err) {
    return g_input_stream_close(reinterpret_cast<LmvLimitStream*>(s)->base, c, err);
}

void lmv_limit_stream_finalize(GObject* o) {
    g_clear_object(&reinterpret_cast<LmvLimitStream*>(o)->base);
    G_OBJECT_CLASS(lmv_limit_stream_parent_class)->finalize(o);
}

void lmv_limit_stream_class_init(LmvLimitStreamClass* k) {
    G_OBJECT_CLASS(k)->finalize = lmv_limit_stream_finalize;
    G_INPUT_STREAM_CLASS(k)->read_fn = lmv_limit_stream_read;
    G_INPUT_STREAM_CLASS(k)->close_fn = lmv_limit_stream_close;
}

void lmv_limit_stream_init(LmvLimitStream*) {}

GInputStream* lmv_limit_stream_new(GInputStream* base, guint64 n) {
    auto* s = static_cast<LmvLimitStream*>(g_object_new(lmv_limit_stream_get_type(), nullptr));
    s->base = G_INPUT_STREAM(g_object_ref(base));
    s->remaining = n;
    return G_INPUT_STREAM(s);
}

// ---- the window --------------------------------------------------------------------------

class GtkMainWindow final : public Window {
public:
    std::string label() const override { return "main"; }

    Status set_fullscreen(bool on) override {
        fullscreen_ = on;
        on_main([&] {
            if (!window_) return;
            if (on)
                gtk_window_fullscreen(GTK_WINDOW(window_));
            else
                gtk_window_unfullscreen(GTK_WINDOW(window_));
        });
        return {};
    }
    // The request, not the window manager's answer, which may come later or never.
    Result<bool> is_fullscreen() override {
        return on_main([&] { return fullscreen_.load(); });
    }
    Status set_decorations(bool on) override {
        on_main([&] {
            if (window_) gtk_window_set_decorated(GTK_WINDOW(window_), on);
        });
        return {};
    }
    Result<bool> is_decorated() override {
        return on_main([&] { return window_ && gtk_window_get_decorated(GTK_WINDOW(window_)); });
    }
    Result<std::string> title() override {
        return on_main([&] {
            const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
            return std::string(t ? t : "");
        });
    }

    GtkWidget* window_ = nullptr;
    std::atomic<bool> fullscreen_ = false;
};

class GtkApp final : public App {
public:
    GtkApp(const ShellHooks& hooks, const Options& opts) : hooks_(hooks), opts_(opts), calls_(1) {}

    Window* get_window(std::string_view label) override { return label == "main" ? &main_ : nullptr; }

    void exit(int code) override {
        exit_code_ = code;
        post_to_main([] { gtk_main_quit(); });
    }

    int exit_code() const { return exit_code_; }

    bool build();
    void start();  // setup, then the page

    Result<std::optional<std::vector<std::string>>> dialog_open(const nlohmann::json& options) override;
    Result<std::optional<std::string>> dialog_save(const nlohmann::json& options) override;

private:
    static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
    static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer self);
    static void on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

    void serve_ipc(WebKitURISchemeRequest* req);
    bool from_own_page(WebKitURISchemeRequest* req) const;

    const ShellHooks& hooks_;
    Options opts_;
    GtkMainWindow main_;
    WebKitWebView* view_ = nullptr;
    WorkQueue calls_;  // call commands, one at a time, in arrival order
    std::atomic<int> exit_code_ = 0;
    std::atomic<bool> ready_ = false;
};

bool GtkApp::build() {
    const auto& cfg = context::app_config().window;
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    for (const char* scheme : {"app", "asset", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
    }
    webkit_web_context_register_uri_scheme(ctx, "app", on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, "asset", on_asset_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, "ipc", on_ipc_scheme, this, nullptr);
    if (opts_.automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string bridge(reinterpret_cast<const char*>(kBridgeScript), sizeof kBridgeScript);
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, opts_.automation);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         opts_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // window.open and target=_blank: no second window.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         static_cast<GtkApp*>(self)->exit(0);
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer) {
                         LMV_ERROR("app_lib", "web process terminated (reason {})", static_cast<int>(r));
                     }),
                     nullptr);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    main_.window_ = win;
    gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), cfg.width, cfg.height);
    if (cfg.min_width > 0 || cfg.min_height > 0) {
        GdkGeometry geo{};
        geo.min_width = cfg.min_width;
        geo.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
    if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (cfg.fullscreen) main_.set_fullscreen(true);
    auto icon = context::default_window_icon();
    GBytes* px = g_bytes_new_static(icon.rgba, static_cast<gsize>(icon.width * icon.height * 4));
    GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(win), pix);
    g_object_unref(pix);
    g_bytes_unref(px);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* app = static_cast<GtkApp*>(self);
                         app->main_.window_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    return true;
}

void GtkApp::start() {
    post_to_main([this] {
        // The web process starts in the background while setup runs. Scheme requests are served
        // on this thread, so none (and no command) is handled before setup has returned.
        webkit_web_view_load_uri(view_, kStartUrl);
        if (hooks_.setup) {
            if (auto st = hooks_.setup(*this); !st) {
                std::cerr << "Failed to setup app: " << st.error() << std::endl;
                LMV_ERROR("app_lib", "Failed to setup app: {}", st.error());
                exit_code_ = 1;
                gtk_main_quit();
                return;
            }
        }
        ready_ = true;
        gtk_widget_show_all(main_.window_);
    });
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
    if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view u = uri ? uri : "";
        bool own = u == kOrigin || u.starts_with(std::string(kOrigin) + "/") || u.starts_with(std::string(kOrigin) + "#") ||
                   u == "about:blank";
        if (!own) {
            LMV_WARN("app_lib", "navigation to {} refused", u);
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
    }
    return FALSE;
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context::app_config().product_name.c_str());
    webkit_application_info_set_version(info, 5, 3, 10);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                         return static_cast<GtkApp*>(p)->view_;
                     }),
                     self);
}

// ---- app: the embedded UI ----------------------------------------------------------------

void GtkApp::on_app_scheme(WebKitURISchemeRequest* req, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    static const std::string csp = csp_for_this_platform(context::app_config().csp);
    auto r = context::serve_embedded(context::embedded_assets(), path ? path : "/", csp);
    if (!r) {
        respond_bytes(req, 404, "text/plain", r.error());
        return;
    }
    if (!r->csp.empty())
        respond_bytes(req, 200, r->content_type, std::move(r->body), {{"Content-Security-Policy", r->csp}});
    else
        respond_bytes(req, 200, r->content_type, std::move(r->body));
}

// ---- asset: local files inside the asset scope -------------------------------------------

void GtkApp::on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    const char* raw = webkit_uri_scheme_request_get_path(req);
    auto path = asset_path_from_url_path(raw ? raw : "");
    const std::pair<const char*, std::string> cors{"Access-Control-Allow-Origin", "*"};
    if (path.empty() || !app->asset_scope().allows(path)) {
        LMV_WARN("app_lib", "asset request refused: {}", raw ? raw : "");
        respond_bytes(req, 403, "text/plain", "forbidden", {cors});
        return;
    }
    std::error_code ec;
    auto canon = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_regular_file(canon, ec)) {
        respond_bytes(req, 404, "text/plain", "not found", {cors});
        return;
    }
    GPtr<GFile> file(g_file_new_for_path(canon.c_str()));
    GError* err = nullptr;
    GPtr<GFileInputStream> in(g_file_read(file.get(), nullptr, &err));
    if (!in) {
        std::string msg = err ? err->message : "cannot open";
        g_clear_error(&err);
        respond_bytes(req, 404, "text/plain", msg, {cors});
        return;
    }
    auto size = static_cast<std::uint64_t>(std::filesystem::file_size(canon, ec));
    std::string mime(context::mime_for_path(canon.native()));
    auto range = parse_range(request_header(req, "Range"), size);

    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", mime.c_str());
    soup_message_headers_replace(h, "Accept-Ranges", "bytes");
    soup_message_headers_replace(h, cors.first, cors.second.c_str());
    // Players and model loaders read these across the origin boundary.
    soup_message_headers_replace(h, "Access-Control-Expose-Headers",
                                 "Content-Range, Accept-Ranges, Content-Length, Access-Control-Allow-Origin");
    if (range.kind == RangeKind::unsatisfiable) {
        soup_message_headers_unref(h);
        respond_bytes(req, 416, "text/plain", "range not satisfiable",
                      {cors, {"Content-Range", "bytes */" + std::to_string(size)}});
        return;
    }
    GInputStream* body = G_INPUT_STREAM(in.get());
    GPtr<GInputStream> limited;
    int status = 200;
    std::uint64_t length = size;
    if (range.kind == RangeKind::partial) {
        if (!g_seekable_seek(G_SEEKABLE(in.get()), static_cast<goffset>(range.range.first), G_SEEK_SET, nullptr, &err)) {
            std::string msg = err ? err->message : "seek failed";
            g_clear_error(&err);
            soup_message_headers_unref(h);
            respond_bytes(req, 500, "text/plain", msg, {cors});
            return;
        }
        length = range.range.length();
        limited.reset(lmv_limit_stream_new(body, length));
        body = limited.get();
        status = 206;
        auto cr = "bytes " + std::to_string(range.range.first) + "-" + std::to_string(range.range.last) + "/" +
                  std::to_string(size);
        soup_message_headers_replace(h, "Content-Range", cr.c_str());
    }
    soup_message_headers_replace(h, "Content-Length", std::to_string(length).c_str());
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
}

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

// ---- file dialogs ------------------------------------------------------------------------

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", "").c_str());
        if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
            for (const auto& e : *ex)
                if (e.is_string()) {
                    auto pat = "*." + e.get<std::string>();
                    gtk_file_filter_add_pattern(filter, pat.c_str());
                }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

std::string opt_string(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool opt_bool(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

Result<std::optional<std::vector<std::string>>> GtkApp::dialog_open(const nlohmann::json& options) {
    return on_main([&]() -> Result<std::optional<std::vector<std::string>>> {
        bool dir = opt_bool(options, "directory");
        std::string title = opt_string(options, "title");
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), main_.window_ ? GTK_WINDOW(main_.window_) : nullptr,
            dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_select_multiple(chooser, opt_bool(options, "multiple"));
        add_filters(chooser, options);
        if (auto d = opt_string(options, "defaultPath"); !d.empty()) {
            std::error_code ec;
            if (std::filesystem::is_directory(d, ec))
                gtk_file_chooser_set_current_folder(chooser, d.c_str());
            else
                gtk_file_chooser_set_filename(chooser, d.c_str());
        }
        std::optional<std::vector<std::string>> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            picked.emplace();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* l = names; l; l = l->next) {
                picked->emplace_back(static_cast<char*>(l->data));
                g_free(l->data);
            }
            g_slist_free(names);
        }
        g_object_unref(dlg);
        return picked;
    });
}

Result<std::optional<std::string>> GtkApp::dialog_save(const nlohmann::json& options) {
    return on_main([&]() -> Result<std::optional<std::string>> {
        std::string title = opt_string(options, "title");
        GtkFileChooserNative* dlg =
            gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                        main_.window_ ? GTK_WINDOW(main_.window_) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options);
        if (auto d = opt_string(options, "defaultPath"); !d.empty()) {
            std::filesystem::path p(d);
            std::error_code ec;
            if (std::filesystem::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
                    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        }
        std::optional<std::string> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                picked = name;
                g_free(name);
            }
        }
        g_object_unref(dlg);
        return picked;
    });
}

}  // namespace

int run(const ShellHooks& hooks, const Options& opts) {
    g_main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "error while running application: cannot open a display (run it under xvfb-run on a machine "
                     "without one)"
                  << std::endl;
        return 1;
    }
    // Kept alive to the end: worker threads may still hold the handle while the process exits.
    auto* app = new GtkApp(hooks, opts);
    if (!app->build()) return 1;
    app->start();
    gtk_main();
    int code = app->exit_code();
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips the destructors of WebKit's and the workers' threads, which may be inside a body.
    _exit(code);
}

}  // namespace lmv::shell::gtk
