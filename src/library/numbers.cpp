#include "library/numbers.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace lmv::library {

std::string decimal_text(double v) {
    // Fixed notation without a precision gives the shortest digits that round-trip; the
    // largest finite double needs a little over 300 characters.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::optional<int64_t> json_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

std::optional<double> json_f64(const json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

}  // namespace lmv::library
