// Small text helpers shared by several subsystems.
#pragma once
#include <string>
#include <string_view>

namespace lmv::util {

// Removes leading and trailing Unicode White_Space (ASCII blanks, NBSP, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+0085).
std::string_view trim_unicode(std::string_view s);

// True when `s` holds nothing but Unicode White_Space.
inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s);

// `s` with every control character (U+0000..U+001F, U+007F) written as an escape: backslash and
// n, r or t, or backslash, x and two hex digits. A line of the log then stays one record whatever text it
// carries.
std::string escape_controls(std::string_view s);

std::string replace_all(std::string s, std::string_view from, std::string_view to);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);

}  // namespace lmv::util
