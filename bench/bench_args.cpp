// Decoding a call that carries a 64 MiB byte list: our by-key decoder against parsing the same
// text into a JSON document. Prints time and the peak extra memory of each (measured in a
// child process, so one run does not inflate the other's figure).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "commands/args.hpp"

namespace {

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

template <class F>
void measure(const char* label, const std::string& body, size_t bytes, F&& f) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        long before = peak_rss_kb();
        auto t0 = std::chrono::steady_clock::now();
        size_t n = f(body);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long after = peak_rss_kb();
        char line[256];
        int len = std::snprintf(line, sizeof line, "%-28s %8.3f s   peak extra %7.1f MiB (%.2fx bytes)   n=%zu\n", label,
                                secs, (after - before) / 1024.0, (after - before) * 1024.0 / bytes, n);
        (void)!write(fds[1], line, static_cast<size_t>(len));
        _exit(0);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        std::fputs(buf, stdout);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    size_t bytes = argc > 1 ? std::stoull(argv[1]) : (64u << 20);
    std::mt19937 rng(7);
    std::string body = "{\"exhibitId\":3,\"originalName\":\"clip.mp4\",\"fileData\":[";
    body.reserve(bytes * 4 + 64);
    for (size_t i = 0; i < bytes; ++i) {
        if (i) body += ',';
        body += std::to_string(rng() & 0xFF);
    }
    body += "]}";
    std::printf("byte list of %zu bytes, body %.1f MiB\n", bytes, body.size() / 1048576.0);
    measure("by-key decoder", body, bytes, [](const std::string& b) {
        lmv::commands::ArgObject obj(b);
        auto v = lmv::commands::decode::bytes(*obj.find("fileData"));
        return v ? v->size() : 0;
    });
    measure("JSON document (nlohmann)", body, bytes, [](const std::string& b) {
        auto j = nlohmann::json::parse(b);
        return j["fileData"].size();
    });
    return 0;
}
