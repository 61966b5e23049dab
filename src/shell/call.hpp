// One call of the user interface as a carrier hands it over, and what answers it.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/byte_lists.hpp"
#include "util/expected.hpp"

namespace lmv::shell {

class Window;

// Success: the result as JSON text. Failure: the error text (the carrier sends it as a JSON
// string).
using Answer = expected<std::string, std::string>;

// A byte list that travelled beside the JSON text instead of inside it (see util/byte_lists).
using BinaryArg = util::ByteListPart;

struct Call {
    std::string name;
    std::string body;          // the JSON argument object as sent
    bool bytes_payload = false;  // the body was raw bytes, not a JSON object
    Window* window = nullptr;  // the calling window
    // Answers exactly once; later calls are ignored.
    std::function<void(Answer)> respond;
    std::vector<BinaryArg> binary;  // byte lists beside `body`, in the order of their places
};

// The body with every binary argument written out in its place.
inline std::string body_with_binary(const Call& call) { return util::with_byte_lists(call.body, call.binary); }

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
