// The run routine: panic hook, native log, the application context on its own thread with an
// 8 MiB stack, then the chosen shell backend with setup and the command handler.
#pragma once

namespace lmv::app {

enum class Backend { window, headless };

struct RunOptions {
    Backend backend = Backend::window;
    bool automation = false;  // the window backend accepts WebDriver sessions
};

int run(const RunOptions& opts);

}  // namespace lmv::app
