// The loopback HTTP origin that serves local video and audio to the page.
//
// WebKitGTK hands <video> and <audio> sources to GStreamer, which loads blob:, data:, file:,
// http: and https: only; a custom scheme never plays. So media files travel over HTTP instead,
// from a server that only this process's page can use:
//  - bound to 127.0.0.1 on a port the system picks at start, nothing else listens;
//  - every URL carries a token drawn at random for this start: http://127.0.0.1:P/<token>/<path>,
//    where <path> is the file's absolute path, each component percent-encoded;
//  - the Host header must name exactly that address and port (a page elsewhere that rebinds a
//    name of its own onto 127.0.0.1 sends its own name);
//  - GET and HEAD only; Range answers 206 and 416 as the asset: scheme does;
//  - the file must lie inside the asset scope, the same check asset: makes.
// Files are streamed in chunks from their descriptor, never read whole: a 1 GiB background costs
// a chunk or two of memory per connection. The server runs on a thread of its own with its own
// main context, so a long download or a slow disk never holds up the window or the commands.
//
// Connections cost a descriptor each, and any local process can open them, token or not. So the
// server accepts them itself and keeps them bounded: each answers one request and closes
// ("Connection: close"; the players open another for the next range, which on loopback costs
// nothing), one whose request has not come in within `Limits::idle` is closed, and a client
// address holds at most `Limits::per_peer` of them, all clients `Limits::total`. A new connection
// over a bound takes the place of the oldest one still waiting for its request; only when every
// one is busy answering is the new one refused.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "shell/scope.hpp"
#include "util/expected.hpp"

namespace lmv::shell::gtk {

class MediaOrigin {
public:
    // `page_origin` is the only origin the answers allow to read them across origins (a video
    // drawn into a canvas for a thumbnail needs that); the scope is consulted on every request.
    struct Limits {
        std::chrono::milliseconds idle{10000};
        std::size_t per_peer = 64;
        std::size_t total = 256;
    };
    MediaOrigin(const PathScope& scope, std::string page_origin) : MediaOrigin(scope, std::move(page_origin), Limits{}) {}
    MediaOrigin(const PathScope& scope, std::string page_origin, Limits limits);
    ~MediaOrigin();  // stops the server and joins its thread
    MediaOrigin(const MediaOrigin&) = delete;
    MediaOrigin& operator=(const MediaOrigin&) = delete;

    // Binds and starts serving. Fails with the listener's error text.
    Status start();

    // "http://127.0.0.1:<port>": what the page policy's media-src names.
    const std::string& origin() const;
    // origin() + "/" + token: the prefix of every media URL.
    const std::string& base() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lmv::shell::gtk
