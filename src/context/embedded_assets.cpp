/*
 * Answers page requests from the brotli-compressed files in an AssetTable. serve_embedded
 * normalises the request path, looks it up with find_file, tries fallbacks, then decompresses the
 * match and picks its content type. For HTML it also merges the shared and per-page script hashes
 * into the policy text. The table is only read, and the lookups return pointers and spans into it,
 * so it must outlive them.
 */
#include "context/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

#include "util/log.hpp"
#include "util/text.hpp"

namespace lmv::context {

// Binary search, so it relies on the files being sorted by key in string_view order; an entry out
// of place could be missed.
const EmbeddedFile* find_file(const AssetTable& table, std::string_view key) {
    auto it = std::lower_bound(table.files.begin(), table.files.end(), key,
                               [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
    // lower_bound gives the first key not less than the wanted one, which may be another key:
    // searching "/b" among "/a" and "/c" lands on "/c".
    if (it == table.files.end() || it->key != key) return nullptr;
    return &*it;
}

// An empty span means that the page has no hashes of its own; it is not an error.
std::span<const std::string_view> page_hashes(const AssetTable& table, std::string_view key) {
    for (const auto& p : table.page_hashes)
        if (p.key == key) return p.hashes;
    return {};
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Goes in as the buffer's capacity and comes out as the number of bytes written. A stream
    // longer than the recorded size makes the decoder fail, and a shorter one is caught by
    // comparing n.
    size_t n = out.size();
    auto rc = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()), &n,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != file.size)
        return fail("embedded asset " + std::string(file.key) + " is damaged");
    return out;
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present: "%41" becomes 4 * 16 + 1 = 65, "A", while the cut-off "a%2"
        // is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex(s[i + 1]), l = hex(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                // Skips the two digits; the loop's own step passes the percent sign. Decoded
                // output is not scanned again, so "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string_view mime_for_path(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},         {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},    {"css", "text/css"},           {"json", "application/json"},
        {"svg", "image/svg+xml"},      {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},          {"webp", "image/webp"},
        {"ico", "image/x-icon"},       {"bmp", "image/bmp"},          {"avif", "image/avif"},
        {"wasm", "application/wasm"},  {"woff", "font/woff"},         {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},           {"otf", "font/otf"},           {"txt", "text/plain"},
        {"mp4", "video/mp4"},          {"webm", "video/webm"},        {"mov", "video/quicktime"},
        {"m4v", "video/mp4"},          {"mkv", "video/x-matroska"},   {"avi", "video/x-msvideo"},
        {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
        {"m4a", "audio/mp4"},          {"aac", "audio/aac"},          {"flac", "audio/flac"},
        {"ogv", "video/ogg"},          {"oga", "audio/ogg"},          {"opus", "audio/ogg"},
        {"glb", "model/gltf-binary"},  {"gltf", "model/gltf+json"},   {"hdr", "image/vnd.radiance"},
        {"pdf", "application/pdf"},    {"zip", "application/zip"},
    };
    // The extension is looked for in the last segment only, so the dot in "/v1.2/readme" does not
    // count and the result is application/octet-stream.
    auto slash = path.find_last_of('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    auto ext = util::ascii_lower(name.substr(dot + 1));
    for (const auto& [e, t] : kTypes)
        if (e == ext) return t;
    return "application/octet-stream";
}

std::string csp_with_script_hashes(std::string_view csp, std::span<const std::string_view> hashes) {
    std::string extra;
    for (auto h : hashes) {
        extra += ' ';
        extra += h;
    }
    std::string out;
    bool found = false;
    size_t pos = 0;
    // The bound includes the end position so that an empty last directive is still visited: "a;"
    // keeps its closing semicolon.
    while (pos <= csp.size()) {
        auto end = csp.find(';', pos);
        if (end == std::string_view::npos) end = csp.size();
        std::string_view directive = csp.substr(pos, end - pos);
        auto lead = directive.find_first_not_of(' ');
        std::string_view body = lead == std::string_view::npos ? std::string_view{} : directive.substr(lead);
        // The pos test restores the separator after an empty first directive, when out is still
        // empty.
        if (!out.empty() || pos > 0) out += ';';
        out += directive;
        // Requires the bare name or a following blank, so "script-src-elem" does not match. Only
        // the first match is extended, since browsers ignore later duplicates of a directive.
        if (!found && (body == "script-src" || body.starts_with("script-src "))) {
            // Trailing blanks of the directive stay where they were; the hashes go after its sources.
            auto last = out.find_last_not_of(' ');
            // At this moment the directive is the tail of out, so the last non-blank character
            // there is the end of its final source.
            out.insert(last + 1, extra);
            found = true;
        }
        pos = end + 1;
    }
    // A script-src directive takes the place of default-src for scripts, so the new one names
    // 'self' besides the hashes. Without hashes the policy is left as it was.
    if (!found && !extra.empty()) {
        if (!out.empty()) out += "; ";
        out += "script-src 'self'" + extra;
    }
    return out;
}

Result<EmbeddedResponse> serve_embedded(const AssetTable& table, std::string_view request_path,
                                        std::string_view csp) {
    std::string_view p = request_path;
    // One slash is removed, and before decoding, so an encoded "%2F" at the end is not stripped
    // here. "/docs/" becomes "docs", and "/" ends up empty and selects index.html.
    if (p.ends_with('/')) p.remove_suffix(1);
    std::string path = percent_decode(p);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const EmbeddedFile* file = find_file(table, "/" + path);
    if (!file) {
        // Ordered from specific to general: "about" tries "/about.html", then "/about/index.html",
        // then "/index.html". The last lets a route known only to the page's script load the page.
        const std::string candidates[] = {path + ".html", path + "/index.html", "index.html"};
        for (const auto& c : candidates) {
            LMV_DEBUG("app_lib", "asset {} not found; fallback to {}", path, c);
            if ((file = find_file(table, "/" + c))) break;
        }
    }
    if (!file) {
        LMV_ERROR("app_lib", "asset {} not found and no index.html to fall back to", path);
        return fail("asset not found: " + path);
    }
    LMV_TRY(auto body, decompress(*file));
    EmbeddedResponse r;
    r.key = std::string(file->key);
    r.body = std::move(body);
    // Taken from the key that answered, not from the request: a missing "x.png" served by
    // index.html is labelled text/html.
    r.content_type = std::string(mime_for_path(file->key));
    if (r.content_type == "text/html") {
        // The shared hashes are copied first and the page's own appended, because the table's
        // spans are read-only views.
        std::vector<std::string_view> hashes(table.global_hashes.begin(), table.global_hashes.end());
        auto own = page_hashes(table, file->key);
        hashes.insert(hashes.end(), own.begin(), own.end());
        r.csp = csp_with_script_hashes(csp, hashes);
    }
    return r;
}

}  // namespace lmv::context
