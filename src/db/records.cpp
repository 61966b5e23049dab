/*
 * Carries library records between SQLite rows, JSON and the structs. Rows are read by column index
 * through the typed readers; output goes either into an ordered_json value or, for the two listed
 * item types, straight into a string that append_json extends. Incoming JSON passes through
 * read_record, which walks a table of fields and reports the first mismatch as text. The key names
 * and their order occur in to_json, append_json and the field tables, so a change to an item type
 * has to be made in all three and, where stored, in its row reader.
 */
#include "db/records.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "db/columns.hpp"
#include "util/text.hpp"

namespace lmv::db {

// ---- rows -------------------------------------------------------------------------------

Result<ExhibitItem> exhibit_item_from_row(const Statement& r) {
    // The numbers are positions in the query's select list, so the two must change together. The
    // first column that fails ends the read, which makes the order of these lines decide the error
    // reported for a row with several bad cells.
    ExhibitItem e;
    // Read in field order; display_name is the last column of the query but the third field.
    LMV_TRY(e.id, col::opt_i64(r, 0));
    LMV_TRY(e.project_name, col::text(r, 1));
    LMV_TRY(e.display_name, col::opt_text(r, 15));
    LMV_TRY(e.description, col::opt_text(r, 2));
    LMV_TRY(e.preview_path, col::opt_text(r, 3));
    LMV_TRY(e.model_path, col::opt_text(r, 4));
    LMV_TRY(e.video_path, col::opt_text(r, 5));
    LMV_TRY(e.item_type, col::text(r, 6));
    LMV_TRY(e.audio_path, col::opt_text(r, 7));
    LMV_TRY(e.config_json, col::opt_text(r, 8));
    LMV_TRY(e.sort_order, col::i32(r, 9));
    LMV_TRY(e.created_at, col::opt_text(r, 10));
    LMV_TRY(e.updated_at, col::opt_text(r, 11));
    // NULL in these two flags is tolerated and reads as not default and enabled; a NULL sort_order
    // above still fails the row.
    LMV_TRY(e.is_default, col::i32_or(r, 12, 0));
    LMV_TRY(e.is_enabled, col::i32_or(r, 13, 1));
    LMV_TRY(e.folder_name, col::opt_text(r, 14));
    return e;
}

// Only the id and the preview may be NULL here; a NULL in another column fails the row.
Result<BackgroundItem> background_item_from_row(const Statement& r) {
    BackgroundItem b;
    LMV_TRY(b.id, col::opt_i64(r, 0));
    LMV_TRY(b.name, col::text(r, 1));
    LMV_TRY(b.preview_path, col::opt_text(r, 2));
    LMV_TRY(b.src_path, col::text(r, 3));
    LMV_TRY(b.item_type, col::text(r, 4));
    LMV_TRY(b.sort_order, col::i32(r, 5));
    return b;
}

Result<ExhibitMediaPathRow> exhibit_media_paths_from_row(const Statement& r) {
    ExhibitMediaPathRow m;
    // Unlike the full items, this row must have an id: NULL is an error.
    LMV_TRY(m.id, col::i64(r, 0));
    LMV_TRY(m.preview_path, col::opt_text(r, 1));
    LMV_TRY(m.model_path, col::opt_text(r, 2));
    LMV_TRY(m.video_path, col::opt_text(r, 3));
    LMV_TRY(m.audio_path, col::opt_text(r, 4));
    return m;
}

// ---- writing ----------------------------------------------------------------------------

namespace {
template <class T>
ordered_json opt(const std::optional<T>& v) {
    // An absent value is written as an explicit null, so the key stays in the object.
    return v ? ordered_json(*v) : ordered_json(nullptr);
}
}  // namespace

ordered_json to_json(const ExhibitItem& e) {
    // ordered_json keeps insertion order, where the plain json type would sort the keys. The
    // sequence below is therefore the output order, and it matches append_json.
    ordered_json j = ordered_json::object();
    j["id"] = opt(e.id);
    j["project_name"] = e.project_name;
    j["display_name"] = opt(e.display_name);
    j["description"] = opt(e.description);
    j["preview_path"] = opt(e.preview_path);
    j["model_path"] = opt(e.model_path);
    j["video_path"] = opt(e.video_path);
    j["item_type"] = e.item_type;
    j["audio_path"] = opt(e.audio_path);
    j["config_json"] = opt(e.config_json);
    j["sort_order"] = e.sort_order;
    j["created_at"] = opt(e.created_at);
    j["updated_at"] = opt(e.updated_at);
    j["is_default"] = e.is_default;
    j["is_enabled"] = e.is_enabled;
    j["folder_name"] = opt(e.folder_name);
    return j;
}

ordered_json to_json(const BackgroundItem& b) {
    ordered_json j = ordered_json::object();
    j["id"] = opt(b.id);
    j["name"] = b.name;
    j["preview_path"] = opt(b.preview_path);
    j["src_path"] = b.src_path;
    j["item_type"] = b.item_type;
    j["sort_order"] = b.sort_order;
    return j;
}

ordered_json to_json(const VideoCompressionResult& r) {
    ordered_json j = ordered_json::object();
    j["id"] = r.id;
    j["file_path"] = r.file_path;
    j["old_size"] = r.old_size;
    j["new_size"] = r.new_size;
    j["ffmpeg_path"] = r.ffmpeg_path;
    return j;
}

ordered_json to_json(const FfmpegStatus& s) {
    ordered_json j = ordered_json::object();
    j["exists"] = s.exists;
    j["path"] = s.path;
    // Null when no size is known, which stays distinct from a size of 0.
    j["size"] = opt(s.size);
    j["source"] = s.source;
    return j;
}

ordered_json to_json(const UploadedFile& f) {
    ordered_json j = ordered_json::object();
    j["file_name"] = f.file_name;
    j["original_name"] = f.original_name;
    j["relative_path"] = f.relative_path;
    j["absolute_path"] = f.absolute_path;
    j["file_type"] = f.file_type;
    j["file_size"] = f.file_size;
    j["thumbnail_path"] = opt(f.thumbnail_path);
    return j;
}

// ---- direct writers -------------------------------------------------------------------

namespace {

// Extra bytes each byte takes when escaped: 0 for bytes copied as they are, 1 for the two-byte
// escapes, 5 for the \u00XX form of the other control characters.
constexpr auto kEscapeExtra = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 5;
    for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) t[c] = 1;
    return t;
}();

// Whether any of the eight bytes of `w` needs an escape: a control character, '"' or '\\'.
// (Bytes from 0x80 up pass as they are: the text is valid UTF-8 by then.)
bool word_needs_escape(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // The XOR turns a matching byte into zero, and subtracting one from zero sets its top bit. The
    // subtraction of 0x20 does the same for bytes below 0x20, and the inverted operand masks out
    // bytes that had the top bit already. A borrow can mark a neighbour wrongly, but only next to
    // a real match, so the yes-or-no answer is exact.
    uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

uint64_t load_word(const char* p) {
    uint64_t w;
    // The copy allows any alignment; the byte order is irrelevant, since the test only asks
    // whether some byte matches.
    std::memcpy(&w, p, 8);
    return w;
}

}  // namespace

// Two passes: the first sizes the escaped text so the second writes it in place; both step
// over eight plain bytes at a time. Configuration texts are JSON full of quotes, and a list of
// 10,000 of them is written on every listing.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // The repaired text goes through the same function once more, so this relies on utf8_lossy
    // returning valid UTF-8; otherwise the recursion would not end.
    if (!util::is_valid_utf8(s)) {
        append_json_string(out, util::utf8_lossy(s));
        return;
    }
    const char* src = s.data();
    const size_t n = s.size();
    size_t extra = 0;
    for (size_t i = 0; i < n;) {
        // The length test comes first, so a load never reaches past the text. Tails shorter than
        // eight bytes are handled singly.
        if (i + 8 <= n && !word_needs_escape(load_word(src + i))) {
            i += 8;
            continue;
        }
        // After a flagged word only one byte is consumed, and the word test is tried again from
        // the next offset.
        extra += kEscapeExtra[static_cast<unsigned char>(src[i++])];
    }
    size_t at = out.size();
    // Two bytes are for the quotes. The four bytes a, quote, b, newline have an extra of 2 and
    // need 8 in total. The writes below are unchecked, so this size must agree exactly with what
    // the second pass produces.
    out.resize(at + n + extra + 2);
    // Taken after the resize, which may move the buffer.
    char* w = out.data() + at;
    *w++ = '"';
    // Nothing to escape, so the whole text is copied at once.
    if (extra == 0) {
        std::memcpy(w, src, n);
        w += n;
    } else {
        for (size_t i = 0; i < n;) {
            if (i + 8 <= n && !word_needs_escape(load_word(src + i))) {
                std::memcpy(w, src + i, 8);
                w += 8;
                i += 8;
                continue;
            }
            auto c = static_cast<unsigned char>(src[i++]);
            if (!kEscapeExtra[c]) {
                *w++ = static_cast<char>(c);
                continue;
            }
            *w++ = '\\';
            switch (c) {
                case '"': *w++ = '"'; break;
                case '\\': *w++ = '\\'; break;
                case '\b': *w++ = 'b'; break;
                case '\f': *w++ = 'f'; break;
                case '\n': *w++ = 'n'; break;
                case '\r': *w++ = 'r'; break;
                case '\t': *w++ = 't'; break;
                default:
                    *w++ = 'u';
                    *w++ = '0';
                    *w++ = '0';
                    *w++ = hex[c >> 4];
                    *w++ = hex[c & 15];
            }
        }
    }
    *w = '"';
}

void append_json_opt(std::string& out, const std::optional<std::string>& s) {
    // An empty text is written as "" and stays distinct from null.
    if (s) append_json_string(out, *s);
    else out += "null";
}

void append_json_int(std::string& out, int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and `ec` needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}


// Appends to whatever `out` holds, so a caller can build a list in one buffer. Commas are part of
// the key literals, which is why the first key has none and a new field needs its own.
void append_json(std::string& out, const ExhibitItem& e) {
    out += "{\"id\":";
    if (e.id) append_json_int(out, *e.id);
    else out += "null";
    out += ",\"project_name\":";
    append_json_string(out, e.project_name);
    out += ",\"display_name\":";
    append_json_opt(out, e.display_name);
    out += ",\"description\":";
    append_json_opt(out, e.description);
    out += ",\"preview_path\":";
    append_json_opt(out, e.preview_path);
    out += ",\"model_path\":";
    append_json_opt(out, e.model_path);
    out += ",\"video_path\":";
    append_json_opt(out, e.video_path);
    out += ",\"item_type\":";
    append_json_string(out, e.item_type);
    out += ",\"audio_path\":";
    append_json_opt(out, e.audio_path);
    out += ",\"config_json\":";
    // The configuration goes out as an escaped JSON text, not as a nested object, just as to_json
    // does it.
    append_json_opt(out, e.config_json);
    out += ",\"sort_order\":";
    append_json_int(out, e.sort_order);
    out += ",\"created_at\":";
    append_json_opt(out, e.created_at);
    out += ",\"updated_at\":";
    append_json_opt(out, e.updated_at);
    out += ",\"is_default\":";
    append_json_int(out, e.is_default);
    out += ",\"is_enabled\":";
    append_json_int(out, e.is_enabled);
    out += ",\"folder_name\":";
    append_json_opt(out, e.folder_name);
    out.push_back('}');
}

// Follows the same pattern as the exhibit writer, with the key order of the matching to_json.
void append_json(std::string& out, const BackgroundItem& b) {
    out += "{\"id\":";
    if (b.id) append_json_int(out, *b.id);
    else out += "null";
    out += ",\"name\":";
    append_json_string(out, b.name);
    out += ",\"preview_path\":";
    append_json_opt(out, b.preview_path);
    out += ",\"src_path\":";
    append_json_string(out, b.src_path);
    out += ",\"item_type\":";
    append_json_string(out, b.item_type);
    out += ",\"sort_order\":";
    append_json_int(out, b.sort_order);
    out.push_back('}');
}

namespace {
size_t text_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }
}  // namespace

// The field names and numbers take under 300 bytes; escapes add about a fifth to JSON texts.
size_t json_size_hint(const ExhibitItem& e) {
    size_t texts = e.project_name.size() + text_size(e.display_name) + text_size(e.description) +
                   text_size(e.preview_path) + text_size(e.model_path) + text_size(e.video_path) +
                   e.item_type.size() + text_size(e.audio_path) + text_size(e.created_at) +
                   text_size(e.updated_at) + text_size(e.folder_name);
    // A configuration of 1000 bytes counts as 1200. The result is an estimate, not a limit:
    // append_json grows the string by itself, so a low figure costs a reallocation and no data.
    return 300 + texts + text_size(e.config_json) * 6 / 5;
}

size_t json_size_hint(const BackgroundItem& b) {
    return 120 + b.name.size() + text_size(b.preview_path) + b.src_path.size() + b.item_type.size();
}

// ---- reading ----------------------------------------------------------------------------

std::string describe_json_value(const json& v) {
    // Numbers are printed through dump, which covers signed and unsigned values alike; a string
    // appears in its quoted JSON form, while arrays and objects are named by kind without their
    // contents.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string: return fmt::format("string {}", util::dump(v));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

Status read(const json& v, std::string& out) {
    // Null is refused as well, so a required text that is present as null gives a type error and
    // not a missing field.
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

Status read(const json& v, std::optional<std::string>& out) {
    // Null clears the value and counts as a successful read.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

template <class Int>
Status read_int(const json& v, Int& out, std::string_view name) {
    // The library calls unsigned values integers too, so they are excluded here and handled below.
    // Parsed text such as -5 takes this branch, while 5 is stored as unsigned and takes the next
    // one.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto x = v.get<int64_t>();
        if (x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected {}", x, name));
        out = static_cast<Int>(x);
        return {};
    }
    if (v.is_number_unsigned()) {
        auto x = v.get<uint64_t>();
        // Compared as unsigned 64-bit, so nothing wraps: 3000000000 is refused for an i32, and so
        // is 2^63 for an i64.
        if (x > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", x, name));
        out = static_cast<Int>(x);
        return {};
    }
    // Floating-point numbers end here even when whole: 1.0 is not accepted as an integer.
    return invalid_type(v, name);
}

Status read(const json& v, int32_t& out) { return read_int(v, out, "i32"); }

Status read(const json& v, std::optional<int64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Read into a local first, so a failure leaves `out` as it was.
    int64_t x = 0;
    LMV_TRY_VOID(read_int(v, x, "i64"));
    out = x;
    return {};
}

// One field of a record: its key, whether the key must be present, and its reader.
template <class R>
struct Field {
    std::string_view key;
    bool required;
    // A plain function pointer suffices because the lambdas in the tables capture nothing.
    Status (*read)(const json&, R&);
};

// The member name doubles as the JSON key, so renaming a struct member changes the accepted input.
// The member's type selects the read overload, and with it whether null is allowed.
#define LMV_FIELD(R, name, req) \
    Field<R> { #name, req, [](const json& v, R& r) { return read(v, r.name); } }

// Accepts a record as an object with named keys or as an array by position. `N` is deduced from
// the table, so a field added there is picked up by both forms.
template <class R, size_t N>
Result<R> read_record(const json& j, const Field<R> (&fields)[N], std::string_view struct_name) {
    R rec;
    if (j.is_object()) {
        bool seen[N] = {};
        for (auto it = j.begin(); it != j.end(); ++it) {  // keys in byte order
            // A key that matches no table entry falls through this loop and is ignored.
            for (size_t i = 0; i < N; ++i) {
                if (fields[i].key != it.key()) continue;
                LMV_TRY_VOID(fields[i].read(it.value(), rec));
                seen[i] = true;
                break;
            }
        }
        // Checked after all present keys were read, so a wrong type is reported ahead of a missing
        // field. Absent optional fields keep the value the struct starts with.
        for (size_t i = 0; i < N; ++i)
            if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].key));
        return rec;
    }
    if (j.is_array()) {
        // Elements are taken in field order, so a wrong element ahead of the end is reported
        // before the array turns out too short.
        for (size_t i = 0; i < N; ++i) {
            // The array form needs every position, optional ones included: four elements for a
            // background give "invalid length 4, expected struct BackgroundItem with 6 elements".
            if (i == j.size())
                return fail(fmt::format("invalid length {}, expected {} with {} elements", i, struct_name, N));
            LMV_TRY_VOID(fields[i].read(j[i], rec));
        }
        // Surplus elements are reported only once all known positions have been read successfully.
        if (j.size() > N) return fail(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
        return rec;
    }
    return invalid_type(j, struct_name);
}

// The position in this table is also the position in the array form, so reordering entries changes
// what such input means. The flags is_default and is_enabled are required here, although the row
// reader fills them in when NULL.
const Field<ExhibitItem> kExhibitFields[] = {
    LMV_FIELD(ExhibitItem, id, false),           LMV_FIELD(ExhibitItem, project_name, true),
    LMV_FIELD(ExhibitItem, display_name, false), LMV_FIELD(ExhibitItem, description, false),
    LMV_FIELD(ExhibitItem, preview_path, false), LMV_FIELD(ExhibitItem, model_path, false),
    LMV_FIELD(ExhibitItem, video_path, false),   LMV_FIELD(ExhibitItem, item_type, true),
    LMV_FIELD(ExhibitItem, audio_path, false),   LMV_FIELD(ExhibitItem, config_json, false),
    LMV_FIELD(ExhibitItem, sort_order, true),    LMV_FIELD(ExhibitItem, created_at, false),
    LMV_FIELD(ExhibitItem, updated_at, false),   LMV_FIELD(ExhibitItem, is_default, true),
    LMV_FIELD(ExhibitItem, is_enabled, true),    LMV_FIELD(ExhibitItem, folder_name, false),
};

// Six entries in the key order of to_json; only the id and the preview may be left out of an
// object.
const Field<BackgroundItem> kBackgroundFields[] = {
    LMV_FIELD(BackgroundItem, id, false),       LMV_FIELD(BackgroundItem, name, true),
    LMV_FIELD(BackgroundItem, preview_path, false), LMV_FIELD(BackgroundItem, src_path, true),
    LMV_FIELD(BackgroundItem, item_type, true), LMV_FIELD(BackgroundItem, sort_order, true),
};

#undef LMV_FIELD

}  // namespace

Result<ExhibitItem> deserialize_exhibit_item(const json& j) {
    // The last argument serves the error messages alone; it plays no part in matching.
    return read_record(j, kExhibitFields, "struct ExhibitItem");
}

Result<BackgroundItem> deserialize_background_item(const json& j) {
    return read_record(j, kBackgroundFields, "struct BackgroundItem");
}

}  // namespace lmv::db
