/*
 * Checks and rewrites text byte by byte, independent of the locale. One strict UTF-8 decoder
 * decides what counts as a character for trimming, validation and lossy conversion, so the three
 * agree on it. The case and control-character helpers change ASCII bytes only and leave multi-byte
 * sequences as they are.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstring>

namespace lmv::util {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length or 0 when invalid.
size_t utf8_seq(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { cp = c; return 1; }
    size_t n;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // inside the view.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms (C0 80 would decode to 0, below its minimum of 0x80), surrogates and values
    // above U+10FFFF fit the bit pattern but are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool is_white(uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

// The result points into the caller's bytes and must not outlive them. Invalid bytes are not white
// space, so they stop the trim and stay.
std::string_view trim_unicode(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        size_t n = utf8_seq(s, i, cp);
        if (n == 0 || !is_white(cp)) break;
        i += n;
    }
    size_t end = s.size();
    while (end > i) {
        // step back to the start of the last sequence
        size_t start = end - 1;
        while (start > i && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        uint32_t cp;
        size_t n = utf8_seq(s, start, cp);
        // The decoded length must cover exactly the bytes stepped over. For 20 80 at the end, the
        // step back lands on the space, which decodes to 1 byte instead of 2, so trimming stops.
        if (n != end - start || !is_white(cp)) break;
        end = start;
    }
    return s.substr(i, end - i);
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Stored texts are mostly ASCII (paths, keys, JSON): skip eight such bytes at a time.
        while (i + 8 <= s.size()) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // The mask tests the top bit of eight bytes at once, so byte order does not matter. A
            // block with a non-ASCII byte goes to the single-character path below.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        uint32_t cp;
        size_t n = utf8_seq(s, i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = utf8_seq(s, i, cp);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so decoding resumes at the next: E2 82 41 gives two U+FFFD
            // and then "A".
            ++i;
        }
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty `from` is found at every position, so the loop would not end.
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continuing after the inserted text keeps a `to` that contains `from` from matching
        // again: "a" to "aa" turns "aa" into "aaaa".
        pos += to.size();
    }
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string ascii_upper(std::string_view s) {
    std::string r(s);
    for (auto& c : r) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : s) {
        // As unsigned values, bytes from 0x80 up pass the test below; where char is signed they
        // would be negative and UTF-8 text would be escaped.
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(ch);
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('x');
                // High digit first, always two digits: byte 0x1b is written as \x1b.
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace lmv::util
