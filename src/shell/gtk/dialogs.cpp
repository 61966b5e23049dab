// The native file dialogs behind "plugin:dialog|open" and "plugin:dialog|save".
#include <filesystem>

#include <nlohmann/json.hpp>

#include "shell/gtk/app_window.hpp"
#include "shell/gtk/main_thread.hpp"

namespace lmv::shell::gtk {
namespace {

// Adds one chooser filter per object in `filters`. A missing or non-array value adds none, and
// entries of another type are skipped.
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
                    // Extensions come without the dot: "png" becomes the pattern "*.png".
                    auto pat = "*." + e.get<std::string>();
                    gtk_file_filter_add_pattern(filter, pat.c_str());
                }
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A value of the wrong type counts as absent: a `title` of 5 gives "", just as no title does.
std::string opt_string(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool opt_bool(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// GTK work has to happen on the main thread, so the whole dialog runs inside on_main, and the
// lambda can borrow `options` because its result is awaited. An empty optional means nothing was
// accepted.
Result<std::optional<std::vector<std::string>>> GtkApp::dialog_open(const nlohmann::json& options) {
    return on_main([&]() -> Result<std::optional<std::vector<std::string>>> {
        bool dir = opt_bool(options, "directory");
        std::string title = opt_string(options, "title");
        // A null title leaves the choice to GTK, and without a window yet the dialog simply has no
        // parent.
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), main_.window_ ? GTK_WINDOW(main_.window_) : nullptr,
            dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_select_multiple(chooser, opt_bool(options, "multiple"));
        add_filters(chooser, options);
        if (auto d = opt_string(options, "defaultPath"); !d.empty()) {
            // The error code keeps is_directory from throwing; a path that can't be examined is
            // treated as a file name.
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
                // The caller owns both the list and its strings: each string is copied, then
                // freed, and g_slist_free afterwards releases only the nodes.
                picked->emplace_back(static_cast<char*>(l->data));
                g_free(l->data);
            }
            g_slist_free(names);
        }
        // Released only after the names are read, because `chooser` is the same object under
        // another type.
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
        // GTK itself asks before an existing file is chosen, so the returned path may name a file
        // that already exists.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options);
        if (auto d = opt_string(options, "defaultPath"); !d.empty()) {
            std::filesystem::path p(d);
            std::error_code ec;
            if (std::filesystem::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                // The file to save may not exist yet, so folder and suggested name are set
                // separately. With an existing /tmp, "/tmp/out.png" opens /tmp with "out.png"
                // filled in; a bare "out.png", or one whose parent is missing, sets just the name.
                if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
                    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        }
        std::optional<std::string> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            // Accepting can still yield no local file name; `picked` then stays empty, which the
            // caller sees as a cancel.
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                picked = name;
                g_free(name);
            }
        }
        g_object_unref(dlg);
        return picked;
    });
}

}  // namespace lmv::shell::gtk
