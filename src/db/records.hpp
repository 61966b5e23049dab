// The records shared by the library, media and package commands: their row mappers, their JSON
// forms as written (keys in field order, compact, every key present) and as read from a command
// argument.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace lmv::db {

struct ExhibitItem {
    std::optional<int64_t> id;
    std::string project_name;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    std::optional<std::string> preview_path;
    std::optional<std::string> model_path;
    std::optional<std::string> video_path;
    std::string item_type;
    std::optional<std::string> audio_path;
    std::optional<std::string> config_json;
    int32_t sort_order = 0;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    int32_t is_default = 0;
    int32_t is_enabled = 1;
    std::optional<std::string> folder_name;
};

struct BackgroundItem {
    std::optional<int64_t> id;
    std::string name;
    std::optional<std::string> preview_path;
    std::string src_path;
    std::string item_type;
    int32_t sort_order = 0;
};

struct ExhibitMediaPathRow {
    int64_t id = 0;
    std::optional<std::string> preview_path;
    std::optional<std::string> model_path;
    std::optional<std::string> video_path;
    std::optional<std::string> audio_path;
};

struct VideoCompressionResult {
    int64_t id = 0;
    std::string file_path;
    int64_t old_size = 0;
    int64_t new_size = 0;
    std::string ffmpeg_path;
};

struct FfmpegStatus {
    bool exists = false;
    std::string path;
    std::optional<uint64_t> size;
    std::string source;  // "resource_dir", "exe_dir" or "missing"
};

struct UploadedFile {
    std::string file_name;
    std::string original_name;
    std::string relative_path;
    std::string absolute_path;
    std::string file_type;
    uint64_t file_size = 0;
    std::optional<std::string> thumbnail_path;
};

// Queries whose rows the mappers below read.
inline constexpr const char* kExhibitListSql =
    "SELECT id, project_name, description, preview_path, model_path, video_path, item_type, audio_path, "
    "config_json, sort_order, created_at, updated_at, is_default, is_enabled, folder_name, display_name "
    "FROM exhibits ORDER BY sort_order, id";
inline constexpr const char* kBackgroundListSql =
    "SELECT id, name, preview_path, src_path, item_type, sort_order FROM backgrounds ORDER BY sort_order, id";
inline constexpr const char* kExhibitMediaPathsSql =
    "SELECT id, preview_path, model_path, video_path, audio_path FROM exhibits";

Result<ExhibitItem> exhibit_item_from_row(const Statement& row);
Result<BackgroundItem> background_item_from_row(const Statement& row);
Result<ExhibitMediaPathRow> exhibit_media_paths_from_row(const Statement& row);

ordered_json to_json(const ExhibitItem& e);
ordered_json to_json(const BackgroundItem& b);
ordered_json to_json(const VideoCompressionResult& r);
ordered_json to_json(const FfmpegStatus& s);
ordered_json to_json(const UploadedFile& f);

// The same written forms appended straight to a text, for long lists: byte for byte what
// util::dump(to_json(x)) gives, without building a document first. list_json writes a list of
// any record that has an append_json and a json_size_hint beside it.
void append_json(std::string& out, const ExhibitItem& e);
void append_json(std::string& out, const BackgroundItem& b);
// About the length of the written form, so a long list is sized once.
size_t json_size_hint(const ExhibitItem& e);
size_t json_size_hint(const BackgroundItem& b);
// What those writers are made of, for the records of other subsystems: a JSON string escaped as
// util::dump escapes it (invalid UTF-8 replaced), a string or null, an integer.
void append_json_string(std::string& out, std::string_view s);
void append_json_opt(std::string& out, const std::optional<std::string>& s);
void append_json_int(std::string& out, int64_t v);
template <class Item>
std::string list_json(const std::vector<Item>& items) {
    size_t hint = 2;
    for (const auto& item : items) hint += json_size_hint(item) + 1;
    std::string out;
    out.reserve(hint);
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        append_json(out, items[i]);
    }
    out.push_back(']');
    return out;
}

// Argument readers; the error is the reader's reason ("missing field `sort_order`", ...).
Result<ExhibitItem> deserialize_exhibit_item(const json& j);
Result<BackgroundItem> deserialize_background_item(const json& j);

// How the readers name a value they did not expect ("integer `5`", "string \"x\"", "null", ...).
std::string describe_json_value(const json& v);

}  // namespace lmv::db
