// The user interface's log: entries appended to app.log in the application data directory and
// read back merged with the native log group's file.
//
// Appends, trims and clears of app.log are serialised by one lock inside this process, so
// concurrent batches lose no line. Files are decoded line by line, lossily, so one bad byte
// hides only its own line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/json.hpp"

namespace lmv::applog {

struct IncomingLogEntry {
    std::string level;
    std::string message;
    std::optional<std::string> source;
};

struct LogEntry {
    std::string timestamp;
    std::string level;
    std::string message;
    std::optional<std::string> source;
};

inline constexpr uint64_t kTrimAbove = 20971520;
inline constexpr size_t kKeepLines = 10000;
inline constexpr uint64_t kDefaultReadCount = 5000;
inline constexpr const char* kNativeTag = "rs:";
inline constexpr const char* kNativeDefaultSource = "native";

// Reads an entry from its object form {level, message, source} or its array form
// [level, message, source]; the error is the reader's reason.
Result<IncomingLogEntry> incoming_entry_from_json(const json& j);
Result<std::vector<IncomingLogEntry>> incoming_entries_from_json(const json& j);
// The same from the argument's JSON text; also refuses an entry that gives a field twice.
Result<std::vector<IncomingLogEntry>> incoming_entries_from_text(std::string_view text);

ordered_json to_json(const LogEntry& e);

Status append_log_entries(shell::App& app, const std::vector<IncomingLogEntry>& entries);
Result<std::vector<LogEntry>> read_log_entries(shell::App& app, uint64_t max_count);
Status clear_logs(shell::App& app);

// One native log line by the reader's rules; nullopt when the line is skipped.
std::optional<LogEntry> parse_native_line(std::string_view line);
// Splits a file's text into lines: "\n" cuts, a "\r" before it goes too, a last piece counts.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace lmv::applog
