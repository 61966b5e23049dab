// The GTK 3 / WebKitGTK 4.1 backend: the window "main" with its web view and the three schemes
// (app: the embedded UI, asset: local media inside the asset scope, ipc: the command carrier).
#pragma once
#include <functional>
#include <string_view>

#include "shell/call.hpp"

namespace lmv::shell::gtk {

struct Options {
    bool automation = false;  // accept WebDriver sessions (WebKitWebDriver)
    // True for the names the command handler runs as tasks on the pool: those are handed over
    // at once instead of queueing behind a long call command on the serial worker.
    std::function<bool(std::string_view)> runs_as_task;
};

// Builds the window, runs setup once the loop is up, serves the page until exit. Returns the exit
// code; a failed setup is reported on standard error and gives 1.
int run(const ShellHooks& hooks, const Options& opts);

}  // namespace lmv::shell::gtk
