/*
 * Converts between stored media paths and the absolute ones handed out. resolve tests the short
 * form first, then forms that are already absolute, and treats what remains as relative to the
 * project directory; normalize_media_path goes the other way and needs no directory or database.
 * Results of both use forward slashes.
 */
#include "db/media_paths.hpp"

#include "db/settings.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::db {
namespace {

constexpr std::string_view kShort = "/sitepack/";

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_drive(std::string_view p) { return p.size() >= 2 && ascii_alpha(p[0]) && p[1] == ':'; }

std::string slashes(std::string s) { return util::replace_all(std::move(s), "\\", "/"); }

}  // namespace

std::string join_media_path(std::string_view base, std::string_view rel) {
    if (has_drive(rel)) return std::string(rel);
    if (!rel.empty() && is_sep(rel[0])) {
        // Base "C:\data" with "/x/a.png" gives "C:/x/a.png"; base "/srv" with the same text gives
        // "/x/a.png".
        std::string out = has_drive(base) ? std::string(base.substr(0, 2)) : std::string();
        out += rel;
        return out;
    }
    std::string out(base);
    // The base decides the separator: "C:\data" and "a.png" give "C:\data\a.png", "/srv" and
    // "a.png" give "/srv/a.png". An empty base adds none, which keeps the result relative.
    if (!out.empty() && !is_sep(out.back())) out += has_drive(base) || base.starts_with("\\\\") ? '\\' : '/';
    out += rel;
    return out;
}

MediaPathResolver::MediaPathResolver(Connection& c, const std::filesystem::path& app_data_dir)
    : conn_(c), app_data_dir_(app_data_dir), app_data_text_(util::path_text(app_data_dir)) {}

std::optional<std::string> MediaPathResolver::resolve(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    const std::string& p = *stored;
    if (util::is_blank(p)) return std::nullopt;
    // The leading slash is dropped so that the join sees a relative path; with it, the text would
    // count as rooted and the data directory would be lost. This test must precede the one for
    // absolute paths, which would match as well.
    if (p.size() >= kShort.size() && p.starts_with(kShort))
        return slashes(join_media_path(app_data_text_, std::string_view(p).substr(1)));
    // On this host any other text beginning with "/" is an absolute path already (this also
    // covers "//server/share"); a colon marks a drive path or a URL, two backslashes a share.
    if (p.starts_with("/") || p.find(':') != std::string::npos || p.starts_with("\\\\")) return slashes(p);
    if (!project_text_) project_text_ = util::path_text(get_project_dir_setting(conn_, app_data_dir_));
    return slashes(join_media_path(*project_text_, p));
}

std::optional<std::string> resolve_media_path(Connection& c, const std::filesystem::path& app_data_dir,
                                              const std::optional<std::string>& stored) {
    return MediaPathResolver(c, app_data_dir).resolve(stored);
}

std::string normalize_media_path(const std::optional<std::string>& path) {
    if (!path) return {};
    auto t = slashes(std::string(util::trim_unicode(*path)));
    if (t.empty()) return {};
    if (t.size() >= kShort.size() && t.starts_with(kShort)) return t;
    auto lower = util::ascii_lower(t);  // same byte offsets: only ASCII letters change
    // The first match counts: "D:\data\sitepack\a.glb" is stored as "/sitepack/a.glb". The cut is
    // made in `t`, so the letter case of the rest survives.
    if (auto at = lower.find(kShort); at != std::string::npos) return t.substr(at);
    return t;
}

}  // namespace lmv::db
