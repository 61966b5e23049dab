/*
 * Runs the lmv-invoke binary as a child process and talks to it in lines over two pipes. The
 * constructor prepares the environment, forks and keeps the parent's pipe ends; line() sends a
 * request through send() and reads until a whole answer is buffered, then sorts it into a Reply.
 * finish() closes the child's stdin and reaps it, and both the destructor and kill9() end through
 * it. A positive pid_ marks a child still to be reaped.
 */
#include "support/invoke_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace lmv::test {
namespace fs = std::filesystem;

// Text that is not a JSON string, malformed JSON included, comes back as it stands, since parsing
// here does not throw.
std::string Reply::error() const {
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_string() ? j.get<std::string>() : text;
}

nlohmann::json Reply::value() const { return nlohmann::json::parse(text); }

fs::path invoke_binary() { return fs::path(LMV_BINARY_DIR) / "bin" / "lmv-invoke"; }

fs::path fresh_dir(const std::string& tag) {
    static std::atomic<int> n{0};
    auto base = fs::temp_directory_path() / ("lmvtest-" + std::to_string(::getpid()));
    auto d = base / (tag + "-" + std::to_string(n++));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

Invoker::Invoker(fs::path xdg, std::map<std::string, std::string> extra_env) : home_(std::move(xdg)) {
    if (home_.empty()) home_ = fresh_dir("home");
    err_file_ = home_.parent_path() / (home_.filename().string() + ".stderr");
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps these ends out of children started later; one holding the write end of
    // this stdin would keep end of file from ever arriving. dup2 clears the flag on the child's 0
    // and 1.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto key = kv.substr(0, kv.find('='));
        // Left out here because both are appended below, so each name appears once.
        if (key == "XDG_DATA_HOME" || extra_env.count(key)) continue;
        env.push_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + home_.string());
    for (auto& [k, v] : extra_env) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    auto bin = invoke_binary().string();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        int fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        char* argv[] = {bin.data(), nullptr};
        execve(bin.c_str(), argv, envp.data());
        // _exit skips the parent's exit handlers and buffered output, which the fork has copied.
        _exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    // Process-wide: writing to a child that has died then fails in send() instead of killing the
    // test run.
    signal(SIGPIPE, SIG_IGN);
}

Invoker::~Invoker() {
    if (pid_ > 0) finish();
}

bool Invoker::send(const std::string& raw) {
    std::string l = raw + "\n";
    const char* p = l.data();
    size_t left = l.size();
    while (left) {
        ssize_t n = ::write(in_fd_, p, left);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Gives the first unread answer, whichever request it belongs to; bytes after its newline stay in
// buf_ for the next call.
Reply Invoker::line(const std::string& raw) {
    if (!send(raw)) return {false, "\"lmv-invoke is gone\""};
    for (;;) {
        auto nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string ans = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            Reply r;
            if (ans.rfind("ok ", 0) == 0) {
                r.ok = true;
                r.text = ans.substr(3);
            } else if (ans.rfind("err ", 0) == 0) {
                r.text = ans.substr(4);
            } else {
                // An answer with neither prefix becomes a JSON string with ok false, so error()
                // gives the line back.
                r.text = nlohmann::json(ans).dump();
            }
            return r;
        }
        char tmp[65536];
        ssize_t n = ::read(out_fd_, tmp, sizeof tmp);
        if (n <= 0) return {false, "\"lmv-invoke ended\""};
        buf_.append(tmp, static_cast<size_t>(n));
    }
}

Reply Invoker::call(const std::string& name, const std::string& body) { return line(name + " " + body); }

int Invoker::finish() {
    if (pid_ <= 0) return -1;
    ::close(in_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    ::close(out_fd_);
    pid_ = -1;
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Invoker::kill9() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    finish();
}

std::string Invoker::stderr_text() const {
    std::ifstream in(err_file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace lmv::test
