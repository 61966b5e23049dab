#include "util/json.hpp"

namespace lmv::util {

Result<json> parse(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

std::string quote(std::string_view s) { return dump(json(std::string(s))); }

}  // namespace lmv::util
