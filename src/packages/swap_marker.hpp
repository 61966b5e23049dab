// The marker that the restore writes into .pending_import before it moves anything, so that the
// next start can tell an interrupted swap from a finished one.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.hpp"

namespace lmv::packages {

inline constexpr const char* kPhaseSwapping = "swapping";
inline constexpr const char* kPhaseDone = "done";
// The backup is being removed after a successful start: never put back from here on.
inline constexpr const char* kPhaseCleaning = "cleaning";

struct SwapMarker {
    std::string phase;
    std::string staging_dir;
};

std::optional<SwapMarker> read_swap_marker(const std::filesystem::path& file);
Status write_swap_marker(const std::filesystem::path& file, const char* phase, const std::filesystem::path& staging);

// Whether `dir` is a directory (not a link) with at least one entry.
bool dir_has_entries(const std::filesystem::path& dir);

}  // namespace lmv::packages
