// The windowless backend: a "main" window that only keeps its state, calls read from a stream
// one line at a time, answers written one flushed line each.
#pragma once
#include <cstddef>
#include <istream>
#include <ostream>

#include "shell/call.hpp"

namespace lmv::shell::headless {

// The longest call line served; a longer one is answered with an error and dropped.
inline constexpr size_t kMaxLine = size_t{768} << 20;

// Runs setup, then serves `in` until it ends or exit is requested. Returns the exit code; a
// failed setup is reported on standard error and gives 1.
int run(const ShellHooks& hooks, std::istream& in, std::ostream& out, size_t max_line = kMaxLine);

}  // namespace lmv::shell::headless
