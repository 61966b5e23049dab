/*
 * Compares folders in two ways: by path components, and by device and inode number, which match
 * even when two different paths lead to one folder. The identity check starts at the nearest
 * existing part of the inner path and climbs from there, looking for the outer folder. Failed
 * lookups come back as empty values or false.
 */
#include "util/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "util/text.hpp"

namespace lmv::util {

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string slash_text(const fs::path& p) { return replace_all(path_text(p), "\\", "/"); }

// Whole components are compared, so /a/bc is not within /a/b, though it is a text prefix.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

fs::path canonical_or_empty(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? fs::path{} : c;
}

bool is_root_or_home(const fs::path& canonical) {
    // An empty path, which canonical_or_empty gives on failure, counts as a root, so a failed
    // lookup leads to refusal.
    if (canonical.empty() || canonical == canonical.root_path()) return true;
    if (const char* home = std::getenv("HOME"); home && *home) {
        auto h = canonical_or_empty(home);
        if (!h.empty() && h == canonical) return true;
    }
    return false;
}

std::optional<FolderId> folder_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

std::vector<FolderId> folders_up_from(const fs::path& dir) {
    std::vector<FolderId> chain;
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) break;
        const FolderId id{st.st_dev, st.st_ino};
        if (!chain.empty() && chain.back() == id) break;  // the root is its own ".."
        chain.push_back(id);
        // Opening ".." relative to the held descriptor climbs the real directory tree, even when
        // `dir` was reached through a link.
        int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = up;
    }
    if (fd >= 0) ::close(fd);
    return chain;
}

bool within_on_disk(const fs::path& inner, const fs::path& outer) {
    const auto id = folder_id(outer);
    if (!id) return false;
    fs::path at = inner;
    // For /a/new/x with only /a present, the climb starts at /a. A relative path with no existing
    // component runs out of parents and gives false.
    for (std::error_code ec; !fs::exists(at, ec);) {
        auto up = at.parent_path();
        if (up.empty() || up == at) return false;
        at = std::move(up);
    }
    for (const auto& f : folders_up_from(at))
        if (f == *id) return true;
    return false;
}

}  // namespace lmv::util
