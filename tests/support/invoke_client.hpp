// Drives the real lmv-invoke binary for black-box command tests: one child process per
// Invoker, a fresh application data directory (XDG_DATA_HOME) unless one is given.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lmv::test {

struct Reply {
    bool ok = false;
    std::string text;  // the JSON after "ok " or "err "
    // The decoded error text for an "err" answer.
    std::string error() const;
    nlohmann::json value() const;  // parsed "ok" payload
};

class Invoker {
public:
    // `xdg_data_home`: the data home to use; empty makes a fresh temporary one.
    explicit Invoker(std::filesystem::path xdg_data_home = {},
                     std::map<std::string, std::string> extra_env = {});
    ~Invoker();
    Invoker(const Invoker&) = delete;
    Invoker& operator=(const Invoker&) = delete;

    // Sends one line "name body" and waits for its answer.
    Reply call(const std::string& name, const std::string& body = "{}");
    // Sends a raw line.
    Reply line(const std::string& raw);
    // Sends a raw line without waiting for its answer (false when the child is gone).
    bool send(const std::string& raw);
    // Closes stdin and waits; gives the exit code.
    int finish();

    const std::filesystem::path& data_home() const { return home_; }
    std::filesystem::path app_data_dir() const { return home_ / "com.wepo.lmv"; }
    // Everything the child wrote to stderr so far (the native log copy); valid after finish().
    std::string stderr_text() const;
    bool running() const { return pid_ > 0; }
    // Ends the child with SIGKILL, as a crash would, and reaps it.
    void kill9();

private:
    std::filesystem::path home_;
    std::filesystem::path err_file_;
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string buf_;
};

// The lmv-invoke binary of this build.
std::filesystem::path invoke_binary();
// A fresh empty directory under the test temp dir.
std::filesystem::path fresh_dir(const std::string& tag = "lmv");

}  // namespace lmv::test
