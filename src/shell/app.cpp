#include "shell/app.hpp"

#include <algorithm>

namespace lmv::shell {

App::App()
    : tasks_(std::make_unique<WorkQueue>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u))) {}

App::~App() = default;

}  // namespace lmv::shell
