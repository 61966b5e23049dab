/*
 * Turns one reading of the system clock into local-time text, with or without milliseconds, or
 * into a plain epoch count.
 */
#include "util/time.hpp"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

namespace lmv::util {

static std::string format_local(bool with_ms) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    if (!with_ms) return buf;
    // Uses the same clock reading as the seconds, so the two parts belong together; a count ending
    // in 9042 leaves 42, padded to 042.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{}.{:03d}", buf, static_cast<int>(ms));
}

std::string local_timestamp_ms() { return format_local(true); }
std::string local_timestamp() { return format_local(false); }
long long unix_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace lmv::util
