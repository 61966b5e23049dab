// The user interface compiled into the executable: every file of the built UI as one brotli
// stream, keyed by its path below the build directory ("/index.html", "/assets/x.js"), with the
// script hashes the page's policy must carry. The table itself is generated at build time.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace lmv::context {

struct EmbeddedFile {
    std::string_view key;     // "/" + path with forward slashes, UTF-8
    std::string_view brotli;  // compressed bytes
    std::size_t size;         // size after decompression
};

struct PageHashes {
    std::string_view key;                  // an HTML page of the table
    std::span<const std::string_view> hashes;  // its inline scripts, "'sha256-…'"
};

struct AssetTable {
    std::span<const EmbeddedFile> files;          // sorted by key
    std::span<const std::string_view> global_hashes;  // the shell's own injected script
    std::span<const PageHashes> page_hashes;
};

// The table built from the UI build (or the fallback page when the UI was not built).
const AssetTable& embedded_assets();

const EmbeddedFile* find_file(const AssetTable& table, std::string_view key);
std::span<const std::string_view> page_hashes(const AssetTable& table, std::string_view key);
Result<std::string> decompress(const EmbeddedFile& file);

// "%E6%92%AD" -> bytes; a malformed escape is kept as written.
std::string percent_decode(std::string_view s);

// Content type by file extension (case-insensitive); application/octet-stream otherwise.
std::string_view mime_for_path(std::string_view path);

// `csp` with `hashes` appended to its script-src directive (added when the policy has none).
std::string csp_with_script_hashes(std::string_view csp, std::span<const std::string_view> hashes);

struct EmbeddedResponse {
    std::string key;           // the table key that answered
    std::string body;          // decompressed bytes
    std::string content_type;
    std::string csp;           // set for HTML pages only
};

// Answers a request path of the page: trailing "/" removed, percent-decoded, leading "/"
// removed, empty -> index.html; then the path, path + ".html", path + "/index.html" and
// "index.html", each fallback logged at debug level. Fails when even index.html is missing.
Result<EmbeddedResponse> serve_embedded(const AssetTable& table, std::string_view request_path,
                                        std::string_view csp);

}  // namespace lmv::context
