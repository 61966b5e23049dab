// A running lmv-invoke with its standard input and output on pipes, for benches that time calls
// on a carrier that has already started.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace lmv::bench {

class Carrier {
public:
    Carrier(const std::string& exe, const std::filesystem::path& data_home) {
        // Close-on-exec: a carrier started later must not hold this one's input open, or this
        // one would never see its end.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 2);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            execl(exe.c_str(), exe.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    ~Carrier() {
        close(to_);
        std::fclose(from_);
        waitpid(pid_, nullptr, 0);
    }
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;

    pid_t pid() const { return pid_; }

    // Sends one line (with its newline) and reads the whole answer line.
    std::string call(std::string_view line) {
        send(line);
        if (line.empty() || line.back() != '\n') send("\n");
        std::string answer;
        char buf[1 << 16];
        while (std::fgets(buf, sizeof buf, from_)) {
            answer += buf;
            if (!answer.empty() && answer.back() == '\n') break;
        }
        return answer;
    }

private:
    void send(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = write(to_, s.data(), s.size());
            if (n <= 0) std::exit(1);
            s.remove_prefix(static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

}  // namespace lmv::bench
