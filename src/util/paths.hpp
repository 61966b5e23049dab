// Paths as the system hands them to the user interface and the log: lossy UTF-8 text with "/".
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// A folder as the file system knows it, whatever path reached it. Another path to the same folder
// (a bind mount, the disk mounted twice, other letter case where the file system ignores it)
// passes every comparison of paths; its identity is the same.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};
// The identity of what `p` names (links followed); nothing when it cannot be looked at.
std::optional<FolderId> folder_id(const fs::path& p);
// `dir` (links followed) and every folder above it up to the root, nearest first, as the kernel
// walks "..": empty when `dir` cannot be opened, cut short where a folder above cannot be.
std::vector<FolderId> folders_up_from(const fs::path& dir);
// Whether `inner` is the folder `outer` or lies inside it by identity: the nearest folder of
// `inner` that exists, and every folder above it, against `outer`. False when `outer` does not
// exist.
bool within_on_disk(const fs::path& inner, const fs::path& outer);

}  // namespace lmv::util
