// The windowless backend: a "main" window that only keeps its state, calls read from a stream
// one line at a time, answers written one flushed line each.
#pragma once
#include <istream>
#include <ostream>

#include "shell/call.hpp"

namespace lmv::shell::headless {

// Runs setup, then serves `in` until it ends or exit is requested. Returns the exit code; a
// failed setup is reported on standard error and gives 1.
int run(const ShellHooks& hooks, std::istream& in, std::ostream& out);

}  // namespace lmv::shell::headless
