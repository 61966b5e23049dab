// The windowless backend: a "main" window that only keeps its state, calls read from a stream
// one line at a time, answers written one flushed line each.
#pragma once
#include <cstddef>
#include <istream>
#include <ostream>

#include "shell/call.hpp"

namespace lmv::shell::headless {

// What one call line may hold: text outside the byte lists that are read as bytes, and the
// bytes of those lists (far above the largest upload any command takes, a 500 MiB video). A line
// over either is answered with an error and dropped.
inline constexpr size_t kMaxLine = size_t{768} << 20;
inline constexpr size_t kMaxLineBytes = size_t{768} << 20;

// Runs setup, then serves `in` until it ends or exit is requested. Returns the exit code; a
// failed setup is reported on standard error and gives 1.
int run(const ShellHooks& hooks, std::istream& in, std::ostream& out, size_t max_line = kMaxLine,
        size_t max_bytes = kMaxLineBytes);

}  // namespace lmv::shell::headless
