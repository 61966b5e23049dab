// Typed reads of one result column. A column accepts only its own storage class (a floating
// column also takes an integer); NULL is an error for the non-optional readers. The errors name
// the class found, the index and the column, and end the read of the row.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace lmv::db::col {

Result<int64_t> i64(const Statement& st, int idx);
Result<std::optional<int64_t>> opt_i64(const Statement& st, int idx);
Result<int32_t> i32(const Statement& st, int idx);
Result<std::optional<int32_t>> opt_i32(const Statement& st, int idx);
Result<double> f64(const Statement& st, int idx);
Result<std::string> text(const Statement& st, int idx);
Result<std::optional<std::string>> opt_text(const Statement& st, int idx);

// As i32 and text, but a NULL reads as `fallback` (the column's declared default). For columns
// whose NULL can only come from an older file or an outside writer and must not make the row
// unreadable.
Result<int32_t> i32_or(const Statement& st, int idx, int32_t fallback);
Result<std::string> text_or(const Statement& st, int idx, std::string_view fallback);

}  // namespace lmv::db::col

namespace lmv::db {

// Declared defaults of the display columns of `exhibits`; a NULL in one of them reads as this.
struct ExhibitDisplayDefaults {
    static constexpr int32_t title_name = 0;
    static constexpr int32_t plus_mode = 1;
    static constexpr int32_t sao_enabled = 1;
    static constexpr int32_t bloom_enabled = 1;
    static constexpr std::string_view anim_mode = "loop";
    static constexpr std::string_view intro_mode = "once";
    static constexpr std::string_view item_type = "m3d";
};

}  // namespace lmv::db
