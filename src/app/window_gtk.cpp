// The windowed backend: GTK 3 with a WebKitGTK view.
#include "app/window_backend.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace lmv::app {
int run_window(const shell::ShellHooks& hooks, const RunOptions& opts) {
    return shell::gtk::run(hooks, {.automation = opts.automation});
}
}  // namespace lmv::app
