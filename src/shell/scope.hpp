// A growing set of file-system entries the page may reach (the asset protocol's scope, the
// file-system group's scope). Entries are directories with everything below them, or single
// files. Checks are component-wise on canonical paths, so "..", "." and symbolic links cannot
// leave an allowed tree.
#pragma once
#include <filesystem>
#include <mutex>
#include <vector>

namespace lmv::shell {
namespace fs = std::filesystem;

class PathScope {
public:
    void allow_directory(const fs::path& dir);  // recursive
    void allow_file(const fs::path& file);
    // True when `p` (any form) resolves to an entry inside the scope. Missing files are judged
    // by their canonical parent, so a file about to be created can be checked.
    bool allows(const fs::path& p) const;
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
