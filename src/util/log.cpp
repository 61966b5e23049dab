#include "util/log.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include "util/files.hpp"
#include "util/text.hpp"

namespace lmv::log {
namespace {

std::shared_mutex g_redact_mu;
std::vector<std::pair<std::string, std::string>> g_redactions;  // secret, stand-in

// One record, one line. Control characters in the record's text are escaped, so text a caller
// hands in (a path with a line feed) cannot make a line that reads as a record of its own. Each
// line goes out in one write; into a file, a write that fails part way (a full disk) is cut back
// off the file, so no half line stays to glue the next record onto it. A file that has grown
// past its limit is rotated after the record that took it there.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // A console output (not owned).
    explicit LineSink(int fd) : fd_(fd) {}
    // A log file opened for appending (owned), rotated above `limit` bytes.
    LineSink(int fd, std::filesystem::path file, std::uint64_t limit, int kept)
        : fd_(fd), file_(std::move(file)), limit_(limit), kept_(kept) {
        end_cut_line();
    }
    ~LineSink() override {
        if (!file_.empty() && fd_ >= 0) ::close(fd_);
    }

    // Opens a log file for appending; -1 when it cannot be opened or is no regular file.
    static int open_file(const std::filesystem::path& p) {
        int err = 0;
        return util::open_regular_fd_with(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, err);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text =
            util::escape_controls(redacted(std::string_view(msg.payload.data(), msg.payload.size())));
        spdlog::details::log_msg safe = msg;
        safe.payload = spdlog::string_view_t(text.data(), text.size());
        spdlog::memory_buf_t line;
        formatter_->format(safe, line);
        std::string_view bytes(line.data(), line.size());
        if (file_.empty()) {
            (void)util::write_all_fd(fd_, bytes);
            return;
        }
        // A file that could not be reopened after a rotation is tried again with each record.
        if (fd_ < 0 && (fd_ = open_file(file_)) < 0) return;
        struct stat st {};
        bool sized = ::fstat(fd_, &st) == 0;
        if (util::write_all_fd(fd_, bytes) != 0 && sized) (void)::ftruncate(fd_, st.st_size);
        if (sized && static_cast<std::uint64_t>(st.st_size) + bytes.size() > limit_) rotate();
    }
    void flush_() override {}

private:
    // A line cut short by a crash is ended before the first record of this run.
    void end_cut_line() {
        struct stat st {};
        char last = '\n';
        if (::fstat(fd_, &st) == 0 && st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n')
            (void)util::write_all_fd(fd_, std::string_view("\n"));
    }

    // The full file moves to ".1" (".1" to ".2", ..., the oldest is dropped) and a new one is
    // opened. Another process writing the same log may have rotated it already: then the name
    // holds a file other than ours and only the reopening is left to do.
    void rotate() {
        struct stat mine {}, named {};
        bool ours = ::fstat(fd_, &mine) == 0 && ::stat(file_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
                    mine.st_ino == named.st_ino;
        if (ours) {
            (void)::unlink(rotated_log_file(file_, kept_).c_str());
            for (int n = kept_ - 1; n >= 1; --n)
                (void)::rename(rotated_log_file(file_, n).c_str(), rotated_log_file(file_, n + 1).c_str());
            bool moved = kept_ >= 1 ? ::rename(file_.c_str(), rotated_log_file(file_, 1).c_str()) == 0
                                    : ::unlink(file_.c_str()) == 0;
            // Something in the way of the move (a folder at the previous file's name): the file
            // starts again empty rather than grow without end.
            if (!moved) {
                (void)::ftruncate(fd_, 0);
                return;
            }
        }
        ::close(fd_);
        fd_ = open_file(file_);
    }

    int fd_;
    std::filesystem::path file_;  // empty for a console output
    std::uint64_t limit_ = 0;
    int kept_ = 0;
};

std::mutex g_mu;
std::vector<spdlog::sink_ptr> g_sinks;
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> g_loggers;
bool g_ready = false;

}  // namespace

std::filesystem::path rotated_log_file(const std::filesystem::path& file, int n) {
    auto name = file.stem().string() + "." + std::to_string(n) + file.extension().string();
    return file.parent_path() / name;
}

std::shared_ptr<spdlog::sinks::sink> open_log_file_sink(const std::filesystem::path& file, std::uint64_t limit,
                                                        int kept) {
    int fd = LineSink::open_file(file);
    if (fd < 0) return nullptr;
    return std::make_shared<LineSink>(fd, file, limit, kept);
}

void init_native_log(const Outputs& out) {
    std::lock_guard lk(g_mu);
    if (g_ready) return;
    std::error_code ec;
    std::filesystem::create_directories(out.log_dir, ec);
    g_sinks.push_back(std::make_shared<LineSink>(out.console_to_stderr ? STDERR_FILENO : STDOUT_FILENO));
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

void redact_in_logs(std::string secret, std::string stand_in) {
    if (secret.empty()) return;
    std::unique_lock lk(g_redact_mu);
    g_redactions.emplace_back(std::move(secret), std::move(stand_in));
}

std::string redacted(std::string_view text) {
    std::string out(text);
    std::shared_lock lk(g_redact_mu);
    for (const auto& [secret, stand_in] : g_redactions) out = util::replace_all(std::move(out), secret, stand_in);
    return out;
}

std::string clip(std::string_view text, std::size_t max) {
    if (text.size() <= max) return util::escape_controls(text);
    std::size_t cut = max;
    // Back to the start of a character, so the cut leaves valid UTF-8 behind.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return util::escape_controls(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes)";
}

namespace {

struct RefusalCount {
    std::chrono::steady_clock::time_point last;
    std::uint64_t held = 0;
};
std::mutex g_refusal_mu;
std::map<std::string, RefusalCount, std::less<>> g_refusals;

}  // namespace

bool refusal_may_log(std::string_view kind, std::uint64_t& held_back) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(g_refusal_mu);
    auto it = g_refusals.find(kind);
    if (it == g_refusals.end()) {
        g_refusals.emplace(std::string(kind), RefusalCount{now, 0});
        held_back = 0;
        return true;
    }
    if (now - it->second.last < kRefusalInterval) {
        ++it->second.held;
        return false;
    }
    held_back = it->second.held;
    it->second = {now, 0};
    return true;
}

std::string held_back_text(std::uint64_t held_back) {
    if (held_back == 0) return {};
    return " (" + std::to_string(held_back) + " more since the last record)";
}

}  // namespace lmv::log
