#include "shell/gtk/responses.hpp"

namespace lmv::shell::gtk {

void respond_bytes(WebKitURISchemeRequest* req, int status, std::string content_type, std::string body,
                   std::initializer_list<Header> headers) {
    auto* heap = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new();
    g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(stream), heap->data(), static_cast<gssize>(heap->size()),
                                   nullptr);
    g_object_set_data_full(G_OBJECT(stream), "lmv-body", heap, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(heap->size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // WebKit takes the content type from this map once one is given (scripts fail under nosniff otherwise).
    soup_message_headers_replace(h, "Content-Type", content_type.c_str());
    for (const auto& [k, v] : headers) soup_message_headers_replace(h, k, v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

std::optional<std::string_view> request_header(WebKitURISchemeRequest* req, const char* name) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    if (!h) return std::nullopt;
    const char* v = soup_message_headers_get_one(h, name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

namespace {

struct LmvLimitStream {
    GInputStream parent;
    GInputStream* base;
    guint64 remaining;
};
struct LmvLimitStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(LmvLimitStream, lmv_limit_stream, G_TYPE_INPUT_STREAM)

gssize lmv_limit_stream_read(GInputStream* s, void* buf, gsize count, GCancellable* c, GError** err) {
    auto* self = reinterpret_cast<LmvLimitStream*>(s);
    if (self->remaining == 0) return 0;
    if (count > self->remaining) count = static_cast<gsize>(self->remaining);
    gssize n = g_input_stream_read(self->base, buf, count, c, err);
    if (n > 0) self->remaining -= static_cast<guint64>(n);
    return n;
}

gboolean lmv_limit_stream_close(GInputStream* s, GCancellable* c, GError** err) {
    return g_input_stream_close(reinterpret_cast<LmvLimitStream*>(s)->base, c, err);
}

void lmv_limit_stream_finalize(GObject* o) {
    g_clear_object(&reinterpret_cast<LmvLimitStream*>(o)->base);
    G_OBJECT_CLASS(lmv_limit_stream_parent_class)->finalize(o);
}

void lmv_limit_stream_class_init(LmvLimitStreamClass* k) {
    G_OBJECT_CLASS(k)->finalize = lmv_limit_stream_finalize;
    G_INPUT_STREAM_CLASS(k)->read_fn = lmv_limit_stream_read;
    G_INPUT_STREAM_CLASS(k)->close_fn = lmv_limit_stream_close;
}

void lmv_limit_stream_init(LmvLimitStream*) {}

}  // namespace

GInputStream* limit_stream_new(GInputStream* base, std::uint64_t n) {
    auto* s = static_cast<LmvLimitStream*>(g_object_new(lmv_limit_stream_get_type(), nullptr));
    s->base = G_INPUT_STREAM(g_object_ref(base));
    s->remaining = n;
    return G_INPUT_STREAM(s);
}

}  // namespace lmv::shell::gtk
