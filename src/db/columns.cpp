/*
 * Reads typed values out of a SQLite result row, refusing a cell whose storage class does not fit
 * instead of letting SQLite convert it. The 32-bit reader narrows what i64 returns, while the
 * optional and fallback readers test for NULL first and then delegate, so a wrong class still
 * fails there. Failures travel back as text in the Result.
 */
#include "db/columns.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/text.hpp"

namespace lmv::db::col {
namespace {

const char* class_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

unexpected<std::string> wrong_type(const Statement& st, int idx) {
    // SQLite can return a null name, for instance when it runs out of memory, so the message
    // substitutes an empty text below.
    const char* name = sqlite3_column_name(st.handle(), idx);
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", class_name(st.column_type(idx)), idx,
                            name ? name : ""));
}

}  // namespace

Result<int64_t> i64(const Statement& st, int idx) {
    if (st.column_type(idx) != SQLITE_INTEGER) return wrong_type(st, idx);
    return st.column_int(idx);
}

Result<std::optional<int64_t>> opt_i64(const Statement& st, int idx) {
    if (st.is_null(idx)) return std::optional<int64_t>();
    LMV_TRY(auto v, i64(st, idx));
    return std::optional<int64_t>(v);
}

Result<int32_t> i32(const Statement& st, int idx) {
    LMV_TRY(auto v, i64(st, idx));
    // The comparison is made on the 64-bit value, before the cast could lose bits: 2147483647
    // passes and 2147483648 is an error.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return fail(fmt::format("Integer {} out of range at index {}", v, idx));
    return static_cast<int32_t>(v);
}

Result<std::optional<int32_t>> opt_i32(const Statement& st, int idx) {
    if (st.is_null(idx)) return std::optional<int32_t>();
    LMV_TRY(auto v, i32(st, idx));
    return std::optional<int32_t>(v);
}

Result<double> f64(const Statement& st, int idx) {
    int t = st.column_type(idx);
    // An integer cell holding 3 reads as 3.0; magnitudes beyond 2^53 may be rounded by the
    // conversion.
    if (t == SQLITE_INTEGER) return static_cast<double>(st.column_int(idx));
    if (t != SQLITE_FLOAT) return wrong_type(st, idx);
    return st.column_double(idx);
}

Result<std::string> text(const Statement& st, int idx) {
    if (st.column_type(idx) != SQLITE_TEXT) return wrong_type(st, idx);
    auto s = st.column_text(idx);
    // SQLite does not verify the encoding of stored text, so a cell of class Text can still hold
    // malformed bytes.
    if (!util::is_valid_utf8(s))
        return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", idx));
    return s;
}

Result<std::optional<std::string>> opt_text(const Statement& st, int idx) {
    if (st.is_null(idx)) return std::optional<std::string>();
    LMV_TRY(auto v, text(st, idx));
    return std::optional<std::string>(std::move(v));
}

Result<int32_t> i32_or(const Statement& st, int idx, int32_t fallback) {
    if (st.is_null(idx)) return fallback;
    return i32(st, idx);
}

Result<std::string> text_or(const Statement& st, int idx, std::string_view fallback) {
    if (st.is_null(idx)) return std::string(fallback);
    return text(st, idx);
}

}  // namespace lmv::db::col
