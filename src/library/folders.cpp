#include "library/folders.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.hpp"

namespace lmv::library {
namespace {

std::string sys_text(int err) { return std::error_code(err, std::system_category()).message(); }

using util::Fd;

// The removal never follows a link (util::remove_tree_at); its error is the system's text.
Status remove_at(int parent, const char* name) {
    if (int err = util::remove_tree_at(parent, name)) return fail(sys_text(err));
    return {};
}

}  // namespace

bool is_plain_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

Result<bool> remove_folder_tree(const fs::path& base, std::string_view name) {
    if (!is_plain_folder_name(name)) return false;
    std::string n(name);
    Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(sys_text(errno));
    }
    // Presence is judged through a link (a dangling link counts as nothing there); the removal
    // itself never follows one.
    struct stat st;
    if (::fstatat(parent.get(), n.c_str(), &st, 0) != 0) return false;
    if (::fstatat(parent.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sys_text(errno));
    // A plain file in the folder's place is not an exhibit folder: refuse it rather than
    // deleting whatever the user keeps there. A link goes as a link.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(sys_text(ENOTDIR));
    LMV_TRY_VOID(remove_at(parent.get(), n.c_str()));
    return true;
}

bool is_reserved_media_folder(std::string_view name) {
    for (std::string_view r : {".assets", ".环境", ".数字人", ".UI"})
        if (name == r) return true;
    return false;
}

namespace {

// A tombstone holds the exhibit folder under the folder's own name, so it tells by itself which
// folder it was. Tombstones of the earlier layout (the folder itself renamed) name nothing and are
// only ever removed.
constexpr std::string_view kTombstonePrefix = ".lmv-tmp-removing-";
constexpr std::string_view kOldTombstonePrefix = ".lmv-tmp-deleted-";

Fd open_dir_at(int parent, const char* name) {
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the directory open as `dir` ("." and ".." left out); false when it cannot be read.
bool list_names(int dir, std::vector<std::string>& out) {
    Fd copy(::dup(dir));
    DIR* d = copy.get() >= 0 ? ::fdopendir(copy.get()) : nullptr;
    if (!d) return false;
    copy.release();
    errno = 0;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

// Moves each entry of the folder open as `from` into the one open as `to` where that has no entry
// of the name, never replacing one; a folder found in both (neither a link) is joined the same way
// and goes when it is empty. True when `from` is empty afterwards.
bool join_into(int from, int to) {
    std::vector<std::string> names;
    if (!list_names(from, names)) return false;
    bool all = true;
    for (const auto& n : names) {
        if (::renameat2(from, n.c_str(), to, n.c_str(), RENAME_NOREPLACE) == 0) continue;
        if (errno == EEXIST || errno == ENOTEMPTY) {
            Fd inner_from = open_dir_at(from, n.c_str()), inner_to = open_dir_at(to, n.c_str());
            if (inner_from.get() >= 0 && inner_to.get() >= 0 && join_into(inner_from.get(), inner_to.get()) &&
                ::unlinkat(from, n.c_str(), AT_REMOVEDIR) == 0)
                continue;
        }
        all = false;
    }
    ::fsync(to);
    return all;
}

}  // namespace

Result<Tombstone> bury_folder(const fs::path& base, std::string_view name) {
    if (!is_plain_folder_name(name) || is_reserved_media_folder(name)) return Tombstone{};
    std::string n(name);
    Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Tombstone{};
        return fail(sys_text(errno));
    }
    // Presence is judged through a link (a dangling link counts as nothing there); what is
    // renamed and removed is the entry itself, never what a link names.
    struct stat st;
    if (::fstatat(parent.get(), n.c_str(), &st, 0) != 0) return Tombstone{};
    if (::fstatat(parent.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sys_text(errno));
    // A plain file in the folder's place is not an exhibit folder: refuse it rather than
    // deleting whatever the user keeps there. A link goes as a link.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(sys_text(ENOTDIR));
    std::string grave;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 16) return fail(sys_text(EEXIST));
        grave = std::string(kTombstonePrefix) + std::to_string(::getpid()) + "-" +
                std::to_string(static_cast<unsigned>(st.st_ino + attempt * 7919u));
        if (::mkdirat(parent.get(), grave.c_str(), 0700) == 0) break;
        if (errno != EEXIST) return fail(sys_text(errno));
    }
    // The tombstone is on disk before the folder goes into it: after a crash it is either empty
    // or holds the folder under its name.
    ::fsync(parent.get());
    Fd into = open_dir_at(parent.get(), grave.c_str());
    if (into.get() < 0 || ::renameat2(parent.get(), n.c_str(), into.get(), n.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        ::unlinkat(parent.get(), grave.c_str(), AT_REMOVEDIR);
        return fail(sys_text(err));
    }
    ::fsync(into.get());
    ::fsync(parent.get());
    return Tombstone{grave};
}

Status unbury_folder(const fs::path& base, const Tombstone& t, std::string_view name) {
    if (t.name.empty()) return {};
    Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return fail(sys_text(errno));
    Fd grave = open_dir_at(parent.get(), t.name.c_str());
    if (grave.get() < 0) return fail(sys_text(errno));
    std::string n(name);
    if (::renameat2(grave.get(), n.c_str(), parent.get(), n.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        // The name was taken since (an upload into the exhibit made its folder again): what the
        // tombstone holds joins that folder. An entry whose name the folder holds already stays in
        // the tombstone, and the tombstone with it.
        if (err != EEXIST && err != ENOTEMPTY) return fail(sys_text(err));
        Fd held = open_dir_at(grave.get(), n.c_str()), live = open_dir_at(parent.get(), n.c_str());
        if (held.get() < 0 || live.get() < 0 || !join_into(held.get(), live.get()) ||
            ::unlinkat(grave.get(), n.c_str(), AT_REMOVEDIR) != 0)
            return fail(sys_text(err));
    }
    ::unlinkat(parent.get(), t.name.c_str(), AT_REMOVEDIR);
    ::fsync(parent.get());
    return {};
}

TombstoneOutcome settle_tombstones(const fs::path& base,
                                   const std::function<std::optional<bool>(const std::string&)>& still_named) {
    TombstoneOutcome out;
    Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return out;
    std::vector<std::string> names;
    if (!list_names(parent.get(), names)) return out;
    for (const auto& g : names) {
        std::string_view gv(g);
        if (gv.starts_with(kOldTombstonePrefix)) {
            if (remove_at(parent.get(), g.c_str())) ++out.removed;
            continue;
        }
        if (!gv.starts_with(kTombstonePrefix)) continue;
        // The removal was cut short. Its row still there means the row delete never happened:
        // the folder goes back under its name. Without the row the removal is finished.
        std::vector<std::string> inside;
        Fd grave = open_dir_at(parent.get(), g.c_str());
        if (grave.get() >= 0 && list_names(grave.get(), inside) && inside.size() == 1) {
            auto named = still_named(inside[0]);
            if (!named) {
                out.kept.push_back(g + ": 无法确定展品记录是否仍在");
                continue;
            }
            if (*named) {
                Tombstone t{g};
                if (auto back = unbury_folder(base, t, inside[0]); back) {
                    out.restored.push_back(inside[0]);
                } else {
                    out.kept.push_back(g + ": " + back.error());
                }
                continue;
            }
        }
        if (remove_at(parent.get(), g.c_str())) ++out.removed;
        else out.kept.push_back(g);
    }
    return out;
}

std::string quoted_path(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 2);
    out.push_back('"');
    for (char c : path) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace lmv::library
