// The windowed backend: GTK 3 with a WebKitGTK view.
#include "app/window_backend.hpp"
#include "commands/table.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace lmv::app {
int run_window(const shell::ShellHooks& hooks, const RunOptions& opts) {
    shell::gtk::Options o;
    o.automation = opts.automation;
    o.runs_as_task = [](std::string_view name) {
        const auto* row = commands::find_row(name);
        return row && row->run == commands::Run::task;
    };
    return shell::gtk::run(hooks, o);
}
}  // namespace lmv::app
