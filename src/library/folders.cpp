#include "library/folders.hpp"

#include <cerrno>
#include <cstring>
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

// Removes the entry `name` of the directory open as `parent`. Every step works relative to an
// open directory and refuses to follow links, so a link swapped in midway cannot redirect the
// removal out of the tree.
Status remove_at(int parent, const char* name) {
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(sys_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return fail(sys_text(errno));
        return {};
    }
    Fd dfd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0) return fail(sys_text(errno));
    DIR* dir = ::fdopendir(dfd.get());
    if (!dir) return fail(sys_text(errno));
    int dir_fd = dfd.release();  // owned by `dir` from here on
    Status result;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) result = fail(sys_text(errno));
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (auto r = remove_at(dir_fd, e->d_name); !r) {
            result = std::move(r);
            break;
        }
    }
    ::closedir(dir);
    if (!result) return result;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(sys_text(errno));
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
constexpr std::string_view kTombstonePrefix = ".lmv-tmp-deleted-";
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
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string grave = std::string(kTombstonePrefix) + std::to_string(::getpid()) + "-" +
                            std::to_string(static_cast<unsigned>(st.st_ino + attempt * 7919u));
        if (::renameat2(parent.get(), n.c_str(), parent.get(), grave.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(parent.get());
            return Tombstone{grave};
        }
        if (errno != EEXIST) return fail(sys_text(errno));
    }
    return fail(sys_text(EEXIST));
}

Status unbury_folder(const fs::path& base, const Tombstone& t, std::string_view name) {
    if (t.name.empty()) return {};
    Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return fail(sys_text(errno));
    std::string n(name);
    if (::renameat2(parent.get(), t.name.c_str(), parent.get(), n.c_str(), RENAME_NOREPLACE) != 0)
        return fail(sys_text(errno));
    return {};
}

size_t remove_tombstones(const fs::path& base) {
    size_t removed = 0;
    Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return 0;
    std::vector<std::string> graves;
    {
        Fd copy(::dup(parent.get()));
        DIR* dir = copy.get() >= 0 ? ::fdopendir(copy.get()) : nullptr;
        if (!dir) return 0;
        copy.release();
        while (dirent* e = ::readdir(dir))
            if (std::string_view(e->d_name).starts_with(kTombstonePrefix)) graves.emplace_back(e->d_name);
        ::closedir(dir);
    }
    for (const auto& g : graves)
        if (remove_at(parent.get(), g.c_str())) ++removed;
    return removed;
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
