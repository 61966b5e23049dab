#include "library/folders.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lmv::library {
namespace {

std::string sys_text(int err) { return std::error_code(err, std::system_category()).message(); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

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
