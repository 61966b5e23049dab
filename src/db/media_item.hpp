// Media items of an exhibit's display configuration: the images and videos shown beside the
// model. Read leniently (a bare path text, or an object naming its path `path` or `file_name`),
// always written as {"path", "type", "viewerPos": {"x", "y"}}.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace lmv::db {

struct MediaItem {
    std::string path;
    std::string kind;  // "image" or "video"
    std::string x;     // CSS length text, "0px" when unset
    std::string y;
};

// "video" for the extensions mp4, webm and mov (any ASCII case), "image" otherwise.
std::string media_kind_for_path(std::string_view path);

// A number as its JSON text plus "px", a text trimmed ("0px" when blank), anything else "0px".
std::string viewer_length_text(const json* value);

// The item a JSON value describes, or nullopt when it describes none.
std::optional<MediaItem> parse_media_item(const json& value);

// The written form of an item. An absent or unknown kind falls back to the path's extension;
// absent or blank positions become "0px". The path is written as given.
json media_item_json(std::string path, const std::optional<std::string>& kind,
                     const std::optional<std::string>& x, const std::optional<std::string>& y);
inline json media_item_json(const MediaItem& m) { return media_item_json(m.path, m.kind, m.x, m.y); }

}  // namespace lmv::db
