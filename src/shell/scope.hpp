// A growing set of file-system entries the page may reach (the asset protocol's scope, the
// file-system group's scope). Entries are directories with everything below them, or single
// files. Checks are component-wise on canonical paths, so "..", "." and symbolic links cannot
// leave an allowed tree.
//
// A check by name is only half of it: a process that can write inside an allowed tree could
// swap a component for a link between the check and an open by the same name. So whoever opens
// what the scope allowed opens it through `open_scoped`, from the entry's own directory down,
// following no link (util::open_regular_beneath).
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace lmv::shell {
namespace fs = std::filesystem;

// Where an allowed path lies: the directory of the scope entry it falls under and the rest of
// the (resolved) path below it. A single-file entry's directory is its folder.
struct ScopedPath {
    fs::path root;   // canonical, as the entry was allowed
    fs::path below;  // relative, one component at least, no "." or ".."
    fs::path full() const { return root / below; }
};

// `resolved` (canonical) as it lies under `root`, which it equals or lies below. For `root`
// itself the entry is the folder holding it, so that it still names the directory.
ScopedPath scoped_under(const fs::path& root, const fs::path& resolved);

// Opens what `at` names as a regular file (`flags` as for open(2)), from `at.root` down without
// following a link. Gives the descriptor or -1 with `err` set.
int open_scoped(const ScopedPath& at, int flags, int& err, struct stat* st = nullptr, mode_t mode = 0644);

class PathScope {
public:
    void allow_directory(const fs::path& dir);  // recursive
    void allow_file(const fs::path& file);
    // True when `p` (any form) resolves to an entry inside the scope. Missing files are judged
    // by their canonical parent, so a file about to be created can be checked.
    bool allows(const fs::path& p) const;
    // The same check, telling where the path lies; nullopt when it is outside.
    std::optional<ScopedPath> locate(const fs::path& p) const;
    std::vector<fs::path> entries() const;

private:
    struct Entry {
        fs::path path;
        bool recursive;
    };
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace lmv::shell
