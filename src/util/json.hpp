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

// The one nesting limit for JSON of any source (arguments, stored documents, files): arrays and
// objects nested deeper than this are refused before a document is built, so no recursive walk
// over a document (writing it out, copying it) can run out of stack.
inline constexpr size_t kJsonMaxDepth = 128;
inline constexpr const char* kJsonTooDeepText = "recursion limit exceeded";

// Whether no array or object in `text` lies deeper than `max_depth` (brackets inside strings do
// not count). A linear scan; the syntax itself is the parser's business.
bool json_depth_ok(std::string_view text, size_t max_depth = kJsonMaxDepth);

// Parses a whole text within the nesting limit; a syntax error gives the reader's message.
Result<json> parse(std::string_view text);

// A JSON string literal for `s` (quotes included), as the answers of failed calls carry it.
std::string quote(std::string_view s);

}  // namespace lmv::util
