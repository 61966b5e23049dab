#include "util/paths.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace lmv::util {

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string slash_text(const fs::path& p) { return replace_all(path_text(p), "\\", "/"); }

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

fs::path canonical_or_empty(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? fs::path{} : c;
}

bool is_root_or_home(const fs::path& canonical) {
    if (canonical.empty() || canonical == canonical.root_path()) return true;
    if (const char* home = std::getenv("HOME"); home && *home) {
        auto h = canonical_or_empty(home);
        if (!h.empty() && h == canonical) return true;
    }
    return false;
}

}  // namespace lmv::util
