// The native log: one set of outputs (standard output or standard error, the file named after
// the application and the log group's own file), shared by loggers named after the record's
// target ("app_lib", "app_lib::file_upload"). Records before `init_native_log` are dropped.
#pragma once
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

// A log file output: one record per line, control characters in the record's text escaped, a
// failed write cut back off the file. Null when the file cannot be opened or is no regular file.
std::shared_ptr<spdlog::sinks::sink> open_log_file_sink(const std::filesystem::path& file);

// Opens the outputs; creates the log directory. Safe to call once per process.
void init_native_log(const Outputs& out);
bool native_log_ready();
// The logger for `target`, or null before init.
std::shared_ptr<spdlog::logger> logger(std::string_view target);
void flush();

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
// No critical level on purpose: the log screen reads back error, warning, info, debug and
// trace, and would drop a "critical" line.
