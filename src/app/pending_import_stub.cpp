// Until package restores exist there is never anything staged.
#include "packages/pending_import.hpp"

namespace lmv::packages {
Result<std::optional<std::string>> apply_pending_import(const std::filesystem::path&) {
    return std::optional<std::string>{};
}
}  // namespace lmv::packages
