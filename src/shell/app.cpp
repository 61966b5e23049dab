/*
 * Sizes the task pool by core count, held to 2 through 8 (an unknown count, 0, gives 2), and
 * refuses both dialogs by default.
 */
#include "shell/app.hpp"

#include <algorithm>

namespace lmv::shell {

App::App()
    : tasks_(std::make_unique<WorkQueue>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u))) {}

App::~App() = default;

Result<std::optional<std::vector<std::string>>> App::dialog_open(const nlohmann::json&) {
    return fail("dialog not supported");
}

Result<std::optional<std::string>> App::dialog_save(const nlohmann::json&) { return fail("dialog not supported"); }

}  // namespace lmv::shell
