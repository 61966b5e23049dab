#include "packages/fs_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.hpp"

namespace lmv::packages {
namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Status write_file_durably(const fs::path& file, std::string_view text) {
    fs::path tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(os_error_text(std::error_code(errno, std::generic_category())));
    const char* p = text.data();
    size_t n = text.size();
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(os_error_text(std::error_code(err, std::generic_category())));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(std::error_code(err, std::generic_category())));
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        ::unlink(tmp.c_str());
        return fail(os_error_text(ec));
    }
    sync_directory(file.parent_path());
    return {};
}

void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Result<std::string> read_text_file(const fs::path& file) { return util::read_file_capped(file); }

bool lies_at(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Status rename_if_exists(const fs::path& from, const fs::path& to) {
    if (!lies_at(from)) return {};
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

}  // namespace lmv::packages
