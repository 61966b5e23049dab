// What the window's scheme handlers decide before touching GTK: byte ranges, asset paths,
// command names, payload kinds and the policy as served here.
#include <gtest/gtest.h>

#include "shell/gtk/requests.hpp"

namespace {
using namespace lmv::shell::gtk;

TEST(GtkRequests, ByteRanges) {
    struct Case {
        const char* header;  // null: no header
        std::uint64_t size;
        RangeKind kind;
        std::uint64_t first, last;
    } cases[] = {
        {nullptr, 100, RangeKind::whole, 0, 0},
        {"bytes=10-19", 100, RangeKind::partial, 10, 19},
        {"bytes=10-", 100, RangeKind::partial, 10, 99},
        {"bytes=-10", 100, RangeKind::partial, 90, 99},
        {"bytes=-500", 100, RangeKind::partial, 0, 99},
        {"bytes=90-500", 100, RangeKind::partial, 90, 99},
        {"BYTES=0-0", 100, RangeKind::partial, 0, 0},
        {"bytes=100-", 100, RangeKind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeKind::unsatisfiable, 0, 0},
        {"bytes=20-10", 100, RangeKind::whole, 0, 0},
        {"bytes=0-1,5-6", 100, RangeKind::whole, 0, 0},
        {"items=0-1", 100, RangeKind::whole, 0, 0},
        {"bytes=x-", 100, RangeKind::whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        auto r = parse_range(c.header ? std::optional<std::string_view>(c.header) : std::nullopt, c.size);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == RangeKind::partial) {
            EXPECT_EQ(r.range.first, c.first);
            EXPECT_EQ(r.range.last, c.last);
        }
    }
}

TEST(GtkRequests, AssetUrlPaths) {
    struct Case {
        const char* url_path;
        const char* path;  // "" : refused
    } cases[] = {
        {"/home/a%20b.png", "/home/a b.png"},
        {"/srv/%E6%92%AD.mp4", "/srv/播.mp4"},
        {"/srv/x/../etc/passwd", ""},
        {"/srv/x/%2E%2E/etc/passwd", ""},
        {"/srv/./x", ""},
        {"/srv/a%00b", ""},
        {"srv/x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url_path);
        EXPECT_EQ(asset_path_from_url_path(c.url_path).native(), c.path);
    }
}

TEST(GtkRequests, CommandNamesAndPayloads) {
    EXPECT_EQ(command_from_url_path("/get_app_version"), "get_app_version");
    EXPECT_EQ(command_from_url_path("/plugin%3Afs%7Cread_file"), "plugin:fs|read_file");
    EXPECT_FALSE(is_bytes_payload(std::nullopt));
    EXPECT_FALSE(is_bytes_payload("application/json"));
    EXPECT_FALSE(is_bytes_payload("text/plain;charset=UTF-8"));
    EXPECT_TRUE(is_bytes_payload("application/octet-stream"));
}

TEST(GtkRequests, PolicyAllowsTheLocalAssetSchemeWhereverItsOtherFormIsAllowed) {
    const std::string csp =
        "default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost "
        "https://asset.localhost blob:; connect-src 'self' ipc: http://ipc.localhost http://asset.localhost "
        "https://asset.localhost blob:; script-src 'self'";
    EXPECT_EQ(csp_for_this_platform(csp),
              "default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost "
              "https://asset.localhost blob:; connect-src 'self' ipc: http://ipc.localhost http://asset.localhost "
              "https://asset.localhost blob: asset:; script-src 'self'");
}

TEST(GtkRequests, MediaOriginJoinsMediaSrcOnly) {
    const std::string origin = "http://127.0.0.1:40123";
    struct Case {
        std::string csp, want;
    };
    const Case cases[] = {
        {"default-src 'self'; media-src 'self' asset: blob:; connect-src 'self'",
         "default-src 'self'; media-src 'self' asset: blob: " + origin + "; connect-src 'self'"},
        {"img-src 'self';media-src blob:", "img-src 'self';media-src blob: " + origin},
        {"default-src 'self'; media-src 'self'  ", "default-src 'self'; media-src 'self' " + origin + "  "},
        // No media-src: the page's own fallback decides; the origin is not slipped into another directive.
        {"default-src 'self'; img-src 'self'", "default-src 'self'; img-src 'self'"},
        {"default-src 'self'; xmedia-src 'self'", "default-src 'self'; xmedia-src 'self'"},
    };
    for (const auto& c : cases) EXPECT_EQ(csp_with_media_origin(c.csp, origin), c.want) << c.csp;
    EXPECT_EQ(csp_with_media_origin(cases[0].csp, ""), cases[0].csp);
}

}  // namespace
