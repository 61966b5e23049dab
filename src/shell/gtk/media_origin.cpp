#include "shell/gtk/media_origin.hpp"

#include <libsoup/soup.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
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
    std::string token = random_token();
    std::string host;    // "127.0.0.1:<port>", what the Host header must say
    std::string origin;  // "http://" + host
    std::string base;    // origin + "/" + token
    std::thread thread;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;

    Impl(const PathScope& s, std::string p) : scope(s), page_origin(std::move(p)) {}
    ~Impl() {
        if (loop) g_main_loop_unref(loop);
        if (ctx) g_main_context_unref(ctx);
    }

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

    void serve(SoupServerMessage* msg) {
        SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        const char* method = soup_server_message_get_method(msg);
        const char* host_header = soup_message_headers_get_one(req, "Host");
        const char* raw_path = g_uri_get_path(soup_server_message_get_uri(msg));
        std::string_view url_path = raw_path ? raw_path : "";

        if (!host_header || host_header != host) {
            LMV_WARN("app_lib", "media request for host {} refused", host_header ? host_header : "(none)");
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
            LMV_WARN("app_lib", "media request without this start's token refused");
            answer_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
            return;
        }
        auto file_part = url_path.substr(token.size() + 1);  // "/<absolute path>"
        auto path = asset_path_from_url_path(file_part);
        if (path.empty() || !scope.allows(path)) {
            LMV_WARN("app_lib", "media request refused: {}", file_part);
            answer_text(msg, SOUP_STATUS_FORBIDDEN, "forbidden");
            return;
        }
        std::error_code ec;
        auto canon = std::filesystem::canonical(path, ec);
        std::string mime(context::mime_for_path(ec ? path.native() : canon.native()));
        // Only what players read: a leaked URL must not open the database or the pictures.
        if (!mime.starts_with("video/") && !mime.starts_with("audio/")) {
            answer_text(msg, SOUP_STATUS_FORBIDDEN, "not a media file");
            return;
        }
        int err = 0;
        struct stat sb {};
        // The canonical name has no links left; one put in its place since the check is not followed.
        util::Fd fd(ec ? -1 : util::open_regular_fd(canon, err, &sb, {.follow_links = false}));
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

MediaOrigin::MediaOrigin(const PathScope& scope, std::string page_origin)
    : impl_(std::make_unique<Impl>(scope, std::move(page_origin))) {}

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
        SoupServer* server = soup_server_new("server-header", nullptr, nullptr);
        soup_server_add_handler(server, nullptr, Impl::on_request, impl, nullptr);
        GError* err = nullptr;
        if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
            ready.set_value(unexpected(std::string("media server: ") + (err ? err->message : "cannot listen")));
            g_clear_error(&err);
        } else {
            GSList* uris = soup_server_get_uris(server);
            int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            impl->host = "127.0.0.1:" + std::to_string(port);
            impl->origin = "http://" + impl->host;
            impl->base = impl->origin + "/" + impl->token;
            ready.set_value({});
            g_main_loop_run(impl->loop);
        }
        soup_server_disconnect(server);
        g_object_unref(server);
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
