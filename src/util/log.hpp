// The native log: one set of outputs (standard output or standard error, the file named after
// the application and the log group's own file), shared by loggers named after the record's
// target ("app_lib", "app_lib::file_upload"). Records before `init_native_log` are dropped.
//
// Nothing that reaches the log can fill the disk: each file is rotated above kLogFileLimit, the
// kRotatedLogsKept files before it kept beside it ("lmv-native.1.log" is the newest of them);
// refusals of requests, which any local process can provoke by the thousand, are written once per
// kind and kRefusalInterval with what the request sent cut short (LMV_WARN_REFUSED). Secrets
// registered with `redact_in_logs` never reach a file or the console.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace lmv::log {

struct Outputs {
    std::filesystem::path log_dir;  // the application log directory
    bool console_to_stderr = false;  // lmv-invoke keeps standard output for its answers
};

// File names inside the application log directory.
inline constexpr const char* kAppNamedLogFile = "Lumivane.log";
inline constexpr const char* kNativeLogFile = "lmv-native.log";

// Above this size a log file is rotated: it becomes "<name>.1.<ext>", the one before that
// ".2", and so on; the oldest beyond kRotatedLogsKept is removed.
inline constexpr std::uint64_t kLogFileLimit = 8ull << 20;
inline constexpr int kRotatedLogsKept = 3;
// Where the n-th previous file of a log lies: "lmv-native.log", 2 -> "lmv-native.2.log".
std::filesystem::path rotated_log_file(const std::filesystem::path& file, int n);

// A log file output: one record per line, control characters in the record's text escaped, a
// failed write cut back off the file, the file rotated above `limit` bytes with `kept` previous
// files. Null when the file cannot be opened or is no regular file.
std::shared_ptr<spdlog::sinks::sink> open_log_file_sink(const std::filesystem::path& file,
                                                        std::uint64_t limit = kLogFileLimit,
                                                        int kept = kRotatedLogsKept);

// Opens the outputs; creates the log directory. Safe to call once per process.
void init_native_log(const Outputs& out);
bool native_log_ready();
// The logger for `target`, or null before init.
std::shared_ptr<spdlog::logger> logger(std::string_view target);
void flush();

// ---- what records may carry ----------------------------------------------------------------

// Every later record, in every output, shows `secret` as `stand_in`: a URL that carries a
// token is useless to whoever reads the log. `redacted` gives a text as the log would write it.
void redact_in_logs(std::string secret, std::string stand_in);
// What the media origin's token is shown as (the page's log forwarder writes the same).
inline constexpr const char* kMediaTokenStandIn = "[token]";
std::string redacted(std::string_view text);

// What a request sent (a header, a path), cut to at most `max` bytes at a character boundary
// with the length it had, control characters escaped.
inline constexpr std::size_t kClipBytes = 120;
std::string clip(std::string_view text, std::size_t max = kClipBytes);

// A refusal of `kind` may be written now: the first of its kind, then one per interval.
// `held_back` is how many of that kind were not written since the last one that was.
inline constexpr std::chrono::seconds kRefusalInterval{10};
bool refusal_may_log(std::string_view kind, std::uint64_t& held_back);
// " (N more since the last record)" or empty.
std::string held_back_text(std::uint64_t held_back);

}  // namespace lmv::log

#define LMV_LOG_AT(level, target, ...)                                                       \
    do {                                                                                     \
        if (auto lmv_lg_ = ::lmv::log::logger(target)) lmv_lg_->log(level, __VA_ARGS__);    \
    } while (0)
#define LMV_TRACE(target, ...) LMV_LOG_AT(spdlog::level::trace, target, __VA_ARGS__)
#define LMV_DEBUG(target, ...) LMV_LOG_AT(spdlog::level::debug, target, __VA_ARGS__)
#define LMV_INFO(target, ...) LMV_LOG_AT(spdlog::level::info, target, __VA_ARGS__)
#define LMV_WARN(target, ...) LMV_LOG_AT(spdlog::level::warn, target, __VA_ARGS__)
#define LMV_ERROR(target, ...) LMV_LOG_AT(spdlog::level::err, target, __VA_ARGS__)
// A warning about a refused request, written at most once per `kind` and kRefusalInterval;
// whatever the request sent goes through log::clip.
#define LMV_WARN_REFUSED(kind, fmtstr, ...)                                                             \
    do {                                                                                              \
        std::uint64_t lmv_held_ = 0;                                                                  \
        if (::lmv::log::refusal_may_log(kind, lmv_held_))                                             \
            LMV_WARN("app_lib", fmtstr "{}" __VA_OPT__(, ) __VA_ARGS__, ::lmv::log::held_back_text(lmv_held_)); \
    } while (0)
// No critical level on purpose: the log screen reads back error, warning, info, debug and
// trace, and would drop a "critical" line.
