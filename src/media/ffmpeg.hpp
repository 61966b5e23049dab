// The shipped ffmpeg: where it is found, its status, and the in-place re-encoding of a video
// asset with a fixed argument list.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.hpp"
#include "db/state.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"

namespace lmv::media {

// The executable's file name in the resource directory and beside the program.
inline constexpr const char* kFfmpegName = "ffmpeg";

// The first of (resource_dir, exe_dir) that holds the executable: its label and path.
std::optional<std::pair<std::string, std::filesystem::path>> resolve_ffmpeg_path(shell::App& app);
db::FfmpegStatus get_ffmpeg_status(shell::App& app);

// An asset's stored file_path as a host path (trimmed, "\" read as "/"; "/sitepack/..." and
// relative texts below the application data directory).
std::filesystem::path resolve_asset_file_path(std::string_view file_path, const std::filesystem::path& app_data_dir);

// The encoder arguments after "-y -i <source>" and before the output, by lower-case extension.
std::vector<std::string> encoder_arguments(const std::string& ext);

Result<db::VideoCompressionResult> compress_video_asset(shell::App& app, db::DbState& db, int64_t id);

// What a failed run's standard error says about the failure, in at most kErrorChars characters:
// the version banner left out, and of a longer text the last whole lines that fit (where the
// encoder names the error) behind "...". Invalid UTF-8 becomes U+FFFD.
inline constexpr size_t kErrorChars = 600;
std::string encoder_error_text(std::string_view stderr_bytes);

struct ProcessOutcome {
    int exit_code = -1;
    std::string stderr_text;
};
// Runs `exe` with `args` (no shell), standard input from /dev/null, both outputs captured
// (standard output is read and dropped; of standard error the last 64 KiB are kept). The error
// is the system's text for a start failure.
Result<ProcessOutcome> run_process(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace lmv::media
