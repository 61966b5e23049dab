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

// The encoder arguments after the input and before the output, by lower-case extension.
std::vector<std::string> encoder_arguments(const std::string& ext);

// The input arguments for a source with lower-case extension `ext` (empty when that kind of
// video is not re-encoded): the container is named from the extension and only the local file
// protocol is allowed, so a file that merely carries a video's name (an HLS playlist, say) cannot
// make the encoder read other files, devices or network addresses.
std::vector<std::string> input_arguments(const std::string& ext, const std::string& source);

// One piece of work at a time per asset: a compression and a deletion of the same asset (or two
// of either) never overlap. A claim tests false when the asset is already being worked on.
class AssetClaim {
public:
    explicit AssetClaim(int64_t id);
    ~AssetClaim();
    AssetClaim(const AssetClaim&) = delete;
    AssetClaim& operator=(const AssetClaim&) = delete;
    explicit operator bool() const { return held_; }

private:
    int64_t id_;
    bool held_;
};
inline constexpr const char* kAssetBusyText = "该资产正在处理中，请稍后再试";

// A compression writes its intent record (source, temporary, backup, the asset's row) into the
// application data directory before the encoder starts and removes it when it is done; a start
// that finds one (the core was killed) puts the source back from the backup when it is missing,
// removes the temporary and the backup, and gives the row the size of the video that is then in
// place.
void recover_interrupted_compressions(const std::filesystem::path& app_data_dir, db::Connection& c);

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
// is the system's text for a start failure. The child is killed when the core ends, kill -9
// included (PR_SET_PDEATHSIG, tied to the calling thread: call it from a thread that lives as
// long as the work, as the call worker does), and runs in a process group of its own.
Result<ProcessOutcome> run_process(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace lmv::media
