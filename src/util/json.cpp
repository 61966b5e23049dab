/*
 * Bounds the nesting of JSON text with a scan before the library builds a document, and turns the
 * library's exceptions into failed results.
 */
#include "util/json.hpp"

namespace lmv::util {

bool json_depth_ok(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skipping the escaped character keeps the inner quote in "a\"[" from ending the
            // string, so its bracket stays uncounted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                // A stray closer at depth 0 must not wrap the unsigned counter; the parser rejects
                // it later.
                if (depth) --depth;
                break;
            default: break;
        }
    }
    return true;
}

Result<json> parse(std::string_view text) {
    if (!json_depth_ok(text)) return fail(kJsonTooDeepText);
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

std::string quote(std::string_view s) { return dump(json(std::string(s))); }

}  // namespace lmv::util
