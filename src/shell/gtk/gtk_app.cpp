#include "shell/gtk/gtk_app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>

#include "context/config.hpp"
#include "context/embedded_assets.hpp"
#include "shell/gtk/app_window.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/requests.hpp"
#include "util/log.hpp"

namespace lmv::shell::gtk {
namespace {
#include "bridge_js.inc"  // kBridgeScript
}  // namespace

// ---- the window --------------------------------------------------------------------------

Status GtkMainWindow::set_fullscreen(bool on) {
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

Result<bool> GtkMainWindow::is_fullscreen() {
    return on_main([&] { return fullscreen_.load(); });
}

Status GtkMainWindow::set_decorations(bool on) {
    on_main([&] {
        if (window_) gtk_window_set_decorated(GTK_WINDOW(window_), on);
    });
    return {};
}

Result<bool> GtkMainWindow::is_decorated() {
    return on_main([&] { return window_ && gtk_window_get_decorated(GTK_WINDOW(window_)); });
}

Result<std::string> GtkMainWindow::title() {
    return on_main([&] {
        const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
        return std::string(t ? t : "");
    });
}

void GtkApp::exit(int code) {
    exit_code_ = code;
    post_to_main([] { gtk_main_quit(); });
}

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

    // Video and audio come from the loopback origin; the page learns its address (with this
    // start's token) from a second script, and the policy lets players, and only them, load
    // from it. Without it the page still runs; its players then fail as before.
    csp_ = csp_for_this_platform(context::app_config().csp);
    media_ = std::make_unique<MediaOrigin>(asset_scope(), kOrigin);
    if (auto st = media_->start(); !st) {
        LMV_ERROR("app_lib", "{}", st.error());
    } else {
        csp_ = csp_with_media_origin(csp_, media_->origin());
        // A media URL in a log is as good as the token it carries: the logs show neither.
        log::redact_in_logs(media_->base().substr(media_->origin().size() + 1), log::kMediaTokenStandIn);
        std::string media_script = "window.__LMV__ = Object.assign(window.__LMV__ || {}, {media: \"" + media_->base() + "\"});";
        WebKitUserScript* ms =
            webkit_user_script_new(media_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, ms);
        webkit_user_script_unref(ms);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, opts_.automation);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    // The cabinet runs with nobody at it: exhibit videos, narration, music and plus videos play
    // with their sound although no click started them. The settings flag alone does not do it;
    // the view's own autoplay policy refuses sound that no gesture started.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "website-policies", policies,
                                         "is-controlled-by-automation", opts_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    g_object_unref(policies);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    watch_drops();
    // Byte lists sent ahead in pieces belong to the page that sent them: a new page load drops
    // what its predecessor never claimed.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                         if (e == WEBKIT_LOAD_STARTED) static_cast<GtkApp*>(self)->drop_staged();
                     }),
                     this);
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
        // about:blank is no exception: page code sending the window there would blank it until
        // a restart. (A frame's first empty document is made without asking; the page makes no
        // frames of its own.)
        bool own = u == kOrigin || u.starts_with(std::string(kOrigin) + "/") || u.starts_with(std::string(kOrigin) + "#");
        if (!own) {
            LMV_WARN_REFUSED("navigation", "navigation to {} refused", log::clip(u));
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

int run(const ShellHooks& hooks, const Options& opts) {
    set_main_thread();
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
