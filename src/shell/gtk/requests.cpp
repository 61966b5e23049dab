/*
 * Turns text from requests, file drops and content policies into checked values, and builds the
 * replies that go with them. Ranges, URL paths, content types and policies are parsed by functions
 * that keep no state, so they need no order of calls; only the handling of dropped files touches
 * the disk. The two binary content types share one path: type_params splits the header, then
 * binary_args_layout or piece_header checks the values through parse_length and valid_id. Unusable
 * input comes back as an empty value, an error or a harmless default.
 */
#include "shell/gtk/requests.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <charconv>

#include "util/json.hpp"

#include "context/embedded_assets.hpp"
#include "util/text.hpp"

namespace lmv::shell::gtk {
namespace {

// The whole string must be decimal digits that fit 64 bits: signs, blanks and overflow fail. "12x"
// fails too, but has already written 12 to `out`, so use `out` only after true.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// A header that is malformed, in another unit or lists several ranges is ignored and the whole
// file is answered. Only a well-formed range that selects no byte of the file is unsatisfiable.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAnswer whole;
    if (!header) return whole;
    auto h = trim(*header);
    if (!util::starts_with_ci(h, "bytes=")) return whole;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return whole;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return whole;
    auto a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
    RangeAnswer r{RangeKind::partial, {}};
    if (a.empty()) {  // the last N bytes
        std::uint64_t n;
        if (!parse_u64(b, n)) return whole;
        if (n == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
        // With size 1000, "-200" gives 800 to 999. Asking for 5000 would wrap below zero, so it
        // starts at 0 instead.
        r.range.first = n >= size ? 0 : size - n;
        r.range.last = size - 1;
        return r;
    }
    std::uint64_t first;
    if (!parse_u64(a, first)) return whole;
    // An empty file has no last byte, and size - 1 would wrap; the 0 is never sent, since any
    // `first` then fails the check against size below.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        if (!parse_u64(b, last) || last < first) return whole;
        // `last` is inclusive: "900-5000" of 1000 bytes becomes 900 to 999.
        if (size > 0 && last > size - 1) last = size - 1;
    }
    if (first >= size) return {RangeKind::unsatisfiable, {}};
    r.range = {first, last};
    return r;
}

std::string content_range(const RangeAnswer& r, std::uint64_t size) {
    if (r.kind == RangeKind::unsatisfiable) return "bytes */" + std::to_string(size);
    return "bytes " + std::to_string(r.range.first) + "-" + std::to_string(r.range.last) + "/" + std::to_string(size);
}

// Decoding comes before the checks, so "%2e%2e" and "%2F" are judged as the characters they stand
// for. A NUL is refused because system calls would end the path there. The check is on the text
// alone and resolves no links; an empty result means refused.
std::filesystem::path asset_path_from_url_path(std::string_view url_path) {
    std::string p = context::percent_decode(url_path);
    if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) return {};
    size_t pos = 1;
    while (pos <= p.size()) {
        auto end = p.find('/', pos);
        if (end == std::string::npos) end = p.size();
        auto comp = std::string_view(p).substr(pos, end - pos);
        if (comp == "." || comp == "..") return {};
        pos = end + 1;
    }
    return std::filesystem::path(p);
}

// The slash goes before decoding, so an encoded one at the front stays part of the command.
std::string command_from_url_path(std::string_view url_path) {
    if (url_path.starts_with('/')) url_path.remove_prefix(1);
    return context::percent_decode(url_path);
}

// True for any type not known to be JSON, text or one of the two binary formats with their own
// parsers: "image/png" is bytes, "application/ld+json" is not. Parameters such as charset are cut
// off first.
bool is_bytes_payload(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    auto t = util::ascii_lower(trim(content_type->substr(0, content_type->find(';'))));
    if (t.empty() || t == kBinaryArgsType || t == kPieceType) return false;
    // text/plain is what fetch sends for a string body without an explicit type.
    return t != "application/json" && t != "text/plain" && !t.ends_with("+json");
}

// Only parts without an id add to the body. JSON of 100 bytes with parts "4:50" and "10:70:ab"
// makes 150.
std::size_t BinaryArgsLayout::body_length() const {
    std::size_t n = json;
    for (const auto& p : parts)
        if (p.id.empty()) n += p.length;
    return n;
}

namespace {

// The parameters of a content type of the given type, or nullopt for another type.
std::optional<std::vector<std::pair<std::string, std::string_view>>> type_params(std::optional<std::string_view> content_type,
                                                                               std::string_view type) {
    if (!content_type) return std::nullopt;
    std::string_view rest = *content_type;
    auto semi = rest.find(';');
    if (util::ascii_lower(trim(rest.substr(0, semi))) != type) return std::nullopt;
    // The values are views into the caller's header and must not outlive it; only the keys are
    // copied, in lower case.
    std::vector<std::pair<std::string, std::string_view>> out;
    while (semi != std::string_view::npos) {
        rest.remove_prefix(semi + 1);
        semi = rest.find(';');
        auto param = trim(rest.substr(0, semi));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) {
            // An empty key marks a parameter without "=", also the empty one after a trailing ";".
            // binary_args_layout rejects it, piece_header passes over it.
            out.emplace_back("", param);
            continue;
        }
        out.emplace_back(util::ascii_lower(trim(param.substr(0, eq))), trim(param.substr(eq + 1)));
    }
    return out;
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    return true;
}

// Lengths are bounded by the body limit, so their sums cannot overflow.
bool parse_length(std::string_view s, std::size_t& out) {
    std::uint64_t n = 0;
    if (!parse_u64(s, n) || n > kMaxIpcBody) return false;
    out = static_cast<std::size_t>(n);
    return true;
}

}  // namespace

// Three outcomes: nullopt for another content type, an error for this type with bad parameters, or
// the layout. Callers must test the outer optional first.
std::optional<expected<BinaryArgsLayout, std::string>> binary_args_layout(std::optional<std::string_view> content_type) {
    auto params = type_params(content_type, kBinaryArgsType);
    if (!params) return std::nullopt;
    auto bad = [](std::string_view why) {
        return std::optional<expected<BinaryArgsLayout, std::string>>(fail("malformed binary arguments: " + std::string(why)));
    };
    BinaryArgsLayout layout;
    bool have_json = false;
    for (auto [key, value] : *params) {
        if (key.empty()) return bad("parameter without a value");
        if (key == "json") {
            if (!parse_length(value, layout.json)) return bad("json length");
            have_json = true;
        } else if (key == "binary") {
            // Items are "at:length" or "at:length:id", split by commas: "10:500:ab" is 500 bytes
            // for position 10 under id "ab". A further colon would land in the id, where valid_id
            // refuses it.
            while (!value.empty()) {
                auto comma = value.find(',');
                auto item = value.substr(0, comma);
                value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
                BinaryArgsLayout::Part part;
                auto c1 = item.find(':');
                auto c2 = c1 == std::string_view::npos ? c1 : item.find(':', c1 + 1);
                if (c1 == std::string_view::npos || !parse_length(item.substr(0, c1), part.at) ||
                    !parse_length(item.substr(c1 + 1, c2 == std::string_view::npos ? c2 : c2 - c1 - 1), part.length))
                    return bad("part");
                if (c2 != std::string_view::npos) {
                    part.id = std::string(item.substr(c2 + 1));
                    if (!valid_id(part.id)) return bad("part id");
                }
                layout.parts.push_back(std::move(part));
            }
        }
    }
    if (!have_json) return bad("no json length");
    std::size_t next = 0;
    // Each part claims two bytes of the JSON text, in rising order without overlap. With 20 bytes
    // of JSON, parts at 4 and 6 pass, 4 and 5 fail, and 18 is the last position possible.
    for (const auto& p : layout.parts) {
        if (p.at < next || p.at + 2 > layout.json) return bad("part outside the JSON text or out of order");
        next = p.at + 2;
    }
    return layout;
}

std::optional<expected<Piece, std::string>> piece_header(std::optional<std::string_view> content_type) {
    auto params = type_params(content_type, kPieceType);
    if (!params) return std::nullopt;
    Piece piece;
    bool id = false, offset = false, total = false;
    for (auto [key, value] : *params) {
        // Each flag holds the result of the latest parameter of that name, so a bad repeat undoes
        // a good one. Unknown names are ignored.
        if (key == "id") id = valid_id(piece.id = std::string(value));
        else if (key == "offset") offset = parse_length(value, piece.offset);
        else if (key == "total") total = parse_length(value, piece.total);
    }
    if (!id || !offset || !total || piece.offset > piece.total)
        return std::optional<expected<Piece, std::string>>(fail(std::string("malformed byte piece")));
    return piece;
}

// Entries that are not local, readable as UTF-8 or regular files are skipped silently, so the
// result can be shorter than the input. stat follows links: a link to a regular file counts, with
// its target's size.
std::vector<DroppedFile> dropped_local_files(const std::vector<std::string>& uris) {
    std::vector<DroppedFile> out;
    for (const auto& uri : uris) {
        gchar* host = nullptr;
        gchar* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
        bool local = name && (!host || std::string_view(host) == "localhost");
        std::string path = name ? name : "";
        g_free(name);
        g_free(host);
        if (!local || !util::is_valid_utf8(path)) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto slash = path.rfind('/');
        out.push_back({path.substr(slash + 1), path, static_cast<std::uint64_t>(st.st_size)});
    }
    return out;
}

std::string dropped_files_script(const std::vector<DroppedFile>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : files) list.push_back({{"name", f.name}, {"path", f.path}, {"size", f.size}});
    // The && chain makes the script do nothing on a page that has not defined the receiver.
    return "window.__LMV__ && window.__LMV__.droppedFiles && window.__LMV__.droppedFiles(" + util::dump(list) + ");";
}

std::string csp_for_this_platform(std::string_view csp) {
    std::string out;
    size_t pos = 0;
    // Running up to and including size() keeps a trailing ";": the empty directive after it puts
    // the separator back.
    while (pos <= csp.size()) {
        auto end = csp.find(';', pos);
        if (end == std::string_view::npos) end = csp.size();
        std::string directive(csp.substr(pos, end - pos));
        auto has = [&](std::string_view src) {
            size_t at = 0;
            while ((at = directive.find(src, at)) != std::string::npos) {
                bool starts = at == 0 || directive[at - 1] == ' ';
                bool ends = at + src.size() == directive.size() || directive[at + src.size()] == ' ';
                if (starts && ends) return true;
                at += src.size();
            }
            return false;
        };
        if (has("http://asset.localhost") && !has("asset:")) {
            auto last = directive.find_last_not_of(' ');
            directive.insert(last + 1, " asset:");
        }
        if (pos > 0) out += ';';
        out += directive;
        pos = end + 1;
    }
    return out;
}

// Only the first media-src directive is extended, as browsers ignore repeats of a directive. A
// policy without one comes back unchanged.
std::string csp_with_media_origin(std::string_view csp, std::string_view origin) {
    std::string out(csp);
    if (origin.empty()) return out;
    size_t pos = 0;
    while (pos <= out.size()) {
        auto end = out.find(';', pos);
        if (end == std::string::npos) end = out.size();
        auto first = out.find_first_not_of(' ', pos);
        // The search for a non-space can run past an empty directive into the next one, which
        // `first < end` rules out.
        if (first != std::string::npos && first < end && std::string_view(out).substr(first, end - first).starts_with("media-src ")) {
            auto last = out.find_last_not_of(' ', end - 1);
            out.insert(last + 1, " " + std::string(origin));
            return out;
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace lmv::shell::gtk
