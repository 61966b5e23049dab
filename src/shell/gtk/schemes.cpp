// The page's own schemes: app: serves the embedded UI, asset: local files inside the asset scope.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "context/config.hpp"
#include "context/embedded_assets.hpp"
#include "shell/gtk/app_window.hpp"
#include "shell/gtk/file_stream.hpp"
#include "shell/gtk/requests.hpp"
#include "shell/gtk/responses.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace lmv::shell::gtk {

// ---- app: the embedded UI ----------------------------------------------------------------

void GtkApp::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    auto r = context::serve_embedded(context::embedded_assets(), path ? path : "/", static_cast<GtkApp*>(self)->csp_);
    if (!r) {
        respond_bytes(req, 404, "text/plain", r.error());
        return;
    }
    if (!r->csp.empty())
        respond_bytes(req, 200, r->content_type, std::move(r->body), {{"Content-Security-Policy", r->csp}});
    else
        respond_bytes(req, 200, r->content_type, std::move(r->body));
}

// ---- asset: local files inside the asset scope -------------------------------------------

void GtkApp::on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    const char* raw = webkit_uri_scheme_request_get_path(req);
    auto path = asset_path_from_url_path(raw ? raw : "");
    const std::pair<const char*, std::string> cors{"Access-Control-Allow-Origin", "*"};
    // Players and model loaders read these across the origin boundary.
    const std::pair<const char*, std::string> expose{
        "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length, Access-Control-Allow-Origin"};
    auto at = path.empty() ? std::nullopt : app->asset_scope().locate(path);
    if (!at) {
        LMV_WARN_REFUSED("asset", "asset request refused: {}", log::clip(raw ? raw : ""));
        respond_bytes(req, 403, "text/plain", "forbidden", {cors});
        return;
    }
    // Opened from the scope's entry down without following a link, as a regular file without
    // blocking, and checked again on the descriptor: a link swapped in after the check leads
    // nowhere, and a FIFO can never stall the main loop.
    int open_err = 0;
    struct stat st {};
    util::Fd fd(open_scoped(*at, O_RDONLY, open_err, &st));
    if (!fd) {
        bool missing = open_err == ENOENT || open_err == ENOTDIR || open_err == util::kNotRegularErr;
        respond_bytes(req, 404, "text/plain", missing ? "not found" : util::os_error_text(open_err), {cors});
        return;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::string mime(context::mime_for_path(at->full().native()));
    auto range = parse_range(request_header(req, "Range"), size);

    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", mime.c_str());
    soup_message_headers_replace(h, "Accept-Ranges", "bytes");
    soup_message_headers_replace(h, cors.first, cors.second.c_str());
    soup_message_headers_replace(h, expose.first, expose.second.c_str());
    if (range.kind == RangeKind::unsatisfiable) {
        soup_message_headers_unref(h);
        respond_bytes(req, 416, "text/plain", "range not satisfiable",
                      {cors, expose, {"Content-Range", content_range(range, size)}});
        return;
    }
    int status = 200;
    std::uint64_t first = 0, length = size;
    if (range.kind == RangeKind::partial) {
        first = range.range.first;
        length = range.range.length();
        status = 206;
        soup_message_headers_replace(h, "Content-Range", content_range(range, size).c_str());
    }
    soup_message_headers_replace(h, "Content-Length", std::to_string(length).c_str());
    GPtr<GInputStream> body(file_range_stream_new(std::move(fd), first, length));
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body.get(), static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
}

}  // namespace lmv::shell::gtk
