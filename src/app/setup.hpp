#pragma once
#include "shell/app.hpp"

namespace lmv::app {

// Runs once before the first command: application data directory, a staged package restore,
// the database as managed state `db`, start-up full screen, and the asset-protocol grants.
Status run_app_setup(shell::App& app);

}  // namespace lmv::app
