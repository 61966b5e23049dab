// Files dropped on the window. The page's drop event carries File objects without their local
// path, so a dropped file could only reach the core by being read into the page. The shell sees
// the native drop first, with the files' URIs: it hands the page the path of each dropped local
// file (the bridge puts it on the page's File as `path`) and, when the drop happens, widens the
// scopes by those files as a dialog pick does. The page then uploads a dropped file of any size
// from its path.
#include <string>
#include <vector>

#include "shell/builtins.hpp"
#include "shell/gtk/app_window.hpp"
#include "shell/gtk/requests.hpp"
#include "util/log.hpp"

namespace lmv::shell::gtk {

void GtkApp::tell_page_of_drag() {
    auto script = dropped_files_script(drag_files_);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The view asks for the drag's data while it moves over the page (to tell the page what is
// dragged), so the list reaches the page well before the drop.
void GtkApp::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                   gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> list;
    for (gchar** u = uris; *u; ++u) list.emplace_back(*u);
    g_strfreev(uris);
    app->drag_files_ = dropped_local_files(list);
    app->tell_page_of_drag();
}

gboolean GtkApp::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    for (const auto& f : app->drag_files_) {
        widen_scopes(*app, f.path, false);
        LMV_INFO("app_lib", "[drop] 拖入文件: {} ({} bytes)", f.path, f.size);
    }
    app->tell_page_of_drag();
    app->drag_files_.clear();
    return FALSE;  // the view goes on with the drop as usual
}

// A drag that leaves the view grants nothing and must not hand its files to a later drop. GTK
// also reports a leave right before a drop, so the page is told once the drop has been handled.
void GtkApp::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    g_idle_add(+[](gpointer p) -> gboolean {
                   auto* app = static_cast<GtkApp*>(p);
                   app->drag_files_.clear();
                   app->tell_page_of_drag();
                   return G_SOURCE_REMOVE;
               },
               self);
}

void GtkApp::watch_drops() {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
}

}  // namespace lmv::shell::gtk
