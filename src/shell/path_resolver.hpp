// Where the application keeps its files. On Linux the application data directory is
// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier; the log directory lies
// inside it; resources ship in resources/ beside the executable.
#pragma once
#include <filesystem>
#include <string>

#include "util/expected.hpp"

namespace lmv::shell {
namespace fs = std::filesystem;

inline constexpr const char* kIdentifier = "com.wepo.lmv";

class PathResolver {
public:
    // Computed on every call and never created here.
    Result<fs::path> app_data_dir() const;
    Result<fs::path> app_log_dir() const;
    Result<fs::path> resource_dir() const;
    Result<fs::path> exe_dir() const;
    // The other per-user application directories (configuration, local data, cache); on
    // Linux they follow the XDG rules like the data directory.
    Result<fs::path> app_config_dir() const;
    Result<fs::path> app_local_data_dir() const;
    Result<fs::path> app_cache_dir() const;
};

}  // namespace lmv::shell
