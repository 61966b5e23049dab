// The parts of the window's scheme handlers that do not need GTK: byte ranges, the local path
// an asset URL names, and the command name an ipc URL carries.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace lmv::shell::gtk {

// The largest request body the ipc carrier accepts.
inline constexpr std::size_t kMaxIpcBody = 768ull * 1024 * 1024;

struct ByteRange {
    std::uint64_t first = 0, last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};

enum class RangeKind { whole, partial, unsatisfiable };

struct RangeAnswer {
    RangeKind kind = RangeKind::whole;
    ByteRange range;
};

// A Range header against a file of `size` bytes. Absent, malformed or multi-range headers
// answer the whole file (what servers may do); a range that starts beyond the end is
// unsatisfiable.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);
// The Content-Range value that goes with a partial ("bytes 0-99/1000") or an unsatisfiable
// ("bytes */1000") answer.
std::string content_range(const RangeAnswer& r, std::uint64_t size);

// "/home/a%20b.png" -> "/home/a b.png". Empty when the URL path cannot name a local file:
// relative, with a NUL byte, or with a "." or ".." component.
std::filesystem::path asset_path_from_url_path(std::string_view url_path);

// "/plugin%3Afs%7Cread_file" -> "plugin:fs|read_file".
std::string command_from_url_path(std::string_view url_path);

// The ipc body is JSON unless the page sent a non-JSON content type (the raw bytes payload).
bool is_bytes_payload(std::optional<std::string_view> content_type);

// A body of JSON arguments with byte lists that travel beside them (util/byte_lists):
//   Content-Type: application/x-lmv-args; json=<length of the JSON text>; binary=<part>,...
// with each part "<at>:<length>" or "<at>:<length>:<id>". The JSON text comes first in the body;
// `at` is the offset in it of the "[]" that stands for the list. A part without an id follows
// in the body, in the order given; a part with an id was sent before in pieces:
//   Content-Type: application/x-lmv-piece; id=<id>; offset=<n>; total=<length>
// each piece's body the next bytes of the list. (The window's engine keeps several copies of a
// request body on its way, so a large list goes in pieces; a Blob body it cannot send at all.)
inline constexpr std::string_view kBinaryArgsType = "application/x-lmv-args";
inline constexpr std::string_view kPieceType = "application/x-lmv-piece";
struct BinaryArgsLayout {
    std::size_t json = 0;
    struct Part {
        std::size_t at = 0, length = 0;
        std::string id;  // empty: the bytes follow in the body
    };
    std::vector<Part> parts;
    std::size_t body_length() const;  // the JSON text and the parts that follow it
};
// nullopt for any other content type; an error for this type with a layout that cannot hold.
std::optional<expected<BinaryArgsLayout, std::string>> binary_args_layout(std::optional<std::string_view> content_type);

struct Piece {
    std::string id;
    std::size_t offset = 0, total = 0;
};
std::optional<expected<Piece, std::string>> piece_header(std::optional<std::string_view> content_type);

// A file dropped on the window, as the page is told of it.
struct DroppedFile {
    std::string name;  // the last component, as the page's File names it
    std::string path;  // absolute local path
    std::uint64_t size = 0;
};

// The local regular files among the URIs of a native drop. Other schemes, other hosts,
// directories, special files, missing entries and names that are not UTF-8 are left out (the
// page then reads such a file itself, as before).
std::vector<DroppedFile> dropped_local_files(const std::vector<std::string>& uris);

// The script that hands the dropped files to the page's bridge.
std::string dropped_files_script(const std::vector<DroppedFile>& files);

// The policy as this backend serves it. The asset origin the policy names for other platforms
// (http://asset.localhost) is asset: here, so every directive that allows the one allows the
// other: without it the page could show local pictures but not fetch a local model.
std::string csp_for_this_platform(std::string_view csp);

// The policy with `origin` (the media origin, "http://127.0.0.1:<port>") added to media-src:
// players load from there, since the engine's media stack cannot read custom schemes. Nothing
// else may load from it. A policy without media-src is returned unchanged.
std::string csp_with_media_origin(std::string_view csp, std::string_view origin);

}  // namespace lmv::shell::gtk
