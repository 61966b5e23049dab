// The file streams behind asset: answers, read the way WebKit reads a scheme's body: 8 KiB
// asynchronous reads on a main loop until the end or an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "shell/gtk/file_stream.hpp"

namespace lmv::shell::gtk {
namespace {

namespace fs = std::filesystem;

struct TempFile {
    fs::path path = fs::temp_directory_path() / ("lmv-file-stream-" + std::to_string(::getpid()) + ".bin");
    ~TempFile() { fs::remove(path); }
};

std::string random_bytes(size_t n) {
    std::mt19937 gen(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

util::Fd open_fd(const fs::path& p) { return util::Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

// What a reader gets: the bytes, then the end or the error.
struct Outcome {
    std::string bytes;
    std::string error;  // empty at a clean end
};

// Reads asynchronously in 8 KiB reads; `between(n)` runs after each read with the count so far.
template <class Between>
Outcome read_async_all(GInputStream* s, Between between) {
    struct State {
        GMainLoop* loop;
        GInputStream* s;
        char buf[8192];
        Outcome out;
        Between* between;
    } st{g_main_loop_new(nullptr, FALSE), s, {}, {}, &between};
    struct Reader {
        static void start(State* st) {
            g_input_stream_read_async(st->s, st->buf, sizeof st->buf, G_PRIORITY_DEFAULT, nullptr, done, st);
        }
        static void done(GObject* src, GAsyncResult* res, gpointer p) {
            auto* st = static_cast<State*>(p);
            GError* err = nullptr;
            gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, &err);
            if (n < 0) st->out.error = err->message;
            g_clear_error(&err);
            if (n <= 0) {
                g_main_loop_quit(st->loop);
                return;
            }
            st->out.bytes.append(st->buf, static_cast<size_t>(n));
            (*st->between)(st->out.bytes.size());
            start(st);
        }
    };
    Reader::start(&st);
    g_main_loop_run(st.loop);
    g_main_loop_unref(st.loop);
    return st.out;
}

Outcome read_async_all(GInputStream* s) {
    return read_async_all(s, [](size_t) {});
}

Outcome read_sync_all(GInputStream* s) {
    Outcome out;
    char buf[5000];  // not a divisor of the pieces
    for (;;) {
        GError* err = nullptr;
        gssize n = g_input_stream_read(s, buf, sizeof buf, nullptr, &err);
        if (n < 0) out.error = err->message;
        g_clear_error(&err);
        if (n <= 0) return out;
        out.bytes.append(buf, static_cast<size_t>(n));
    }
}

// Every range gives exactly its bytes, across the pieces' edges, read either way; a range past
// the quick limit goes the paced way.
TEST(FileRangeStream, GivesExactlyTheRange) {
    constexpr size_t kPiece = kFileStreamPiece;
    struct Case {
        size_t size, offset, length;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {8191, 0, 8191},
        {kPiece - 1, 0, kPiece - 1},
        {kPiece, 0, kPiece},
        {kPiece + 1, 0, kPiece + 1},
        {3 * kPiece + 123, 0, 3 * kPiece + 123},
        {3 * kPiece + 123, 5000, 2 * kPiece},        // a Range from inside
        {3 * kPiece + 123, 3 * kPiece + 122, 1},     // the last byte
        {kFileStreamQuick + 70000, 1, kFileStreamQuick + 69999},  // paced
    };
    TempFile f;
    for (const auto& c : cases) {
        auto bytes = random_bytes(c.size);
        write_file(f.path, bytes);
        auto want = bytes.substr(c.offset, c.length);
        for (bool async : {true, false}) {
            GInputStream* s = file_range_stream_new(open_fd(f.path), c.offset, c.length);
            auto got = async ? read_async_all(s) : read_sync_all(s);
            EXPECT_TRUE(got.error.empty()) << c.size << " " << got.error;
            EXPECT_EQ(got.bytes.size(), want.size()) << c.size << " async " << async;
            EXPECT_TRUE(got.bytes == want) << c.size << " async " << async;
            EXPECT_TRUE(g_input_stream_close(s, nullptr, nullptr));
            g_object_unref(s);
        }
    }
}

// A file cut short while it is served fails the read that reaches the missing part; one that
// grows gives what was promised and no more.
TEST(FileRangeStream, AShrunkFileFailsAndAGrownOneStopsAtTheLength) {
    constexpr size_t kSize = 3 * kFileStreamPiece;
    TempFile f;
    for (size_t size : {kSize, size_t(kFileStreamQuick + kSize)}) {
        auto bytes = random_bytes(size);
        write_file(f.path, bytes);
        GInputStream* s = file_range_stream_new(open_fd(f.path), 0, size);
        size_t cut = size / 2;
        bool done = false;
        auto got = read_async_all(s, [&](size_t n) {
            if (!done && n >= kFileStreamPiece / 2) {
                done = true;
                ASSERT_EQ(::truncate(f.path.c_str(), static_cast<off_t>(cut)), 0);
            }
        });
        EXPECT_NE(got.error.find("ended"), std::string::npos) << size << ": " << got.error;
        EXPECT_LE(got.bytes.size(), cut);
        EXPECT_TRUE(got.bytes == bytes.substr(0, got.bytes.size()));
        g_object_unref(s);

        write_file(f.path, bytes);
        s = file_range_stream_new(open_fd(f.path), 0, size);
        {
            std::ofstream(f.path, std::ios::binary | std::ios::app) << "more bytes after the answer was sent";
        }
        got = read_async_all(s);
        EXPECT_TRUE(got.error.empty()) << got.error;
        EXPECT_TRUE(got.bytes == bytes) << got.bytes.size();
        g_object_unref(s);
    }
}

}  // namespace
}  // namespace lmv::shell::gtk
