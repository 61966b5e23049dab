// Paths as the system hands them to the user interface and the log: lossy UTF-8 text with "/".
#pragma once
#include <filesystem>
#include <string>

namespace lmv::util {
namespace fs = std::filesystem;

// The path as text, invalid bytes replaced by U+FFFD, separators as they are.
std::string path_text(const fs::path& p);
// As path_text, every backslash turned into "/".
std::string slash_text(const fs::path& p);

// Component-wise containment: `inner` equals `outer` or lies below it. Both are compared as
// given, so callers pass canonical paths.
bool is_within(const fs::path& inner, const fs::path& outer);

// Canonical form when the path exists, else nullopt-like empty path.
fs::path canonical_or_empty(const fs::path& p);

// A filesystem root ("/") or the user's home directory: never granted, never removed whole.
bool is_root_or_home(const fs::path& canonical);

}  // namespace lmv::util
