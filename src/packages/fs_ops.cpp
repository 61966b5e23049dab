/*
 * Thin steps over the util helpers, std::filesystem and renameat2 that report most failures as
 * text, plus a classifier that reads such text back. No state is kept between calls. os_error_text
 * writes the "(os error N)" ending that is_resource_failure later searches for, so the two must
 * agree on that format.
 */
#include "packages/fs_ops.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <charconv>

#include <sqlite3.h>

#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::packages {
namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Status write_file_durably(const fs::path& file, std::string_view text) { return util::write_file_atomic(file, text); }

void sync_directory(const fs::path& dir) { (void)util::sync_directory(dir); }

Result<std::string> read_text_file(const fs::path& file) { return util::read_file_capped(file); }

bool lies_at(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    // A look that fails, for instance in a folder without search permission, gives false just as a
    // missing entry does.
    return !ec && st.type() != fs::file_type::not_found;
}

bool portable_name(const std::string& native) {
    // A byte search is enough: in valid UTF-8 the byte of "\" never occurs inside a longer
    // character.
    return util::is_valid_utf8(native) && native.find('\\') == std::string::npos;
}

Status rename_if_exists(const fs::path& from, const fs::path& to, bool replace) {
    if (!lies_at(from)) return {};
    std::error_code ec;
    if (replace) {
        fs::rename(from, to, ec);
    } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        ec.assign(errno, std::generic_category());
        // A file system without the flag: the same test, not atomic, is all there is.
        if (errno == EINVAL || errno == ENOSYS) {
            // EINVAL also comes from moving a folder into itself; the plain rename then reports it
            // again.
            ec.clear();
            if (lies_at(to))
                ec.assign(EEXIST, std::generic_category());
            else
                fs::rename(from, to, ec);
        }
    }
    if (ec) return fail("无法移动 " + util::path_text(from) + " 到 " + util::path_text(to) + ": " + os_error_text(ec));
    return {};
}

bool is_resource_failure(std::string_view text) {
    static constexpr int kResourceErrors[] = {ENOSPC, EDQUOT, EIO, EMFILE, ENFILE, ENOMEM, EROFS, EAGAIN};
    static constexpr std::string_view kOsError = "(os error ";
    // Each occurrence is tried, since a text may carry several codes and a later one may match.
    for (size_t at = text.find(kOsError); at != std::string_view::npos; at = text.find(kOsError, at + 1)) {
        int err = 0;
        const char* begin = text.data() + at + kOsError.size();
        auto [end, ec] = std::from_chars(begin, text.data() + text.size(), err);
        // The end is tested before *end is read, as a string_view need not be terminated. "(os
        // error 28)" yields 28, ENOSPC on Linux; "(os error 28" is skipped.
        if (ec != std::errc() || end == text.data() + text.size() || *end != ')') continue;
        for (int r : kResourceErrors)
            if (err == r) return true;
    }
    // SQLite's own texts for these codes; its extended codes (every kind of I/O error) share them.
    for (int rc : {SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_CANTOPEN})
        if (text.find(sqlite3_errstr(rc)) != std::string_view::npos) return true;
    return false;
}

}  // namespace lmv::packages
