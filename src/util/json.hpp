// JSON documents and records. `json` keeps object members in byte order of their keys (the
// order every document the system writes uses); `ordered_json` keeps insertion order for
// records written field by field.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace lmv {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace lmv

namespace lmv::util {

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown.
template <class J>
std::string dump(const J& j) {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Parses a whole text; any syntax error gives nullopt-like failure with the reader's message.
Result<json> parse(std::string_view text);

// A JSON string literal for `s` (quotes included), as the answers of failed calls carry it.
std::string quote(std::string_view s);

}  // namespace lmv::util
