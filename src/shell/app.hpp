// The application handle that command bodies and setup receive: path resolver, managed state,
// windows, the two scopes, the task pool and process exit. Backends derive from it; bodies never
// see GTK.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/path_resolver.hpp"
#include "shell/scope.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"
#include "shell/workers.hpp"

namespace lmv::shell {

class App {
public:
    App();
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const PathResolver& path() const { return paths_; }
    StateRegistry& state() { return state_; }
    PathScope& asset_scope() { return asset_scope_; }
    PathScope& fs_scope() { return fs_scope_; }
    WorkQueue& tasks() { return *tasks_; }

    virtual Window* get_window(std::string_view label) = 0;
    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;

    // The native file dialogs behind "plugin:dialog|open" and "plugin:dialog|save". `options` is
    // the argument object the page sent (multiple, directory, title, filters, defaultPath).
    // nullopt: the user cancelled. Like window operations, backends run them on the thread that
    // owns the window and wait. Without a backend dialog they answer "dialog not supported".
    virtual Result<std::optional<std::vector<std::string>>> dialog_open(const nlohmann::json& options);
    virtual Result<std::optional<std::string>> dialog_save(const nlohmann::json& options);

private:
    PathResolver paths_;
    StateRegistry state_;
    PathScope asset_scope_;
    PathScope fs_scope_;
    std::unique_ptr<WorkQueue> tasks_;
};

using AppHandle = App;

}  // namespace lmv::shell
