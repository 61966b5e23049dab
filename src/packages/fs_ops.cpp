#include "packages/fs_ops.hpp"

#include <cerrno>

#include "util/files.hpp"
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
    return !ec && st.type() != fs::file_type::not_found;
}

bool portable_name(const std::string& native) {
    return util::is_valid_utf8(native) && native.find('\\') == std::string::npos;
}

Status rename_if_exists(const fs::path& from, const fs::path& to) {
    if (!lies_at(from)) return {};
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

}  // namespace lmv::packages
