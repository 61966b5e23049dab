// One call of the user interface as a carrier hands it over, and what answers it.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "util/expected.hpp"

namespace lmv::shell {

class Window;

// Success: the result as JSON text. Failure: the error text (the carrier sends it as a JSON
// string).
using Answer = expected<std::string, std::string>;

struct Call {
    std::string name;
    std::string body;          // the JSON argument object as sent
    bool bytes_payload = false;  // the body was raw bytes, not a JSON object
    Window* window = nullptr;  // the calling window
    // Answers exactly once; later calls are ignored.
    std::function<void(Answer)> respond;
};

// Wraps a responder so that only the first answer goes through.
std::function<void(Answer)> answer_once(std::function<void(Answer)> f);

// The setup hook and command handler a backend runs.
class App;
struct ShellHooks {
    std::function<Status(App&)> setup;
    std::function<bool(App&, Call)> invoke;  // false: not handled
};

std::string not_found_text(const std::string& name);

}  // namespace lmv::shell
