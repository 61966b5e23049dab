// Built without a window backend: the application can only run headless.
#include <cstdio>

#include "app/window_backend.hpp"

namespace lmv::app {
int run_window(const shell::ShellHooks&, const RunOptions&) {
    std::fprintf(stderr, "error while running application: this build has no window backend\n");
    return 1;
}
}  // namespace lmv::app
