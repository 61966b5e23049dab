// The carrier's standard input, read on a thread of its own while the calls read before are
// taken apart.
//
// A byte list is most of an upload's line (230 MB of text for a 64 MiB file). Read on the thread
// that decodes it, every piece waits for the pipe's copy and for the writer to be woken and to
// fill the pipe again; read ahead, the decoding of one piece overlaps the copying of the next.
//
// The thread hands on whatever one read gives (a call is served as soon as its line is in, not
// when a piece is full) and keeps at most `pieces` of them waiting, so a slow call holds back at
// most that much of the input. The end of the input, or a read that fails, ends the stream.
#pragma once
#include <cstddef>
#include <memory>
#include <streambuf>

namespace lmv::shell::headless {

class ReadAheadBuf : public std::streambuf {
public:
    explicit ReadAheadBuf(int fd, std::size_t piece = std::size_t{1} << 16, std::size_t pieces = 4);
    // Does not wait for the thread: it may be blocked reading an input that never ends. It stops
    // at its next read, and its state lives as long as it does.
    ~ReadAheadBuf() override;
    ReadAheadBuf(const ReadAheadBuf&) = delete;
    ReadAheadBuf& operator=(const ReadAheadBuf&) = delete;

    struct Piece {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    struct State;

protected:
    int_type underflow() override;

private:
    std::shared_ptr<State> state_;
    Piece current_;  // the piece the get area lies in
};

}  // namespace lmv::shell::headless
