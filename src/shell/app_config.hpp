// The application's built-in configuration: identity, the two windows, the grants of the shell's
// built-in commands and the window icon. Assembled once at start and read-only afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::shell {

struct AppIdentity {
    std::string product_name;  // "Vantorix"
    std::string version;       // "1.1.0"
    int version_major = 0, version_minor = 0, version_patch = 0;
    std::string identifier;  // "com.vantorix.app"
    std::string description;
    std::string short_name;  // "vantorix"
};

struct Size2 {
    int width = 0;
    int height = 0;
};

struct WindowSpec {
    std::string label;  // "main", "splashscreen"
    std::string page;   // asset path of its page, "index.html"
    std::string title;
    bool create_at_start = true;
    Size2 size;
    std::optional<Size2> min_size;
    bool centred = false;
    bool maximised = false;
    bool visible = true;
    bool resizable = true;
    bool maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop = true;
    bool background_throttling_disabled = false;
    bool zoom_hotkeys = false;
};

// A built-in shell command ("plugin:<module>|<command>") open to pages of matching windows.
struct CommandGrant {
    std::string command;
    std::string window_label;  // exact label; "main" for every grant
    bool local_pages_only = true;
};

struct RgbaImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct AppConfig {
    AppIdentity identity;
    std::vector<WindowSpec> windows;  // "main", then "splashscreen"
    std::vector<CommandGrant> grants;
    // "'sha256-<base64>'" of each script asset, kept for a policy should one be configured.
    std::vector<std::string> script_hashes;
    RgbaImage window_icon;  // 256 x 256 RGBA

    const WindowSpec* window(std::string_view label) const {
        for (const auto& w : windows) {
            if (w.label == label) return &w;
        }
        return nullptr;
    }
};

AppConfig build_app_configuration();

// The window icon, drawn in code: a dark disc with an accent ring and a satellite dot.
RgbaImage draw_window_icon(int size);

}  // namespace vx::shell
