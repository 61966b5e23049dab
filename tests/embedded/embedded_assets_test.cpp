// The embedded UI table: generated from tests/fixtures/ui_tree at build time, then looked up the
// way the window's app: scheme does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/embedded_assets.hpp"
#include "util/log.hpp"

namespace lmv::test {
// Drives serve_embedded with request paths against a table generated from real fixture files, and
// compares each hit with the file on disk. A path passes through percent-decoding, an exact
// lookup, then the .html, /index.html and root index fallbacks; HTML results also carry a policy
// extended with script hashes. The log is process-wide, so the logging test picks out its own
// lines by a path no other test requests.
const context::AssetTable& fixture_assets();
}

namespace {
namespace fs = std::filesystem;
using lmv::context::serve_embedded;

// script-src stands between two other directives, so a hash merely appended to the end of the
// policy would land in style-src and fail the comparison.
constexpr const char* kCsp =
    "default-src 'self' ipc: http://ipc.localhost; connect-src 'self' ipc:; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'";
// SHA-256 of tests/fixtures/ui_bridge.js and of the inline script of inline.html.
constexpr const char* kBridgeHash = "'sha256-xPX0ssBSvFt0RpXFmoOOQoL5ykqFEHvY9LzUXRnuavA='";
// A CSP hash covers the script's exact bytes, so even a whitespace edit to the fixture needs a new
// value here.
constexpr const char* kInlineHash = "'sha256-U1BU0BfAhaBREBgsEDDctSYokOF3U7hQUIj6mrtukfw='";

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a content
// mismatch in the caller.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path log_dir() {
    static const fs::path dir = [] {
        auto d = fs::path(testing::TempDir()) / "embedded_assets_log";
        // Old lines must go before the log opens, or an earlier run's fallbacks would add to the
        // count.
        fs::remove_all(d);
        lmv::log::init_native_log({d, true});
        return d;
    }();
    return dir;
}

TEST(EmbeddedAssets, RequestPathsFindTheirKeys) {
    // The 046 row differs from an existing key by one digit: a near miss must give the index, not
    // its neighbour. A malformed escape such as %zz takes the same road instead of failing.
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/assets/app.js/", "/assets/app.js", "text/javascript"},
        {"/%E6%92%AD%E6%94%BE.svg", "/播放.svg", "image/svg+xml"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/HDRIs/GSG_PRO_STUDIOS_METAL_045.jpg", "/HDRIs/GSG_PRO_STUDIOS_METAL_045.jpg", "image/jpeg"},
        {"/HDRIs/GSG_PRO_STUDIOS_METAL_046.jpg", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/%zz", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = serve_embedded(lmv::test::fixture_assets(), c.path, kCsp);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->key, c.key);
        EXPECT_EQ(r->content_type, c.type);
        // key + 1 skips the leading slash; joining an absolute path would discard the fixture
        // folder.
        EXPECT_EQ(r->body, read(fs::path(LMV_SOURCE_DIR) / "tests/fixtures/ui_tree" / fs::u8path(c.key + 1)));
        // Compares two booleans: the policy is empty exactly when the type is not text/html.
        EXPECT_EQ(r->csp.empty(), std::string(c.type) != "text/html");
    }
}

TEST(EmbeddedAssets, HtmlCarriesThePolicyWithTheShellAndPageHashes) {
    auto index = serve_embedded(lmv::test::fixture_assets(), "/", kCsp);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->csp, std::string("default-src 'self' ipc: http://ipc.localhost; connect-src 'self' ipc:; "
                                      "script-src 'self' ") +
                              kBridgeHash + "; style-src 'self' 'unsafe-inline'");
    auto inline_page = serve_embedded(lmv::test::fixture_assets(), "/inline.html", kCsp);
    ASSERT_TRUE(inline_page);
    EXPECT_NE(inline_page->csp.find(std::string("script-src 'self' ") + kBridgeHash + " " + kInlineHash + ";"),
              std::string::npos)
        << inline_page->csp;
}

TEST(EmbeddedAssets, EachFallbackIsLoggedAtDebugLevel) {
    // Must run before the request, since it is what points the log at this folder.
    auto dir = log_dir();
    ASSERT_TRUE(serve_embedded(lmv::test::fixture_assets(), "/assets/nowhere.js", kCsp));
    lmv::log::flush();
    std::istringstream lines(read(dir / lmv::log::kNativeLogFile));
    std::vector<std::string> fallbacks;
    for (std::string l; std::getline(lines, l);)
        if (l.find("assets/nowhere.js") != std::string::npos) fallbacks.push_back(l);
    // One line per step tried after the exact lookup misses: .html appended, /index.html appended,
    // then the root index.
    ASSERT_EQ(fallbacks.size(), 3u);
    EXPECT_NE(fallbacks[0].find(" debug app_lib: "), std::string::npos) << fallbacks[0];
    EXPECT_NE(fallbacks[0].find("assets/nowhere.js.html"), std::string::npos);
    EXPECT_NE(fallbacks[1].find("assets/nowhere.js/index.html"), std::string::npos);
    EXPECT_NE(fallbacks[2].find("fallback to index.html"), std::string::npos);
}

TEST(EmbeddedAssets, WithoutIndexTheRequestFails) {
    const lmv::context::EmbeddedFile* none = nullptr;
    // With no entries even the last fallback finds nothing, which must surface as an error and not
    // as an empty page.
    lmv::context::AssetTable empty{std::span(none, 0), {}, {}};
    auto r = serve_embedded(empty, "/", kCsp);
    ASSERT_FALSE(r);
}

TEST(EmbeddedAssets, PolicyWithoutScriptDirectiveGainsOne) {
    std::string_view h[] = {"'sha256-abc'"};
    // A new directive has to repeat 'self': once script-src exists, browsers no longer consult
    // default-src for scripts. With no hashes the policy stays as it was.
    EXPECT_EQ(lmv::context::csp_with_script_hashes("default-src 'self'", h),
              "default-src 'self'; script-src 'self' 'sha256-abc'");
    EXPECT_EQ(lmv::context::csp_with_script_hashes("script-src 'self'", {}), "script-src 'self'");
}

}  // namespace
