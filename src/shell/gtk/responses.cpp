/*
 * Builds a complete in-memory WebKit response with status and headers for a scheme request, and
 * reads single headers from such a request.
 */
#include "shell/gtk/responses.hpp"

namespace lmv::shell::gtk {

void respond_bytes(WebKitURISchemeRequest* req, int status, std::string content_type, std::string body,
                   std::initializer_list<Header> headers) {
    auto* heap = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new();
    // The stream neither copies these bytes nor frees them, having no destroy function, so the
    // string must outlive it.
    g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(stream), heap->data(), static_cast<gssize>(heap->size()),
                                   nullptr);
    // Ties the string's life to the stream: it is deleted when the last reference to the stream
    // goes, which may be after this function returns.
    g_object_set_data_full(G_OBJECT(stream), "lmv-body", heap, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(heap->size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // WebKit takes the content type from this map once one is given (scripts fail under nosniff otherwise).
    soup_message_headers_replace(h, "Content-Type", content_type.c_str());
    // Replacing means a repeated name keeps its last value.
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
    // The view points into the request's headers, so it must not outlive them.
    return std::string_view(v);
}

}  // namespace lmv::shell::gtk
