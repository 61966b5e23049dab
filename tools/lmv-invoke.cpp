// The headless command carrier: one call per standard-input line ("NAME {json}"), one answer
// per standard-output line ("ok <json>" or "err <json-string>"), through the same start-up
// setup and command handler as the window.
#include <iostream>

#include "app/run.hpp"
#include "shell/headless/read_ahead.hpp"

int main() {
    // Calls can carry long lines (byte lists); read them without stdio's per-character sync, and
    // ahead on a thread of their own while the line before is taken apart.
    std::ios::sync_with_stdio(false);
    static lmv::shell::headless::ReadAheadBuf input(0);
    std::cin.rdbuf(&input);
    lmv::app::RunOptions opts;
    opts.backend = lmv::app::Backend::headless;
    return lmv::app::run(opts);
}
