#include "shell/gtk/requests.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <charconv>

#include "util/json.hpp"

#include "context/embedded_assets.hpp"
#include "util/text.hpp"

namespace lmv::shell::gtk {
namespace {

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
        r.range.first = n >= size ? 0 : size - n;
        r.range.last = size - 1;
        return r;
    }
    std::uint64_t first;
    if (!parse_u64(a, first)) return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        if (!parse_u64(b, last) || last < first) return whole;
        if (size > 0 && last > size - 1) last = size - 1;
    }
    if (first >= size) return {RangeKind::unsatisfiable, {}};
    r.range = {first, last};
    return r;
}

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

std::string command_from_url_path(std::string_view url_path) {
    if (url_path.starts_with('/')) url_path.remove_prefix(1);
    return context::percent_decode(url_path);
}

bool is_bytes_payload(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    auto t = util::ascii_lower(trim(content_type->substr(0, content_type->find(';'))));
    if (t.empty()) return false;
    // text/plain is what fetch sends for a string body without an explicit type.
    return t != "application/json" && t != "text/plain" && !t.ends_with("+json");
}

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
    return "window.__LMV__ && window.__LMV__.droppedFiles && window.__LMV__.droppedFiles(" + util::dump(list) + ");";
}

std::string csp_for_this_platform(std::string_view csp) {
    std::string out;
    size_t pos = 0;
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

std::string csp_with_media_origin(std::string_view csp, std::string_view origin) {
    std::string out(csp);
    if (origin.empty()) return out;
    size_t pos = 0;
    while (pos <= out.size()) {
        auto end = out.find(';', pos);
        if (end == std::string::npos) end = out.size();
        auto first = out.find_first_not_of(' ', pos);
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
