#pragma once
#include <string>

namespace lmv::util {
// Local time now as "%Y-%m-%d %H:%M:%S%.3f" (2025-03-07 14:05:09.042).
std::string local_timestamp_ms();
// Local time now as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp();
// Milliseconds since the Unix epoch.
long long unix_millis();
}  // namespace lmv::util
