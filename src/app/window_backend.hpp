#pragma once
#include "app/run.hpp"
#include "shell/call.hpp"

namespace lmv::app {
// The windowed backend (GTK/WebKitGTK where built).
int run_window(const shell::ShellHooks& hooks, const RunOptions& opts);
}  // namespace lmv::app
