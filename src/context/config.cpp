/*
 * Turns the configuration text embedded in the executable into the values the application uses:
 * its version, the parsed AppConfig and, drawn in code instead of read, the window icon. The
 * version and the settings both start from config_text() but are parsed separately, with different
 * treatment of bad text. Each result is computed on first use and kept in a static, so returned
 * references and the icon's pixel pointer stay valid.
 */
#include "context/config.hpp"

#include <array>
#include <mutex>

#include "util/json.hpp"
#include "util/text.hpp"

namespace lmv::context {
namespace {
#include "app_config_text.inc"  // kConfigText, generated from ui/app-config.json
}  // namespace

// The length comes from sizeof, so kConfigText has to be an array; with a pointer the view would
// have the pointer's size. Callers should use the view's length and not expect a terminating zero.
std::string_view config_text() { return {reinterpret_cast<const char*>(kConfigText), sizeof kConfigText}; }

std::string config_version_of(std::string_view text) {
    // With exceptions switched off, bad text yields a discarded value, which the next line maps to
    // the fallback.
    auto doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "1.0.0";
    auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) return "1.0.0";
    auto v = it->get<std::string>();
    if (util::is_blank(v)) return "1.0.0";
    return v;
}

const std::string& read_config_version() {
    static std::once_flag once;
    static std::string version;
    // Threads that arrive during the first computation wait for it, so none sees a half-written
    // version.
    std::call_once(once, [] { version = config_version_of(config_text()); });
    return version;
}

const AppConfig& app_config() {
    static const AppConfig cfg = [] {
        AppConfig c;
        // Unlike config_version_of, this parse throws on malformed text. The static then stays
        // uninitialised and the next call tries again.
        auto doc = json::parse(config_text());
        c.product_name = doc.value("productName", "");
        c.identifier = doc.value("identifier", "");
        // The first window entry must be an object, because value() throws on any other kind of
        // JSON. Its defaults apply to absent keys only; a key of an incompatible type throws as
        // well.
        const auto& w = doc["app"]["windows"][0];
        c.window.label = w.value("label", "main");
        c.window.url = w.value("url", "index.html");
        c.window.title = w.value("title", "");
        c.window.width = w.value("width", 800);
        c.window.height = w.value("height", 600);
        c.window.min_width = w.value("minWidth", 0);
        c.window.min_height = w.value("minHeight", 0);
        c.window.resizable = w.value("resizable", true);
        c.window.fullscreen = w.value("fullscreen", false);
        c.window.center = w.value("center", false);
        c.window.decorations = w.value("decorations", true);
        c.window.drag_drop = w.value("dragDropEnabled", true);
        const auto& sec = doc["app"]["security"];
        c.csp = sec.value("csp", "");
        c.asset_protocol = sec["assetProtocol"].value("enable", false);
        return c;
    }();
    return cfg;
}

Icon default_window_icon() {
    // A small emblem drawn at first use: a teal disc with a light ring on transparency.
    static const std::array<unsigned char, 32 * 32 * 4> pixels = [] {
        // Zero-filled, so pixels outside the disc keep alpha 0.
        std::array<unsigned char, 32 * 32 * 4> px{};
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                // 15.5 is the midpoint of indices 0 to 31. Pixel (0,0) has r2 = 480.5, above
                // 240.25, and stays transparent; pixel (27,15) has 132.25 + 0.25 = 132.5, between
                // 121 and 169, and belongs to the ring.
                double dx = x - 15.5, dy = y - 15.5, r2 = dx * dx + dy * dy;
                unsigned char* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
                if (r2 <= 15.5 * 15.5) {
                    bool ring = r2 >= 11.0 * 11.0 && r2 <= 13.0 * 13.0;
                    p[0] = ring ? 230 : 20;
                    p[1] = ring ? 245 : 150;
                    p[2] = ring ? 250 : 160;
                    p[3] = 255;
                }
            }
        }
        return px;
    }();
    return {32, 32, pixels.data()};
}

}  // namespace lmv::context
