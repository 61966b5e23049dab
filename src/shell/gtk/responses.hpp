// Answering WebKit's scheme requests: whole bodies from memory and request headers (files are
// streamed by shell/gtk/file_stream).
#pragma once
#include <webkit2/webkit2.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lmv::shell::gtk {

template <class T>
struct Unref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

using Header = std::pair<const char*, std::string>;

// Finishes `req` with `status`, the headers and `body`.
void respond_bytes(WebKitURISchemeRequest* req, int status, std::string content_type, std::string body,
                   std::initializer_list<Header> headers = {});

std::optional<std::string_view> request_header(WebKitURISchemeRequest* req, const char* name);

}  // namespace lmv::shell::gtk
