/*
 * Works out which plugin commands the "main" window may call and which file-system path patterns
 * go with them. Compact string tables are first expanded into a graph of permission nodes, then
 * the capability's entries are walked through that graph down to single commands. The walk fills a
 * table from "plugin:group|command" to its grants, and gathers the fs patterns in a list. This
 * happens once, on first use; the public functions then only read the shared result.
 */
#include "context/permissions.hpp"

#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace lmv::context {
namespace {

// The permission manifests, kept compact: every group lists its commands and the commands of
// its `default` set. Each command gets the permission "allow-" + its name with hyphens; the
// file-system group adds its sets and scopes below. Deny permissions exist in the groups but
// nothing in the capability uses one, so they are not modelled.
struct GroupManifest {
    // Both lists are blank-separated and split by words(). Command names keep their underscores
    // here, because that is the form used in the final table's keys.
    const char* group;
    const char* commands;
    const char* defaults;  // "*": every command
};

// Neighbouring string literals are joined by the compiler, so a list continued on the next line
// needs a blank at the end of the piece before it; otherwise two command names fuse into one. A
// command added to a group gets its own permission, but is granted only if a default set or the
// capability reaches it.
constexpr GroupManifest kGroups[] = {
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier name "
     "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility version "
     "shell_version",
     "version name shell_version identifier bundle_type register_listener remove_listener"},
    {"core:event", "emit emit_to listen unlisten", "*"},
    {"core:image", "from_bytes from_path new rgba size", "*"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "*"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory", "*"},
    {"core:resources", "close", "*"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
     "set_temp_dir_path set_title set_tooltip set_visible",
     "*"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize set_webview_background_color "
     "set_webview_focus set_webview_position set_webview_size set_webview_zoom webview_close "
     "webview_hide webview_position webview_show webview_size",
     "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    {"core:window",
     "available_monitors center close create current_monitor cursor_position destroy get_all_windows "
     "hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable "
     "is_minimized is_resizable is_visible maximize minimize monitor_from_point outer_position "
     "outer_size primary_monitor request_user_attention scale_factor set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible "
     "set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen set_icon "
     "set_ignore_cursor_events set_max_size set_maximizable set_min_size set_minimizable "
     "set_overlay_icon set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen "
     "set_size set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     // Queries only: nothing that moves, resizes, shows, hides or closes the window.
     "available_monitors current_monitor cursor_position get_all_windows inner_position inner_size "
     "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "monitor_from_point outer_position outer_size primary_monitor scale_factor theme title"},
    {"dialog", "ask confirm message open save", "*"},
    {"fs",
     "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
     "read_text_file_lines read_text_file_lines_next remove rename seek size stat truncate unwatch "
     "watch write write_file write_text_file",
     nullptr},  // its default set is written out below
    {"log", "log", "*"},
    {"shell", "execute kill open spawn stdin_write", "open"},
};

// Permissions and sets of the file-system group beyond the per-command ones.
struct Extra {
    // Becomes the node "fs:" + id. A null column simply yields an empty list, so an entry can hold
    // commands, members, patterns or a mixture.
    const char* id;
    const char* allows;   // commands
    const char* members;  // for a set: member identifiers (within "fs" unless qualified)
    const char* scope;    // allowed path patterns
};

constexpr const char* kAppRecursive =
    "$APPCONFIG $APPCONFIG/** $APPDATA $APPDATA/** $APPLOCALDATA $APPLOCALDATA/** $APPCACHE "
    "$APPCACHE/** $APPLOG $APPLOG/**";

// Applied after kGroups and overwriting nodes of the same id. "allow-write-file" thus replaces the
// generated single-command permission and covers open and write besides write_file. The "default"
// entry supplies the set that the fs group leaves null.
constexpr Extra kFsExtras[] = {
    {"allow-read-text-file-lines", "read_text_file_lines read_text_file_lines_next", nullptr, nullptr},
    {"allow-write-file", "write_file open write", nullptr, nullptr},
    {"create-app-specific-dirs", "mkdir", nullptr, nullptr},
    {"read-app-specific-dirs-recursive",
     "read_dir read_file read_text_file read_text_file_lines read_text_file_lines_next exists", nullptr,
     nullptr},
    {"read-all",
     "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek "
     "stat lstat fstat exists watch unwatch",
     nullptr, nullptr},
    {"read-dirs", "read_dir stat lstat fstat exists", nullptr, nullptr},
    {"read-files",
     "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat "
     "fstat exists",
     nullptr, nullptr},
    {"read-meta", "read_dir stat lstat fstat exists size", nullptr, nullptr},
    {"write-all", "mkdir create copy_file remove rename truncate ftruncate write write_file write_text_file",
     nullptr, nullptr},
    {"write-files", "create copy_file remove rename truncate ftruncate write write_file write_text_file",
     nullptr, nullptr},
    {"scope", nullptr, nullptr, ""},
    {"scope-app", nullptr, nullptr,
     "$APPCONFIG $APPCONFIG/* $APPDATA $APPDATA/* $APPLOCALDATA $APPLOCALDATA/* $APPCACHE $APPCACHE/* "
     "$APPLOG $APPLOG/*"},
    {"scope-app-index", nullptr, nullptr, "$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG"},
    {"scope-app-recursive", nullptr, nullptr, kAppRecursive},
    {"deny-webview-data-linux", nullptr, nullptr, ""},
    {"deny-webview-data-windows", nullptr, nullptr, ""},
    {"deny-default", nullptr, "deny-webview-data-linux deny-webview-data-windows", nullptr},
    {"default", nullptr, "create-app-specific-dirs read-app-specific-dirs-recursive deny-default", nullptr},
    {"allow-app-read-recursive", nullptr, "read-all scope-app-recursive", nullptr},
    {"allow-app-write-recursive", nullptr, "write-all scope-app-recursive", nullptr},
};

// The capability "default": the window it applies to and its permissions.
constexpr const char* kCapabilityWindow = "main";
// The starting points of the walk; a permission not reachable from here grants nothing. Overlap is
// allowed: read_file is reached through fs:default, through the recursive read set and by its own
// entry, and so ends up with three grants. The order here decides the order of the grants.
constexpr const char* kCapabilityPermissions[] = {
    "core:default",          "dialog:default",           "shell:default",
    "fs:default",            "fs:allow-app-read-recursive", "fs:allow-app-write-recursive",
    "fs:allow-read-file",    "fs:allow-write-file",
};

std::vector<std::string> words(const char* s) {
    std::vector<std::string> out;
    // Lets the tables use nullptr for an absent list; building a stream from a null pointer would
    // be undefined.
    if (!s) return out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Used for permission identifiers only: the command set_focus is permitted by "allow-set-focus",
// while its table key keeps the underscore.
std::string hyphens(std::string s) {
    for (auto& c : s)
        if (c == '_') c = '-';
    return s;
}

// "core:window" -> "plugin:window", "fs" -> "plugin:fs".
std::string ipc_group(const std::string& group) {
    constexpr std::string_view core = "core:";
    return "plugin:" + (group.starts_with(core) ? group.substr(core.size()) : group);
}

// One permission or set in the graph. expand() handles members as well as allows, so a node may
// carry both. The group decides the plugin prefix of its commands and whether its scope is
// collected.
struct Node {
    std::string group;
    std::vector<std::string> allows;
    std::vector<std::string> members;  // qualified; non-empty makes this a set
    std::vector<std::string> scope;
};

// Both parts come from the same walk and are cached together, so the grants and the path patterns
// cannot come from different states.
struct Resolved {
    CommandTable table;
    std::vector<std::string> fs_scope;
};

// Builds all nodes before expanding any, so a set may name members that are defined later in the
// tables.
Resolved resolve() {
    std::unordered_map<std::string, Node> nodes;
    for (const auto& g : kGroups) {
        std::string group = g.group;
        auto cmds = words(g.commands);
        // For core:window and is_fullscreen this creates "core:window:allow-is-fullscreen", whose
        // one allowed command is is_fullscreen.
        for (const auto& c : cmds) nodes[group + ":allow-" + hyphens(c)] = Node{group, {c}, {}, {}};
        // The fs group stops here; its default set is added by the kFsExtras loop below.
        if (!g.defaults) continue;
        Node set{group, {}, {}, {}};
        // "*" reuses the full command list, so a command added to such a group also joins its
        // default set.
        auto defaults = std::string_view(g.defaults) == "*" ? cmds : words(g.defaults);
        for (const auto& c : defaults) set.members.push_back(group + ":allow-" + hyphens(c));
        nodes[group + ":default"] = std::move(set);
    }
    for (const auto& e : kFsExtras) {
        Node n{"fs", words(e.allows), {}, words(e.scope)};
        // A member without a colon belongs to this group: "read-all" becomes "fs:read-all". One
        // with a colon is taken as already qualified.
        for (auto& m : words(e.members)) n.members.push_back(m.find(':') == std::string::npos ? "fs:" + m : m);
        nodes["fs:" + std::string(e.id)] = std::move(n);
    }
    // A set made of the core groups' own default sets, so the capability's single "core:default"
    // entry reaches them all through one more level.
    Node core{"core", {}, {}, {}};
    for (const char* g : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                          "core:resources", "core:menu", "core:tray"})
        core.members.push_back(std::string(g) + ":default");
    nodes["core:default"] = std::move(core);

    Resolved out;
    std::function<void(const std::string&, int)> expand = [&](const std::string& id, int depth) {
        auto it = nodes.find(id);
        // An unknown identifier throws instead of being skipped, so a misspelled entry shows up on
        // first use and does not silently lose a permission. The depth limit ends a cycle between
        // sets; the present tables go no deeper than 2, as in core:default, core:window:default,
        // then a single permission.
        if (it == nodes.end() || depth > 8) throw std::logic_error("unresolvable permission " + id);
        const Node& n = it->second;
        // Members come before the node's own commands. Each grant records the node that lists the
        // command, not the set through which it was reached: read_file via
        // fs:allow-app-read-recursive is recorded under "fs:read-all".
        for (const auto& m : n.members) expand(m, depth + 1);
        for (const auto& c : n.allows)
            out.table[ipc_group(n.group) + "|" + c].push_back(Grant{id, kCapabilityWindow});
        // Patterns are pooled for the whole fs group, not tied to the commands of one permission.
        // Nothing removes repeats: scope-app-recursive is reached through both the read and the
        // write set, so its patterns appear twice.
        if (n.group == "fs") out.fs_scope.insert(out.fs_scope.end(), n.scope.begin(), n.scope.end());
    };
    for (const char* p : kCapabilityPermissions) expand(p, 0);
    return out;
}

const Resolved& resolved() {
    // Initialised once even when several threads arrive together. If resolve() throws, nothing is
    // stored and the next call runs it again.
    static const Resolved r = resolve();
    return r;
}

}  // namespace

const CommandTable& resolved_commands() { return resolved().table; }

// The name must be the full table key, such as "plugin:fs|read_file". Null means that no
// permission of the capability covers the command, as for "plugin:shell|execute", because the
// shell default holds only open. The pointer refers to the cached table and stays valid.
const std::vector<Grant>* grants_for(std::string_view name) {
    const auto& t = resolved().table;
    auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

// The label must match a grant exactly. "plugin:window|close" is false for every window, since
// close is not in the window group's default set.
bool is_granted(std::string_view name, std::string_view window_label) {
    const auto* g = grants_for(name);
    if (!g) return false;
    for (const auto& grant : *g)
        if (grant.window == window_label) return true;
    return false;
}

// Patterns are returned as written, with names such as $APPDATA still unreplaced and possible
// repeats, so a caller has to substitute the directories before matching a path.
const std::vector<std::string>& fs_scope_patterns() { return resolved().fs_scope; }

}  // namespace lmv::context
