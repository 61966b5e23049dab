// What the window may call of the shell's built-in command groups. The one capability,
// "default", is resolved once against the groups' permission manifests into a table from the
// full IPC name ("plugin:fs|read_file") to its grants, and into the allow patterns of the
// file-system group's scope. Both are fixed; the application's own commands need no grant.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lmv::context {

inline constexpr std::string_view kCapability = "default";

// One permission of the capability that allows a command, and the windows it applies to.
struct Grant {
    std::string permission;  // "fs:read-all", "core:window:allow-is-fullscreen", ...
    std::string window;      // window label pattern; "main"
};

using CommandTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// The resolved table: every granted built-in command with one grant per permission allowing it.
const CommandTable& resolved_commands();

// The grants of `name`, or nullptr when the command is not granted at all.
const std::vector<Grant>* grants_for(std::string_view name);

// True when some grant of `name` applies to the window labelled `window_label`.
bool is_granted(std::string_view name, std::string_view window_label);

// The resolved allow patterns of the "plugin:fs" scope, in resolution order (each contributing
// set adds its entries, so a pattern may appear more than once). A pattern is a base-directory
// variable ("$APPDATA") optionally followed by "/*" (direct entries) or "/**" (whole tree).
const std::vector<std::string>& fs_scope_patterns();

}  // namespace lmv::context
