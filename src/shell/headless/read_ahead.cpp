/*
 * A detached thread fills pieces from the descriptor and queues them; underflow() takes them off
 * in order and gives each one back for reuse when the stream has consumed it. Both sides share one
 * State under one mutex and one condition variable, which signals room, data, the end of input and
 * the stream's destruction.
 */
#include "shell/headless/read_ahead.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lmv::shell::headless {

struct ReadAheadBuf::State {
    int fd;
    std::size_t piece, pieces;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Piece> full;   // read, not handed on yet
    std::vector<Piece> used;  // handed on and given back, for the next reads
    bool ended = false;       // the input ended or failed: nothing more comes
    bool gone = false;        // the stream was destroyed

    void run() {
        for (;;) {
            Piece b;
            {
                std::unique_lock lk(mu);
                // A buffer is allocated only when none is free, so there are at most pieces + 1:
                // with the defaults, 5 of 64 KiB.
                cv.wait(lk, [&] { return full.size() < pieces || gone; });
                if (gone) return;
                if (!used.empty()) {
                    b = std::move(used.back());
                    used.pop_back();
                }
            }
            if (!b.data) b.data = std::make_unique_for_overwrite<char[]>(piece);
            ssize_t n;
            // Read without the lock, so underflow() can take queued pieces meanwhile. A read
            // interrupted by a signal is repeated, not taken for the end.
            do n = ::read(fd, b.data.get(), piece);
            while (n < 0 && errno == EINTR);
            std::lock_guard lk(mu);
            if (n <= 0) {
                ended = true;
                cv.notify_all();
                return;
            }
            b.size = static_cast<std::size_t>(n);
            full.push_back(std::move(b));
            cv.notify_all();
        }
    }
};

ReadAheadBuf::ReadAheadBuf(int fd, std::size_t piece, std::size_t pieces) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->piece = piece ? piece : 1;
    state_->pieces = pieces ? pieces : 1;
    // The thread's own shared pointer keeps State alive after the stream is gone.
    std::thread([s = state_] { s->run(); }).detach();
}

ReadAheadBuf::~ReadAheadBuf() {
    std::lock_guard lk(state_->mu);
    state_->gone = true;
    state_->cv.notify_all();
}

ReadAheadBuf::int_type ReadAheadBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    State& s = *state_;
    std::unique_lock lk(s.mu);
    if (current_.data) s.used.push_back(std::move(current_));
    current_ = {};
    s.cv.notify_all();
    // Pieces still queued are handed on before the end is reported, since `ended` matters only
    // once the queue is empty.
    s.cv.wait(lk, [&] { return !s.full.empty() || s.ended; });
    if (s.full.empty()) {
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }
    current_ = std::move(s.full.front());
    s.full.pop_front();
    s.cv.notify_all();
    // The piece now belongs to this side alone, so the get area needs no lock.
    lk.unlock();
    char* at = current_.data.get();
    setg(at, at, at + current_.size);
    return traits_type::to_int_type(*gptr());
}

}  // namespace lmv::shell::headless
