#include "util/log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include "util/files.hpp"
#include "util/text.hpp"

namespace lmv::log {
namespace {

// One record, one line. Control characters in the record's text are escaped, so text a caller
// hands in (a path with a line feed) cannot make a line that reads as a record of its own. Each
// line goes out in one write; into a file, a write that fails part way (a full disk) is cut back
// off the file, so no half line stays to glue the next record onto it.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // A console output (not owned) or a log file opened for appending (owned).
    LineSink(int fd, bool is_file) : fd_(fd), is_file_(is_file) {
        // A line cut short by a crash is ended before the first record of this run.
        struct stat st {};
        char last = '\n';
        if (is_file_ && ::fstat(fd_, &st) == 0 && st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 &&
            last != '\n')
            (void)util::write_all_fd(fd_, std::string_view("\n"));
    }
    ~LineSink() override {
        if (is_file_) ::close(fd_);
    }

    // Opens a log file for appending; -1 when it cannot be opened or is no regular file.
    static int open_file(const std::filesystem::path& p) {
        int err = 0;
        return util::open_regular_fd_with(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, err);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text = util::escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
        spdlog::details::log_msg safe = msg;
        safe.payload = spdlog::string_view_t(text.data(), text.size());
        spdlog::memory_buf_t line;
        formatter_->format(safe, line);
        std::string_view bytes(line.data(), line.size());
        if (!is_file_) {
            (void)util::write_all_fd(fd_, bytes);
            return;
        }
        struct stat st {};
        bool sized = ::fstat(fd_, &st) == 0;
        if (util::write_all_fd(fd_, bytes) != 0 && sized) (void)::ftruncate(fd_, st.st_size);
    }
    void flush_() override {}

private:
    int fd_;
    bool is_file_;
};

std::mutex g_mu;
std::vector<spdlog::sink_ptr> g_sinks;
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> g_loggers;
bool g_ready = false;

}  // namespace

std::shared_ptr<spdlog::sinks::sink> open_log_file_sink(const std::filesystem::path& file) {
    int fd = LineSink::open_file(file);
    if (fd < 0) return nullptr;
    return std::make_shared<LineSink>(fd, true);
}

void init_native_log(const Outputs& out) {
    std::lock_guard lk(g_mu);
    if (g_ready) return;
    std::error_code ec;
    std::filesystem::create_directories(out.log_dir, ec);
    g_sinks.push_back(std::make_shared<LineSink>(out.console_to_stderr ? STDERR_FILENO : STDOUT_FILENO, false));
    for (const char* name : {kAppNamedLogFile, kNativeLogFile}) {
        // An unwritable log directory leaves the console output; the app still runs.
        if (auto sink = open_log_file_sink(out.log_dir / name)) g_sinks.push_back(std::move(sink));
    }
    for (auto& s : g_sinks) {
        // The log reader splits a line into time, level and "target: message".
        s->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
        s->set_level(spdlog::level::debug);
    }
    g_ready = true;
}

bool native_log_ready() {
    std::lock_guard lk(g_mu);
    return g_ready;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lk(g_mu);
    if (!g_ready) return nullptr;
    if (auto it = g_loggers.find(target); it != g_loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(target), g_sinks.begin(), g_sinks.end());
    lg->set_level(spdlog::level::debug);
    lg->flush_on(spdlog::level::debug);
    g_loggers.emplace(std::string(target), lg);
    return lg;
}

void flush() {
    std::lock_guard lk(g_mu);
    for (auto& [_, lg] : g_loggers) lg->flush();
}

}  // namespace lmv::log
