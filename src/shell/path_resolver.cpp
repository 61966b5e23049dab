/*
 * Builds each directory from the environment or the executable's location at the moment of the
 * call. Nothing is cached, so a changed variable shows in the next result, and a failed lookup
 * comes back as an error value.
 */
#include "shell/path_resolver.hpp"

#include <cstdlib>
#include <unistd.h>

namespace lmv::shell {
namespace {

// An unset, empty or relative variable is ignored in favour of the folder below HOME. HOME is
// needed only then: with XDG_DATA_HOME=/data, the data directory is /data/com.wepo.lmv even
// without HOME.
Result<fs::path> xdg(const char* var, const char* fallback_below_home) {
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("unknown path");
    return fs::path(home) / fallback_below_home;
}

}  // namespace

Result<fs::path> PathResolver::app_data_dir() const {
    LMV_TRY(auto base, xdg("XDG_DATA_HOME", ".local/share"));
    return base / kIdentifier;
}

Result<fs::path> PathResolver::app_local_data_dir() const { return app_data_dir(); }

Result<fs::path> PathResolver::app_log_dir() const {
    LMV_TRY(auto base, app_local_data_dir());
    return base / "logs";
}

Result<fs::path> PathResolver::app_config_dir() const {
    LMV_TRY(auto base, xdg("XDG_CONFIG_HOME", ".config"));
    return base / kIdentifier;
}

Result<fs::path> PathResolver::app_cache_dir() const {
    LMV_TRY(auto base, xdg("XDG_CACHE_HOME", ".cache"));
    return base / kIdentifier;
}

Result<fs::path> PathResolver::exe_dir() const {
    std::error_code ec;
    // The link names the running executable itself, so the working directory does not matter.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe.parent_path();
}

Result<fs::path> PathResolver::resource_dir() const {
    // LMV_RESOURCE_DIR lets tests point at a fixture resource directory.
    if (const char* v = std::getenv("LMV_RESOURCE_DIR"); v && *v) return fs::path(v);
    LMV_TRY(auto dir, exe_dir());
    return dir / "resources";
}

}  // namespace lmv::shell
