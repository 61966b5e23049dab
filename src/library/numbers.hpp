// Number forms shared by the library's statements and documents.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace lmv::library {

// The shortest plain decimal text that reads back as the same double, never in exponent form:
// 0.5 -> "0.5", 2.0 -> "2", 1e-7 -> "0.0000001". Statements bind floating-point values so.
std::string decimal_text(double v);

// A JSON integer within the signed 64-bit range, else nothing (a float, a text, a too-large
// unsigned value, ...).
std::optional<int64_t> json_i64(const json& v);

// Any JSON number as a double, else nothing.
std::optional<double> json_f64(const json& v);

}  // namespace lmv::library
