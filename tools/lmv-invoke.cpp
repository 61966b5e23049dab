// The headless command carrier: one call per standard-input line ("NAME {json}"), one answer
// per standard-output line ("ok <json>" or "err <json-string>"), through the same start-up
// setup and command handler as the window.
#include "app/run.hpp"

int main() {
    lmv::app::RunOptions opts;
    opts.backend = lmv::app::Backend::headless;
    return lmv::app::run(opts);
}
