// A window of the shell as command bodies see it. Backends marshal every operation onto the
// thread that owns the real window and wait for the answer.
#pragma once
#include <string>

#include "util/expected.hpp"

namespace lmv::shell {

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Status set_fullscreen(bool on) = 0;
    // What was last requested, even while the window manager has not applied it yet.
    virtual Result<bool> is_fullscreen() = 0;
    virtual Status set_decorations(bool on) = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<std::string> title() = 0;
};

}  // namespace lmv::shell
