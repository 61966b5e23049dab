// The GTK backend's application handle and its one window "main". Its members live in a file per
// concern: the window and start-up (gtk_app.cpp), the app: and asset: schemes (schemes.cpp), the
// ipc: carrier (ipc_scheme.cpp), the file dialogs (dialogs.cpp) and dropped files (drops.cpp); the loopback origin that
// serves video and audio is an object of its own (media_origin.hpp).
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/media_origin.hpp"
#include "shell/gtk/requests.hpp"

namespace lmv::shell::gtk {

inline constexpr const char* kOrigin = "app://localhost";
inline constexpr const char* kStartUrl = "app://localhost/index.html";

class GtkMainWindow final : public Window {
public:
    std::string label() const override { return "main"; }

    Status set_fullscreen(bool on) override;
    // The request, not the window manager's answer, which may come later or never.
    Result<bool> is_fullscreen() override;
    Status set_decorations(bool on) override;
    Result<bool> is_decorated() override;
    Result<std::string> title() override;

    GtkWidget* window_ = nullptr;
    std::atomic<bool> fullscreen_ = false;
};

class GtkApp final : public App {
public:
    GtkApp(const ShellHooks& hooks, const Options& opts) : hooks_(hooks), opts_(opts), calls_(1) {}

    Window* get_window(std::string_view label) override { return label == "main" ? &main_ : nullptr; }

    void exit(int code) override;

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

    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                      gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    void watch_drops();
    void tell_page_of_drag();

    void serve_ipc(WebKitURISchemeRequest* req);
    void take_piece(WebKitURISchemeRequest* req, const Piece& piece);
    void drop_staged() {
        staged_.clear();
        staged_bytes_ = 0;
    }
    bool from_own_page(WebKitURISchemeRequest* req) const;

    const ShellHooks& hooks_;
    Options opts_;
    GtkMainWindow main_;
    WebKitWebView* view_ = nullptr;
    WorkQueue calls_;  // call commands, one at a time, in arrival order
    std::unique_ptr<MediaOrigin> media_;
    std::string csp_;  // the page policy as served, with the media origin once it listens
    std::atomic<int> exit_code_ = 0;
    std::atomic<bool> ready_ = false;
    std::vector<DroppedFile> drag_files_;
    // Byte lists sent in pieces, waiting for the call that names them (main thread).
    std::unordered_map<std::string, std::string> staged_;
    size_t staged_bytes_ = 0;  // the local files of the drag over the view (main thread)
};

}  // namespace lmv::shell::gtk
