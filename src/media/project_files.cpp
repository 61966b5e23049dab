#include "media/project_files.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "media/files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::media {
namespace {

// The path as the user interface means it; NUL can name no file.
fs::path joined(std::string_view file_path, const fs::path& data_dir) {
    return host_media_path(file_path, data_dir, data_dir);
}

}  // namespace

Status delete_project_file(shell::App& app, std::string_view file_path) {
    if (file_path.find("sitepack") == std::string_view::npos) return fail("无效的文件路径");
    LMV_TRY(auto data_dir, app.path().app_data_dir());
    if (file_path.find('\0') != std::string_view::npos) return fail("文件不存在");
    auto file = util::canonical_or_empty(joined(file_path, data_dir));
    if (file.empty()) return fail("文件不存在");
    auto site = util::canonical_or_empty(data_dir / "sitepack");
    if (site.empty()) return fail("sitepack目录不存在");
    if (!within(file, site)) return fail("非法文件路径");
    // A link in the tree goes as a link: what it names may be another exhibit's file (one model
    // shown twice). A link to a folder is the folder's removal, refused below as the folder's is;
    // a link from outside the tree removes what it names there, as the full path would.
    std::error_code ec;
    auto entry = link_lands(joined(file_path, data_dir));
    if (!within(entry, site) || fs::is_directory(file, ec)) entry = file;
    // unlink, not remove: a directory (sitepack itself included) is never taken away here.
    std::lock_guard lock(media_file_lock());
    if (::unlink(entry.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return fail("删除文件失败: " + errno_text(errno));
    }
    return {};
}

Result<json> get_project_file_info(shell::App& app, std::string_view file_path) {
    LMV_TRY(auto data_dir, app.path().app_data_dir());
    // The roots: the media tree always, and the project directory, against which relative media
    // paths resolve.
    std::vector<fs::path> roots{weak_canonical(data_dir / "sitepack")};
    if (auto conn = db::Connection::open(data_dir / "lmv.db"))
        roots.push_back(weak_canonical(db::get_project_dir_setting(*conn, data_dir)));

    bool inside = false;
    fs::path target;
    if (file_path.find('\0') == std::string_view::npos) {
        target = weak_canonical(joined(file_path, data_dir));
        for (const auto& r : roots)
            if (within(target, r)) inside = true;
    }
    if (!inside) return fail("非法文件路径");

    json out;
    out["path"] = std::string(file_path);
    struct stat st {};
    // A path whose metadata cannot be read, for whatever reason, is reported as not there.
    if (::stat(target.c_str(), &st) != 0) {
        out["exists"] = false;
        return out;
    }
    out["exists"] = true;
    auto name = fs::path(std::string(file_path)).filename();
    std::string fname = name.native();
    out["file_name"] = util::is_valid_utf8(fname) ? fname : std::string();
    std::string ext;
    if (auto e = name.extension().native(); e.size() > 1 && util::is_valid_utf8(e)) {
        gchar* low = g_utf8_strdown(e.data() + 1, static_cast<gssize>(e.size() - 1));
        ext = low ? low : "";
        g_free(low);
    }
    out["extension"] = ext;
    out["modified"] = st.st_mtim.tv_sec >= 0 ? json(static_cast<int64_t>(st.st_mtim.tv_sec)) : json(nullptr);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    out["size"] = size;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", double(size) / 1024.0 / 1024.0);
    out["size_mb"] = buf;
    return out;
}

}  // namespace lmv::media
