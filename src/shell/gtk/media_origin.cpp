#include "shell/gtk/media_origin.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <random>
#include <thread>

#include "context/embedded_assets.hpp"
#include "shell/gtk/requests.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace lmv::shell::gtk {
namespace {

// What one write to the socket hands libsoup: big enough that a local reader is never starved,
// small enough that a handful of players cost a few hundred KiB.
constexpr std::size_t kChunk = 256 * 1024;

std::string random_token() {
    std::random_device rd;  // the kernel's generator
    static constexpr char kHex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 8; ++i) {
        auto v = static_cast<std::uint32_t>(rd());
        for (int k = 0; k < 4; ++k, v >>= 8) {
            t += kHex[(v >> 4) & 15];
            t += kHex[v & 15];
        }
    }
    return t;  // 256 bits
}

// The part of a file one GET still has to send.
struct Stream {
    util::Fd fd;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
};

// A connection the server accepted, as the bounds see it.
struct Conn {
    GSocketConnection* conn = nullptr;  // our own reference
    std::string peer;                   // the client's address
    guint16 port = 0;                   // the client's port: with `peer`, which connection a request came on
    gint64 since = 0;                   // monotonic time of the accept (µs)
    bool answering = false;             // its request came in; the answer is on its way
    gint64 closing_since = 0;           // when it was told to close (0: not yet)
};

// How long a connection told to close may take before its socket is closed under it.
constexpr gint64 kCloseGraceUs = 1000 * 1000;
// How often the bounds are looked at.
constexpr guint kSweepMs = 250;

bool address_of(GSocketAddress* a, std::string& host, guint16& port) {
    if (!a || !G_IS_INET_SOCKET_ADDRESS(a)) return false;
    auto* in = G_INET_SOCKET_ADDRESS(a);
    gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(in));
    host = text ? text : "";
    g_free(text);
    port = g_inet_socket_address_get_port(in);
    return true;
}

void answer_text(SoupServerMessage* msg, guint status, const char* text) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, std::strlen(text));
}

// Hands libsoup the next chunk, or completes the body. A file that shrank under us cannot give
// the length already promised; the connection is cut so the player sees an error, not a hang.
void append_next(SoupServerMessage* msg, Stream* st) {
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (st->remaining == 0) {
        soup_message_body_complete(body);
        return;
    }
    std::size_t want = st->remaining < kChunk ? static_cast<std::size_t>(st->remaining) : kChunk;
    auto* buf = static_cast<char*>(g_malloc(want));
    ssize_t n;
    do n = ::pread(st->fd.get(), buf, want, static_cast<off_t>(st->offset));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        g_free(buf);
        LMV_WARN("app_lib", "media read stopped at {} ({} bytes short)", st->offset, st->remaining);
        st->remaining = 0;
        if (GSocket* sock = soup_server_message_get_socket(msg)) g_socket_shutdown(sock, TRUE, TRUE, nullptr);
        soup_message_body_complete(body);
        return;
    }
    st->offset += static_cast<std::uint64_t>(n);
    st->remaining -= static_cast<std::uint64_t>(n);
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(n));
}

}  // namespace

struct MediaOrigin::Impl {
    const PathScope& scope;
    std::string page_origin;
    Limits limits;
    std::string token = random_token();
    std::string host;    // "127.0.0.1:<port>", what the Host header must say
    std::string origin;  // "http://" + host
    std::string base;    // origin + "/" + token
    std::thread thread;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    // Server thread only:
    SoupServer* server = nullptr;
    std::list<Conn> conns;  // oldest first

    Impl(const PathScope& s, std::string p, Limits l) : scope(s), page_origin(std::move(p)), limits(l) {}
    ~Impl() {
        if (loop) g_main_loop_unref(loop);
        if (ctx) g_main_context_unref(ctx);
    }

    // ---- connections ----

    static bool gone(const Conn& c) {
        return g_io_stream_is_closed(G_IO_STREAM(c.conn)) || g_socket_is_closed(g_socket_connection_get_socket(c.conn));
    }

    // Asks the server to let go of a connection: with both directions shut the server's next
    // read ends, and it closes the connection itself. The sweep closes the socket outright if it
    // has not after a moment.
    static void close_conn(Conn& c, gint64 now) {
        if (c.closing_since) return;
        c.closing_since = now;
        g_socket_shutdown(g_socket_connection_get_socket(c.conn), TRUE, TRUE, nullptr);
    }

    static void release(Conn& c) {
        GSocket* sock = g_socket_connection_get_socket(c.conn);
        if (!g_socket_is_closed(sock)) g_socket_close(sock, nullptr);
        g_object_unref(c.conn);
        c.conn = nullptr;
    }

    // Drops closed connections, closes those whose request did not come in time and those told
    // to close that are still open after the grace.
    void sweep() {
        gint64 now = g_get_monotonic_time();
        const gint64 idle_us = static_cast<gint64>(limits.idle.count()) * 1000;
        for (auto it = conns.begin(); it != conns.end();) {
            if (gone(*it) || (it->closing_since && now - it->closing_since > kCloseGraceUs)) {
                release(*it);
                it = conns.erase(it);
                continue;
            }
            if (!it->answering && now - it->since > idle_us) close_conn(*it, now);
            ++it;
        }
    }

    // Frees a place among the connections `counts` selects: the oldest one still waiting for its
    // request is closed. False when all of them are answering.
    template <class Pred>
    bool make_room(Pred counts, std::size_t bound, gint64 now) {
        std::size_t n = 0;
        for (const auto& c : conns)
            if (!c.closing_since && counts(c)) ++n;
        if (n < bound) return true;
        for (auto& c : conns) {
            if (c.closing_since || c.answering || !counts(c)) continue;
            close_conn(c, now);
            return true;
        }
        return false;
    }

    static gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer self) {
        static_cast<Impl*>(self)->accept(conn);
        return TRUE;
    }

    void accept(GSocketConnection* conn) {
        sweep();
        Conn c;
        GSocketAddress* remote = g_socket_connection_get_remote_address(conn, nullptr);
        GSocketAddress* local = g_socket_connection_get_local_address(conn, nullptr);
        bool known = address_of(remote, c.peer, c.port);
        gint64 now = g_get_monotonic_time();
        // Those told to close still hold a descriptor until the server lets go of them: with them
        // the count stays under twice the bound, however fast connections come.
        bool room = known && conns.size() < 2 * limits.total &&
                    make_room([&](const Conn& o) { return o.peer == c.peer; }, limits.per_peer, now) &&
                    make_room([](const Conn&) { return true; }, limits.total, now);
        GError* err = nullptr;
        if (room && soup_server_accept_iostream(server, G_IO_STREAM(conn), local, remote, &err)) {
            c.conn = G_SOCKET_CONNECTION(g_object_ref(conn));
            c.since = now;
            conns.push_back(std::move(c));
        } else {
            if (room) LMV_WARN_REFUSED("media-accept", "media connection not taken: {}", err ? err->message : "?");
            else LMV_WARN_REFUSED("media-busy", "media connection from {} refused: every place is answering", c.peer);
            g_clear_error(&err);
            g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
        }
        if (remote) g_object_unref(remote);
        if (local) g_object_unref(local);
    }

    // The request of `msg` came in: its connection is answering from now on. When the answer is
    // done (or given up) the connection waits again, from then on: a server that kept it for a
    // next request despite "Connection: close" would still not keep it for good.
    void mark_answering(SoupServerMessage* msg, bool answering) {
        std::string peer;
        guint16 port = 0;
        if (!address_of(soup_server_message_get_remote_address(msg), peer, port)) return;
        for (auto& c : conns) {
            if (c.port != port || c.peer != peer) continue;
            c.answering = answering;
            if (!answering) c.since = g_get_monotonic_time();
        }
    }
    static void on_request_done(SoupServer*, SoupServerMessage* msg, gpointer self) {
        static_cast<Impl*>(self)->mark_answering(msg, false);
    }

    void close_all() {
        for (auto& c : conns) release(c);
        conns.clear();
    }

    // ---- requests ----

    static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
        static_cast<Impl*>(self)->serve(msg);
    }

    // "/<token>/..." with the token compared in constant time: how long a refusal takes says
    // nothing about how much of a guess was right.
    bool has_token(std::string_view url_path) const {
        if (url_path.size() < token.size() + 2 || url_path[0] != '/' || url_path[token.size() + 1] != '/') return false;
        unsigned char diff = 0;
        for (std::size_t i = 0; i < token.size(); ++i)
            diff |= static_cast<unsigned char>(url_path[i + 1] ^ token[i]);
        return diff == 0;
    }

    static void on_wrote_chunk(SoupServerMessage* msg, gpointer st) { append_next(msg, static_cast<Stream*>(st)); }

    // Every answer, also the server's own to a malformed request, says that the connection
    // closes after it: one request per connection, its descriptor freed with the answer.
    static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
        // The server would keep a request's body in memory until it is all there; players send
        // none, and any local process could make the window hold gigabytes for as long as a
        // connection may wait. What comes is read and dropped, and the answer is the same.
        soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    }

    void serve(SoupServerMessage* msg) {
        mark_answering(msg, true);
        SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        const char* method = soup_server_message_get_method(msg);
        const char* host_header = soup_message_headers_get_one(req, "Host");
        const char* raw_path = g_uri_get_path(soup_server_message_get_uri(msg));
        std::string_view url_path = raw_path ? raw_path : "";

        if (!host_header || host_header != host) {
            LMV_WARN_REFUSED("media-host", "media request for host {} refused",
                             host_header ? log::clip(host_header) : std::string("(none)"));
            answer_text(msg, SOUP_STATUS_FORBIDDEN, "forbidden");
            return;
        }
        bool head = std::strcmp(method, "HEAD") == 0;
        if (!head && std::strcmp(method, "GET") != 0) {
            soup_message_headers_replace(out, "Allow", "GET, HEAD");
            answer_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
            return;
        }
        if (!has_token(url_path)) {
            LMV_WARN_REFUSED("media-token", "media request without this start's token refused");
            answer_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
            return;
        }
        auto file_part = url_path.substr(token.size() + 1);  // "/<absolute path>"
        auto path = asset_path_from_url_path(file_part);
        auto at = path.empty() ? std::nullopt : scope.locate(path);
        if (!at) {
            LMV_WARN_REFUSED("media-path", "media request refused: {}", log::clip(file_part));
            answer_text(msg, SOUP_STATUS_FORBIDDEN, "forbidden");
            return;
        }
        std::string mime(context::mime_for_path(at->full().native()));
        // Only what players read: a leaked URL must not open the database or the pictures.
        if (!mime.starts_with("video/") && !mime.starts_with("audio/")) {
            answer_text(msg, SOUP_STATUS_FORBIDDEN, "not a media file");
            return;
        }
        int err = 0;
        struct stat sb {};
        // From the scope's entry down, following no link: one put in after the check leads nowhere.
        util::Fd fd(open_scoped(*at, O_RDONLY, err, &sb));
        if (!fd) {
            answer_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
            return;
        }
        auto size = static_cast<std::uint64_t>(sb.st_size);
        const char* range_header = soup_message_headers_get_one(req, "Range");
        auto range = parse_range(range_header ? std::optional<std::string_view>(range_header) : std::nullopt, size);
        soup_message_headers_replace(out, "Access-Control-Allow-Origin", page_origin.c_str());
        soup_message_headers_replace(out, "Accept-Ranges", "bytes");
        soup_message_headers_replace(out, "Cache-Control", "no-store");
        if (range.kind == RangeKind::unsatisfiable) {
            soup_message_headers_replace(out, "Content-Range", content_range(range, size).c_str());
            answer_text(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, "range not satisfiable");
            return;
        }
        auto st = std::make_unique<Stream>();
        st->offset = 0;
        st->remaining = size;
        guint status = SOUP_STATUS_OK;
        if (range.kind == RangeKind::partial) {
            status = SOUP_STATUS_PARTIAL_CONTENT;
            st->offset = range.range.first;
            st->remaining = range.range.length();
            soup_message_headers_replace(out, "Content-Range", content_range(range, size).c_str());
        }
        soup_server_message_set_status(msg, status, nullptr);
        soup_message_headers_set_content_type(out, mime.c_str(), nullptr);
        soup_message_headers_set_content_length(out, static_cast<goffset>(st->remaining));
        if (head) return;
        st->fd = std::move(fd);
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        // Chunks are dropped once written: memory stays at one chunk per connection.
        soup_message_body_set_accumulate(body, FALSE);
        Stream* raw = st.release();
        g_object_set_data_full(G_OBJECT(msg), "lmv-media-stream", raw, [](gpointer p) { delete static_cast<Stream*>(p); });
        g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), raw);
        append_next(msg, raw);
    }
};

MediaOrigin::MediaOrigin(const PathScope& scope, std::string page_origin, Limits limits)
    : impl_(std::make_unique<Impl>(scope, std::move(page_origin), limits)) {}

MediaOrigin::~MediaOrigin() {
    if (!impl_->thread.joinable()) return;
    // Quit from inside the server's own loop, so a stop requested before the loop runs still lands.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, impl_->loop,
        nullptr);
    g_source_attach(quit, impl_->ctx);
    g_source_unref(quit);
    impl_->thread.join();
}

Status MediaOrigin::start() {
    if (impl_->thread.joinable()) return {};
    std::promise<Status> ready;
    auto started = ready.get_future();
    Impl* impl = impl_.get();
    impl->ctx = g_main_context_new();
    impl->loop = g_main_loop_new(impl->ctx, FALSE);
    impl->thread = std::thread([impl, &ready] {
        g_main_context_push_thread_default(impl->ctx);
        impl->server = soup_server_new("server-header", nullptr, nullptr);
        soup_server_add_handler(impl->server, nullptr, Impl::on_request, impl, nullptr);
        g_signal_connect(impl->server, "request-started", G_CALLBACK(Impl::on_request_started), nullptr);
        g_signal_connect(impl->server, "request-finished", G_CALLBACK(Impl::on_request_done), impl);
        g_signal_connect(impl->server, "request-aborted", G_CALLBACK(Impl::on_request_done), impl);
        // The listener is ours, not the server's: every connection goes through the bounds.
        GSocketService* service = g_socket_service_new();
        g_socket_listener_set_backlog(G_SOCKET_LISTENER(service), 128);
        GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* want = g_inet_socket_address_new(lo, 0);
        GSocketAddress* bound = nullptr;
        GError* err = nullptr;
        bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), want, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &err);
        g_object_unref(want);
        g_object_unref(lo);
        if (!listening) {
            ready.set_value(unexpected(std::string("media server: ") + (err ? err->message : "cannot listen")));
            g_clear_error(&err);
        } else {
            int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
            g_object_unref(bound);
            impl->host = "127.0.0.1:" + std::to_string(port);
            impl->origin = "http://" + impl->host;
            impl->base = impl->origin + "/" + impl->token;
            g_signal_connect(service, "incoming", G_CALLBACK(Impl::on_incoming), impl);
            g_socket_service_start(service);
            GSource* sweep = g_timeout_source_new(kSweepMs);
            g_source_set_callback(
                sweep, [](gpointer p) -> gboolean { static_cast<Impl*>(p)->sweep(); return G_SOURCE_CONTINUE; }, impl, nullptr);
            g_source_attach(sweep, impl->ctx);
            ready.set_value({});
            g_main_loop_run(impl->loop);
            g_source_destroy(sweep);
            g_source_unref(sweep);
            g_socket_service_stop(service);
        }
        g_socket_listener_close(G_SOCKET_LISTENER(service));
        g_object_unref(service);
        impl->close_all();
        soup_server_disconnect(impl->server);
        g_object_unref(impl->server);
        impl->server = nullptr;
        g_main_context_pop_thread_default(impl->ctx);
    });
    Status st = started.get();
    if (!st) {
        impl->thread.join();
        return st;
    }
    return {};
}

const std::string& MediaOrigin::origin() const { return impl_->origin; }
const std::string& MediaOrigin::base() const { return impl_->base; }

}  // namespace lmv::shell::gtk
