#include "commands/args.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "util/text.hpp"

namespace lmv::commands {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A recursive-descent checker of JSON syntax that can also decode strings.
class Scanner {
public:
    Scanner(std::string_view t, size_t max_depth) : t_(t), max_depth_(max_depth) {}

    size_t pos = 0;

    void ws() {
        while (pos < t_.size() && is_ws(t_[pos])) ++pos;
    }
    bool at_end() const { return pos >= t_.size(); }
    char peek() const { return t_[pos]; }

    std::string where(size_t at) const {
        size_t line = 1, col = 0;
        for (size_t i = 0; i < at && i < t_.size(); ++i) {
            if (t_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return fmt::format("line {} column {}", line, col + (at < t_.size() ? 1 : 0));
    }
    Status err(std::string_view what) const { return fail(fmt::format("{} at {}", what, where(pos))); }
    Status eof(std::string_view what) const { return fail(fmt::format("EOF while parsing {} at {}", what, where(pos))); }

    // Checks one value. `count` receives the element count when the value is an array.
    Status value(size_t depth, size_t* count = nullptr) {
        ws();
        if (at_end()) return eof("a value");
        char c = peek();
        switch (c) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1, count);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                return err("expected value");
        }
    }

    Status literal(std::string_view word) {
        if (t_.substr(pos, word.size()) != word) {
            if (t_.size() - pos < word.size() && word.starts_with(t_.substr(pos))) return eof("a value");
            return err("expected ident");
        }
        pos += word.size();
        return {};
    }

    Status number() {
        size_t start = pos;
        if (t_[pos] == '-') ++pos;
        if (at_end()) return eof("a value");
        if (t_[pos] == '0') {
            ++pos;
        } else if (t_[pos] >= '1' && t_[pos] <= '9') {
            while (pos < t_.size() && t_[pos] >= '0' && t_[pos] <= '9') ++pos;
        } else {
            return err("invalid number");
        }
        if (pos < t_.size() && t_[pos] == '.') {
            ++pos;
            size_t d = pos;
            while (pos < t_.size() && t_[pos] >= '0' && t_[pos] <= '9') ++pos;
            if (pos == d) return at_end() ? eof("a value") : err("invalid number");
        }
        if (pos < t_.size() && (t_[pos] == 'e' || t_[pos] == 'E')) {
            ++pos;
            if (pos < t_.size() && (t_[pos] == '+' || t_[pos] == '-')) ++pos;
            size_t d = pos;
            while (pos < t_.size() && t_[pos] >= '0' && t_[pos] <= '9') ++pos;
            if (pos == d) return at_end() ? eof("a value") : err("invalid number");
        }
        (void)start;
        return {};
    }

    Status hex4(uint32_t& v) {
        if (t_.size() - pos < 4) return eof("a string");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else { --pos; return err("invalid escape"); }
        }
        return {};
    }

    // Checks (and, when `out` is given, decodes) a string starting at its opening quote.
    Status string(std::string* out) {
        ++pos;  // opening quote
        size_t run = pos;
        for (;;) {
            if (at_end()) return eof("a string");
            unsigned char c = static_cast<unsigned char>(t_[pos]);
            if (c == '"') {
                if (out) out->append(t_.substr(run, pos - run));
                ++pos;
                return {};
            }
            if (c < 0x20) return err("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                if (out) out->append(t_.substr(run, pos - run));
                ++pos;
                if (at_end()) return eof("a string");
                char e = t_[pos++];
                char simple = 0;
                switch (e) {
                    case '"': simple = '"'; break;
                    case '\\': simple = '\\'; break;
                    case '/': simple = '/'; break;
                    case 'b': simple = '\b'; break;
                    case 'f': simple = '\f'; break;
                    case 'n': simple = '\n'; break;
                    case 'r': simple = '\r'; break;
                    case 't': simple = '\t'; break;
                    case 'u': {
                        uint32_t cp;
                        LMV_TRY_VOID(hex4(cp));
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (t_.substr(pos, 2) != "\\u") return err("unexpected end of hex escape");
                            pos += 2;
                            uint32_t lo;
                            LMV_TRY_VOID(hex4(lo));
                            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return err("lone leading surrogate in hex escape");
                        }
                        if (out) append_utf8(*out, cp);
                        break;
                    }
                    default: --pos; return err("invalid escape");
                }
                if (simple && out) *out += simple;
                run = pos;
                continue;
            }
            if (c >= 0x80) {
                // Multi-byte sequence: must be valid UTF-8.
                size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
                if (n == 0 || pos + n > t_.size() || !util::is_valid_utf8(t_.substr(pos, n)))
                    return err("invalid unicode code point");
                pos += n;
                continue;
            }
            ++pos;
        }
    }

    Status array(size_t depth, size_t* count) {
        if (depth > max_depth_) return err("recursion limit exceeded");
        ++pos;
        size_t n = 0;
        ws();
        if (at_end()) return eof("a list");
        if (peek() == ']') {
            ++pos;
            if (count) *count = 0;
            return {};
        }
        for (;;) {
            // Byte lists are long runs of small plain integers: take those without the general
            // value path.
            ws();
            if (pos < t_.size() && t_[pos] >= '1' && t_[pos] <= '9') {
                size_t q = pos + 1;
                while (q < t_.size() && t_[q] >= '0' && t_[q] <= '9') ++q;
                if (q < t_.size() && (t_[q] == ',' || t_[q] == ']')) {
                    pos = q;
                    ++n;
                    char c = t_[pos++];
                    if (c == ']') break;
                    continue;
                }
            }
            LMV_TRY_VOID(value(depth));
            ++n;
            ws();
            if (at_end()) return eof("a list");
            char c = t_[pos++];
            if (c == ']') break;
            if (c != ',') { --pos; return err("expected `,` or `]`"); }
        }
        if (count) *count = n;
        return {};
    }

    // An object; when `members` is given, records each member's value span.
    Status object(size_t depth, std::unordered_map<std::string, std::string_view>* members = nullptr,
                  std::unordered_map<std::string, size_t>* counts = nullptr) {
        if (depth > max_depth_) return err("recursion limit exceeded");
        ++pos;
        ws();
        if (at_end()) return eof("an object");
        if (peek() == '}') {
            ++pos;
            return {};
        }
        for (;;) {
            ws();
            if (at_end()) return eof("an object");
            if (peek() != '"') return err("key must be a string");
            std::string key;
            LMV_TRY_VOID(string(members ? &key : nullptr));
            ws();
            if (at_end()) return eof("an object");
            if (peek() != ':') return err("expected `:`");
            ++pos;
            ws();
            size_t start = pos;
            size_t n = 0;
            LMV_TRY_VOID(value(depth, &n));
            if (members) {
                (*members)[key] = t_.substr(start, pos - start);
                if (counts) (*counts)[key] = n;
            }
            ws();
            if (at_end()) return eof("an object");
            char c = t_[pos++];
            if (c == '}') break;
            if (c != ',') { --pos; return err("expected `,` or `}`"); }
        }
        return {};
    }

private:
    std::string_view t_;
    size_t max_depth_;
};

enum class Kind { string, number_int, number_float, boolean, null, seq, map };

Kind kind_of(std::string_view v) {
    switch (v.front()) {
        case '"': return Kind::string;
        case 't': case 'f': return Kind::boolean;
        case 'n': return Kind::null;
        case '[': return Kind::seq;
        case '{': return Kind::map;
        default:
            return v.find_first_of(".eE") == std::string_view::npos ? Kind::number_int : Kind::number_float;
    }
}

std::string decode_string_span(std::string_view v) {
    Scanner s(v, kMaxDepth);
    std::string out;
    (void)s.string(&out);
    return out;
}

// How the reader names a value it did not expect.
std::string describe(std::string_view v) {
    switch (kind_of(v)) {
        case Kind::string: return fmt::format("string {}", util::quote(decode_string_span(v)));
        case Kind::number_int: return fmt::format("integer `{}`", v);
        case Kind::number_float: {
            double d = 0;
            std::from_chars(v.data(), v.data() + v.size(), d);
            return fmt::format("floating point `{}`", d);
        }
        case Kind::boolean: return fmt::format("boolean `{}`", v);
        case Kind::null: return "null";
        case Kind::seq: return "sequence";
        case Kind::map: return "map";
    }
    return "value";
}

unexpected<std::string> invalid_type(std::string_view v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

unexpected<std::string> invalid_value(std::string_view v, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

// Splits an already checked array into its element spans.
std::vector<std::string_view> elements(std::string_view v) {
    std::vector<std::string_view> out;
    Scanner s(v, kMaxDepth);
    s.pos = 1;
    s.ws();
    if (s.peek() == ']') return out;
    for (;;) {
        s.ws();
        size_t start = s.pos;
        (void)s.value(1);
        out.push_back(v.substr(start, s.pos - start));
        s.ws();
        if (v[s.pos++] == ']') break;
    }
    return out;
}

}  // namespace

Status check_json(std::string_view text, size_t max_depth) {
    Scanner s(text, max_depth);
    LMV_TRY_VOID(s.value(0));
    s.ws();
    if (!s.at_end()) return s.err("trailing characters");
    return {};
}

ArgObject::ArgObject(std::string_view body, bool bytes_payload, std::span<const util::ByteListPart> binary)
    : body_(body), binary_(binary), bytes_payload_(bytes_payload) {
    if (bytes_payload) return;
    auto scan = [&](std::string_view text, std::unordered_map<std::string, std::string_view>* members) {
        Scanner s(text, kMaxDepth);
        s.ws();
        Status st;
        bool object = !s.at_end() && s.peek() == '{';
        if (object)
            st = s.object(1, members);
        else
            st = s.value(0);
        if (st) {
            s.ws();
            if (!s.at_end()) st = s.err("trailing characters");
        }
        return std::pair{object, st};
    };
    auto [object, st] = scan(body, &members_);
    is_object_ = object;
    if (!st && !binary.empty()) {
        // Where the fault lies is told in the text as the caller wrote it, with every list in
        // its place.
        st = scan(util::with_byte_lists(body, binary), nullptr).second;
    }
    if (!st) {
        error_ = st.error();
        members_.clear();
        is_object_ = false;
    }
}

const util::ByteListPart* ArgObject::binary_at(std::string_view value) const {
    if (binary_.empty() || value.size() != 2 || value.data() < body_.data() || value.data() >= body_.data() + body_.size())
        return nullptr;
    auto at = static_cast<size_t>(value.data() - body_.data());
    for (const auto& b : binary_)
        if (b.at == at) return &b;
    return nullptr;
}

std::optional<std::string_view> ArgObject::find(std::string_view key) const {
    auto it = members_.find(std::string(key));
    if (it == members_.end()) return std::nullopt;
    return it->second;
}

namespace decode {

bool is_null(std::string_view v) { return kind_of(v) == Kind::null; }

Result<int64_t> i64(std::string_view v) {
    auto k = kind_of(v);
    if (k != Kind::number_int) return invalid_type(v, "i64");
    int64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return invalid_value(v, "i64");
    return out;
}

Result<uint64_t> u64(std::string_view v) {
    auto k = kind_of(v);
    if (k != Kind::number_int) return invalid_type(v, "u64");
    if (v.front() == '-') return invalid_value(v, "u64");
    uint64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return invalid_value(v, "u64");
    return out;
}

Result<bool> boolean(std::string_view v) {
    if (kind_of(v) != Kind::boolean) return invalid_type(v, "a boolean");
    return v.front() == 't';
}

Result<double> f64(std::string_view v) {
    auto k = kind_of(v);
    if (k != Kind::number_int && k != Kind::number_float) return invalid_type(v, "f64");
    double out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec == std::errc::result_out_of_range) return invalid_value(v, "f64");
    if (ec != std::errc()) return invalid_type(v, "f64");
    return out;
}

Result<std::string> text(std::string_view v) {
    if (kind_of(v) != Kind::string) return invalid_type(v, "a string");
    return decode_string_span(v);
}

Result<std::vector<std::string>> text_list(std::string_view v) {
    if (kind_of(v) != Kind::seq) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    for (auto e : elements(v)) {
        LMV_TRY(auto s, text(e));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<uint8_t>> bytes(std::string_view v) {
    if (kind_of(v) != Kind::seq) return invalid_type(v, "a sequence");
    // Fast path: a checked array of small integers. Count first so the buffer is sized once.
    const char* p = v.data() + 1;
    const char* end = v.data() + v.size() - 1;  // the closing bracket
    size_t commas = static_cast<size_t>(std::count(p, end, ','));
    std::vector<uint8_t> out(commas + 1);
    uint8_t* w = out.data();
    while (p < end) {
        while (p < end && is_ws(*p)) ++p;
        if (p >= end) break;
        const char* s = p;
        unsigned val = 0;
        int digits = 0;
        while (p < end && static_cast<unsigned>(*p - '0') < 10 && digits < 4) {
            val = val * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        if (digits && val <= 255) {
            while (p < end && is_ws(*p)) ++p;
            if (p >= end || *p == ',') {
                *w++ = static_cast<uint8_t>(val);
                ++p;
                continue;
            }
        }
        // Anything else is an element the fast path does not take: find its span and say why.
        p = s;
        Scanner sc(std::string_view(p, static_cast<size_t>(end - p)), kMaxDepth);
        (void)sc.value(1);
        std::string_view elem(p, sc.pos);
        if (kind_of(elem) == Kind::number_int) return invalid_value(elem, "u8");
        return invalid_type(elem, "u8");
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

Result<json> value(std::string_view v) {
    if (kind_of(v) == Kind::null) return invalid_type(v, "any valid JSON value");
    try {
        return json::parse(v.begin(), v.end());
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace decode
}  // namespace lmv::commands
