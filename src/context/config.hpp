// The application configuration: its text as written (kept byte for byte in the executable),
// the values the shell reads from it, and the version the application reports.
#pragma once
#include <string>
#include <string_view>

namespace lmv::context {

// The embedded configuration document.
std::string_view config_text();

// "version" of a configuration text; "1.0.0" when it does not parse, is missing, is not a
// string or holds only white space. The text is kept as written (not trimmed).
std::string config_version_of(std::string_view text);

// The version of the embedded configuration, computed once.
const std::string& read_config_version();

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    int width = 800, height = 600, min_width = 0, min_height = 0;
    bool resizable = true, fullscreen = false, center = false, decorations = true, drag_drop = true;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    WindowConfig window;
    std::string csp;
    bool asset_protocol = false;
};

// The embedded configuration's values.
const AppConfig& app_config();

// The default window icon: 32x32 RGBA.
struct Icon {
    int width, height;
    const unsigned char* rgba;  // width*height*4 bytes
};
Icon default_window_icon();

}  // namespace lmv::context
