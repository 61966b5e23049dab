/*
 * Turns loosely shaped JSON into media items and builds the strict written form. Both directions
 * share known_kind and media_kind_for_path, so a stated kind wins when it is recognised and the
 * extension decides otherwise. Bad positions or kinds are replaced by defaults; a missing, blank
 * or non-text path makes the parser return no item.
 */
#include "db/media_item.hpp"

#include "util/text.hpp"

namespace lmv::db {
namespace {

std::string trimmed(std::string_view s) { return std::string(util::trim_unicode(s)); }

// Accepts " Video " as "video"; a word such as "audio" gives nullopt, which sends the callers to
// the extension.
std::optional<std::string> known_kind(std::string_view s) {
    auto k = util::ascii_lower(util::trim_unicode(s));
    if (k == "image" || k == "video") return k;
    return std::nullopt;
}

}  // namespace

std::string media_kind_for_path(std::string_view path) {
    // Last component; both separators count, paths made on Windows travel in packages.
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto cut = path.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return "image";
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".mp4" is an image by this rule, while
    // "a.mp4" is a video.
    if (dot == std::string_view::npos || dot == 0) return "image";
    auto ext = name.substr(dot + 1);
    if (!util::is_valid_utf8(ext)) return "image";
    auto e = util::ascii_lower(ext);
    return (e == "mp4" || e == "webm" || e == "mov") ? "video" : "image";
}

std::string viewer_length_text(const json* v) {
    // The number keeps its JSON spelling, so 12.5 becomes "12.5px" and 12 becomes "12px".
    if (v && v->is_number()) return v->dump() + "px";
    if (v && v->is_string()) {
        auto t = trimmed(v->get_ref<const std::string&>());
        return t.empty() ? "0px" : t;
    }
    return "0px";
}

std::optional<MediaItem> parse_media_item(const json& v) {
    if (v.is_string()) {
        auto p = trimmed(v.get_ref<const std::string&>());
        if (p.empty()) return std::nullopt;
        // Worked out before the next line moves `p` away.
        auto kind = media_kind_for_path(p);
        return MediaItem{std::move(p), std::move(kind), "0px", "0px"};
    }
    if (!v.is_object()) return std::nullopt;
    // `file_name` is the older name of the member; it counts only when `path` is absent.
    auto it = v.find("path");
    if (it == v.end()) it = v.find("file_name");
    // A `path` that is present but not a text rejects the item, even if `file_name` holds a usable
    // one.
    if (it == v.end() || !it->is_string()) return std::nullopt;
    MediaItem m;
    m.path = trimmed(it->get_ref<const std::string&>());
    if (m.path.empty()) return std::nullopt;
    std::optional<std::string> kind;
    if (auto t = v.find("type"); t != v.end() && t->is_string()) kind = known_kind(t->get_ref<const std::string&>());
    m.kind = kind ? *kind : media_kind_for_path(m.path);
    auto pos = v.find("viewerPos");
    if (pos != v.end() && pos->is_object()) {
        auto px = pos->find("x");
        auto py = pos->find("y");
        // A missing coordinate is passed as null and reads as "0px", so one axis can be given
        // without the other.
        m.x = viewer_length_text(px == pos->end() ? nullptr : &*px);
        m.y = viewer_length_text(py == pos->end() ? nullptr : &*py);
    } else {
        m.x = m.y = "0px";
    }
    return m;
}

json media_item_json(std::string path, const std::optional<std::string>& kind, const std::optional<std::string>& x,
                     const std::optional<std::string>& y) {
    std::optional<std::string> k;
    if (kind) k = known_kind(*kind);
    auto length = [](const std::optional<std::string>& s) {
        if (!s) return std::string("0px");
        auto t = trimmed(*s);
        return t.empty() ? std::string("0px") : t;
    };
    json out = json::object();
    // The kind must be derived here, while `path` still holds its text; it is moved into the
    // object further down.
    out["type"] = k ? *k : media_kind_for_path(path);
    out["viewerPos"] = json{{"x", length(x)}, {"y", length(y)}};
    out["path"] = std::move(path);
    return out;
}

}  // namespace lmv::db
