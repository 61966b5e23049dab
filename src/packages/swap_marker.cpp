/*
 * Stores the swap phase and staging path as JSON and decides from them whether a restore still
 * needs settling. The phase outranks the folders: swapping means unsettled even with no backup,
 * while done or cleaning means settled even if backup files remain. Only a missing, unreadable or
 * unknown marker makes the backup folder's contents decide.
 */
#include "packages/swap_marker.hpp"

#include <system_error>

#include "packages/fs_ops.hpp"
#include "packages/import_staging.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace lmv::packages {

std::optional<SwapMarker> read_swap_marker(const fs::path& file) {
    auto text = read_text_file(file);
    if (!text) return std::nullopt;
    auto doc = util::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A missing or non-string key leaves its field empty, so an object without a phase still
    // counts as a marker but matches no known phase.
    SwapMarker m;
    if (auto it = doc->find("phase"); it != doc->end() && it->is_string()) m.phase = it->get<std::string>();
    if (auto it = doc->find("staging_dir"); it != doc->end() && it->is_string())
        m.staging_dir = it->get<std::string>();
    return m;
}

Status write_swap_marker(const fs::path& file, const char* phase, const fs::path& staging) {
    ordered_json j;
    j["phase"] = phase;
    j["staging_dir"] = util::path_text(staging);
    return write_file_durably(file, util::dump(j));
}

bool dir_has_entries(const fs::path& dir) {
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return false;
    // If the folder cannot be listed, the iterator equals the end one and the answer is false.
    return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

bool restore_unsettled(const fs::path& root) {
    const fs::path pending = root / kPendingDirName;
    // Only a folder of the data directory's own holds a backup; a link there leads elsewhere.
    std::error_code ec;
    if (fs::symlink_status(pending, ec).type() != fs::file_type::directory) return false;
    auto marker = read_swap_marker(pending / kSwapMarkerName);
    if (marker && (marker->phase == kPhaseDone || marker->phase == kPhaseCleaning)) return false;
    if (marker && marker->phase == kPhaseSwapping) return true;
    return dir_has_entries(pending / kBackupName);
}

}  // namespace lmv::packages
