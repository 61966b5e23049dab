/*
 * Lets one answer through per wrapped responder and drops later ones; also words the reply for an
 * unknown command.
 */
#include "shell/call.hpp"

#include <atomic>

namespace lmv::shell {

std::function<void(Answer)> answer_once(std::function<void(Answer)> f) {
    // Shared, since copies of the returned function must see one flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [f = std::move(f), done](Answer a) {
        if (!done->exchange(true)) f(std::move(a));
    };
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace lmv::shell
