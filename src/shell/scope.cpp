/*
 * Decides whether a path falls under an allowed entry and splits it into a root and a remainder
 * for opening. Entries and queries are both brought to canonical form first, so that they can be
 * compared; the mutex guards only the entry list.
 */
#include "shell/scope.hpp"

#include "util/files.hpp"
#include "util/paths.hpp"

namespace lmv::shell {
namespace {

// An empty result means the path cannot be judged, which locate() treats as outside. For a missing
// /a/x/../new.txt the result is the canonical form of /a/x/.. followed by new.txt.
fs::path resolve(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (!ec) return c;
    // Not there yet: judge by the canonical parent and the plain file name.
    auto name = p.filename();
    if (name.empty() || name == "." || name == "..") return {};
    auto parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
    if (ec) return {};
    return parent / name;
}

}  // namespace

void PathScope::allow_directory(const fs::path& dir) {
    auto c = util::canonical_or_empty(dir);
    std::lock_guard lk(mu_);
    // A directory that cannot be resolved yet is kept in its lexically normalized form.
    entries_.push_back({c.empty() ? dir.lexically_normal() : c, true});
}

void PathScope::allow_file(const fs::path& file) {
    auto c = util::canonical_or_empty(file);
    std::lock_guard lk(mu_);
    entries_.push_back({c.empty() ? file.lexically_normal() : c, false});
}

bool PathScope::allows(const fs::path& p) const { return locate(p).has_value(); }

std::optional<ScopedPath> PathScope::locate(const fs::path& p) const {
    // Relative paths are refused, not resolved against the working directory.
    if (!p.is_absolute()) return std::nullopt;
    auto c = resolve(p);
    if (c.empty()) return std::nullopt;
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) {
        // The first matching entry decides the root; a file entry matches only itself.
        if (e.recursive ? util::is_within(c, e.path) : c == e.path) return scoped_under(e.path, c);
    }
    return std::nullopt;
}

ScopedPath scoped_under(const fs::path& root, const fs::path& resolved) {
    // Under root /a/b, /a/b/c/d.txt gives {/a/b, c/d.txt}, while /a/b itself gives {/a, b}, so the
    // remainder is not empty.
    if (resolved == root) return {root.parent_path(), root.filename()};
    return {root, resolved.lexically_relative(root)};
}

int open_scoped(const ScopedPath& at, int flags, int& err, struct stat* st, mode_t mode) {
    return util::open_regular_beneath(at.root, at.below, flags, err, st, mode);
}

std::vector<fs::path> PathScope::entries() const {
    std::lock_guard lk(mu_);
    std::vector<fs::path> out;
    for (const auto& e : entries_) out.push_back(e.path);
    return out;
}

}  // namespace lmv::shell
