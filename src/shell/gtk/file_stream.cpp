#include "shell/gtk/file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/files.hpp"

namespace lmv::shell::gtk {
namespace {

constexpr std::size_t kPacedPiece = 64 << 10;

struct LmvFileStream {
    GInputStream parent;
    int fd;
    guint64 next;  // file offset of the next piece
    guint64 left;  // bytes of the range not yet read from the file
    char* piece;   // g_malloc'd, `capacity` bytes
    gsize capacity;
    gsize at, have;  // piece[at, have) is not handed out yet
    bool paced;      // every read goes through a worker thread (see the header)
};
struct LmvFileStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(LmvFileStream, lmv_file_stream, G_TYPE_INPUT_STREAM)

LmvFileStream* self_of(gpointer p) { return reinterpret_cast<LmvFileStream*>(p); }

// Reads the next piece of the range. Runs on a worker thread for the asynchronous reads; the
// stream is pending meanwhile, so nothing else touches it.
bool fill(LmvFileStream* s, GError** err) {
    gsize want = static_cast<gsize>(std::min<guint64>(s->left, s->capacity));
    gsize got = 0;
    while (got < want) {
        ssize_t n = ::pread(s->fd, s->piece + got, want - got, static_cast<off_t>(s->next + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            g_set_error(err, G_IO_ERROR, g_io_error_from_errno(e), "%s", g_strerror(e));
            return false;
        }
        if (n == 0) {
            g_set_error(err, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "file ended %" G_GUINT64_FORMAT " bytes early",
                        static_cast<guint64>(s->left - got));
            return false;
        }
        got += static_cast<gsize>(n);
    }
    s->next += got;
    s->left -= got;
    s->at = 0;
    s->have = got;
    return true;
}

bool piece_empty(const LmvFileStream* s) { return s->at == s->have; }

gsize hand_out(LmvFileStream* s, void* buf, gsize count) {
    gsize n = std::min(count, s->have - s->at);
    std::memcpy(buf, s->piece + s->at, n);
    s->at += n;
    return n;
}

gssize lmv_file_stream_read(GInputStream* stream, void* buf, gsize count, GCancellable*, GError** err) {
    auto* s = self_of(stream);
    if (piece_empty(s)) {
        if (s->left == 0) return 0;
        if (!fill(s, err)) return -1;
    }
    return static_cast<gssize>(hand_out(s, buf, count));
}

struct PendingRead {
    void* buf;
    gsize count;
};

void read_in_thread(GTask* task, gpointer stream, gpointer data, GCancellable*) {
    auto* s = self_of(stream);
    auto* r = static_cast<PendingRead*>(data);
    GError* err = nullptr;
    if (piece_empty(s) && s->left > 0 && !fill(s, &err)) {
        g_task_return_error(task, err);
        return;
    }
    g_task_return_int(task, static_cast<gssize>(hand_out(s, r->buf, r->count)));
}

// Reads from the piece in memory are answered at once (the task completes on the next turn of
// the caller's main loop); only a read that needs the next piece goes to a thread. A paced
// stream sends every read through a thread.
void lmv_file_stream_read_async(GInputStream* stream, void* buf, gsize count, int io_priority, GCancellable* cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
    auto* s = self_of(stream);
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    g_task_set_priority(task, io_priority);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(lmv_file_stream_read_async));
    if (!s->paced && (!piece_empty(s) || s->left == 0)) {
        g_task_return_int(task, static_cast<gssize>(hand_out(s, buf, count)));
    } else {
        g_task_set_task_data(task, new PendingRead{buf, count}, [](gpointer p) { delete static_cast<PendingRead*>(p); });
        g_task_run_in_thread(task, read_in_thread);
    }
    g_object_unref(task);
}

gssize lmv_file_stream_read_finish(GInputStream*, GAsyncResult* result, GError** err) {
    return g_task_propagate_int(G_TASK(result), err);
}

gboolean lmv_file_stream_close(GInputStream* stream, GCancellable*, GError** err) {
    auto* s = self_of(stream);
    if (s->fd < 0) return TRUE;
    int fd = s->fd;
    s->fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        int e = errno;
        g_set_error(err, G_IO_ERROR, g_io_error_from_errno(e), "%s", g_strerror(e));
        return FALSE;
    }
    return TRUE;
}

void lmv_file_stream_finalize(GObject* o) {
    auto* s = self_of(o);
    if (s->fd >= 0) ::close(s->fd);
    g_free(s->piece);
    G_OBJECT_CLASS(lmv_file_stream_parent_class)->finalize(o);
}

void lmv_file_stream_class_init(LmvFileStreamClass* k) {
    G_OBJECT_CLASS(k)->finalize = lmv_file_stream_finalize;
    G_INPUT_STREAM_CLASS(k)->read_fn = lmv_file_stream_read;
    G_INPUT_STREAM_CLASS(k)->read_async = lmv_file_stream_read_async;
    G_INPUT_STREAM_CLASS(k)->read_finish = lmv_file_stream_read_finish;
    G_INPUT_STREAM_CLASS(k)->close_fn = lmv_file_stream_close;
}

void lmv_file_stream_init(LmvFileStream* s) {
    s->fd = -1;
    s->next = s->left = 0;
    s->piece = nullptr;
    s->capacity = s->at = s->have = 0;
    s->paced = false;
}

}  // namespace

GInputStream* file_range_stream_new(util::Fd fd, std::uint64_t offset, std::uint64_t length) {
    auto* s = static_cast<LmvFileStream*>(g_object_new(lmv_file_stream_get_type(), nullptr));
    s->fd = fd.release();
    s->next = offset;
    s->left = length;
    s->paced = length > kFileStreamQuick;
    // Paced reads wait for a thread each anyway; a smaller piece keeps them close to the file.
    s->capacity = static_cast<gsize>(std::min<std::uint64_t>(length, s->paced ? kPacedPiece : kFileStreamPiece));
    s->piece = static_cast<char*>(g_malloc(std::max<gsize>(s->capacity, 1)));
    // The range is read front to back: the kernel may read ahead of the pieces.
    (void)::posix_fadvise(s->fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    return G_INPUT_STREAM(s);
}

}  // namespace lmv::shell::gtk
