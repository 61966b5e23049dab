#include "util/log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace lmv::log {
namespace {

std::mutex g_mu;
std::vector<spdlog::sink_ptr> g_sinks;
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> g_loggers;
bool g_ready = false;

}  // namespace

void init_native_log(const Outputs& out) {
    std::lock_guard lk(g_mu);
    if (g_ready) return;
    std::error_code ec;
    std::filesystem::create_directories(out.log_dir, ec);
    if (out.console_to_stderr)
        g_sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    else
        g_sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    for (const char* name : {kAppNamedLogFile, kNativeLogFile}) {
        try {
            g_sinks.push_back(
                std::make_shared<spdlog::sinks::basic_file_sink_mt>((out.log_dir / name).string()));
        } catch (const spdlog::spdlog_ex&) {
            // An unwritable log directory leaves the console output; the app still runs.
        }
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
