/*
 * Copies files between descriptors and turns media path texts into host paths. copy_regular_file
 * opens the source, then the destination through create_for_write, and hands both to copy_fd; the
 * first errno met comes back in an IoError. link_lands builds on weak_canonical.
 */
#include "media/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::media {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

int create_for_write(const fs::path& dst, Create mode, int& err) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= mode == Create::exclusive ? O_EXCL : O_TRUNC;
    int fd = ::open(dst.c_str(), flags, 0644);
    err = fd < 0 ? errno : 0;
    return fd;
}

IoError copy_fd(int in, int out) {
    // The kernel copies without a round trip through user space where it can; otherwise a
    // plain buffered loop does the work.
    bool kernel = true;
    for (;;) {
        if (kernel) {
            // With null offsets the call advances the descriptors' own positions, so after a
            // switch to the loop below, reading resumes where the kernel stopped.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // These errors mean the kernel cannot copy between this pair of files, so the plain
            // loop takes over.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return {errno};
            kernel = false;
        }
        static thread_local std::vector<uint8_t> buf(1 << 20);
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno};
        }
        if (int e = util::write_all_fd(out, {buf.data(), static_cast<size_t>(n)})) return {e};
    }
}

IoError copy_regular_file(const fs::path& src, const fs::path& dst, Create mode, bool* created) {
    if (created) *created = false;
    int err = 0;
    struct stat st {};
    int in = util::open_regular_fd(src, err, &st);
    if (in < 0) return {err};
    // Looked up before the open, which would itself create the file and hide the difference.
    bool existed = ::access(dst.c_str(), F_OK) == 0;
    int out = create_for_write(dst, mode, err);
    if (out < 0) {
        ::close(in);
        return {err};
    }
    if (created) *created = !existed || mode == Create::exclusive;
    IoError e = copy_fd(in, out);
    // The umask may have cut the 0644 asked for at creation; fchmod is not subject to it.
    if (!e) ::fchmod(out, st.st_mode & 07777);
    ::close(in);
    // A write error may surface only at close; an earlier error takes precedence.
    if (::close(out) != 0 && !e) e = {errno};
    return e;
}

fs::path weak_canonical(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return c;
}

fs::path link_lands(const fs::path& p) {
    auto leaf = p.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return weak_canonical(p);
    // Only the parent is resolved: if /a links to /b, /a/x gives /b/x even when x is a link.
    return weak_canonical(p.parent_path()) / leaf;
}

bool within(const fs::path& inner, const fs::path& outer) {
    if (inner.empty() || outer.empty()) return false;
    return util::is_within(inner, outer);
}

fs::path host_media_path(std::string_view text, const fs::path& app_data_dir, const fs::path& base) {
    // The leading slash is dropped because joining an absolute path would replace app_data_dir.
    if (text.starts_with("/sitepack/")) return app_data_dir / std::string(text.substr(1));
    fs::path p{std::string(text)};
    if (p.is_absolute()) return p;
    return base / p;
}

bool is_plain_absolute_path(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    fs::path p{std::string(text)};
    if (!p.is_absolute()) return false;
    // Whole components are compared, so /a/..b passes and /a/../b does not.
    for (const auto& c : p)
        if (c == "." || c == "..") return false;
    return true;
}

std::string text_of(const fs::path& p) { return util::path_text(p); }

std::mutex& media_file_lock() {
    static std::mutex m;
    return m;
}

}  // namespace lmv::media
