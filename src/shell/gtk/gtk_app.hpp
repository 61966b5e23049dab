// The GTK 3 / WebKitGTK 4.1 backend: the window "main" with its web view and the three schemes
// (app: the embedded UI, asset: local media inside the asset scope, ipc: the command carrier).
#pragma once
#include "shell/call.hpp"

namespace lmv::shell::gtk {

struct Options {
    bool automation = false;  // accept WebDriver sessions (WebKitWebDriver)
};

// Builds the window, runs setup once the loop is up, serves the page until exit. Returns the exit
// code; a failed setup is reported on standard error and gives 1.
int run(const ShellHooks& hooks, const Options& opts);

}  // namespace lmv::shell::gtk
