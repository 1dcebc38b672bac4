/*
 * Builds the start-up configuration as one plain value. build_app_configuration calls a helper for
 * each part and the helpers share no state, so their order does not matter. Most parts are
 * constants; the script hashes are computed from the embedded asset table, and the icon is drawn
 * pixel by pixel. A new script asset therefore changes the hashes without an edit here.
 */
#include "shell/app_config.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include "shell/asset_table.hpp"

namespace vx::shell {
namespace {

AppIdentity identity() {
    AppIdentity id;
    id.product_name = "Vantorix";
    // The version is held as text and as three numbers, and nothing derives one from the other, so
    // change them together.
    id.version = "1.1.0";
    id.version_major = 1;
    id.version_minor = 1;
    id.version_patch = 0;
    id.identifier = "com.vantorix.app";
    id.description =
        "Live global situational awareness - aircraft, ships, satellites, transit, cameras and "
        "weather on one globe.";
    id.short_name = "vantorix";
    return id;
}

WindowSpec main_window() {
    WindowSpec w;
    w.label = "main";
    w.page = "index.html";
    w.title = "Vantorix";
    w.size = {1280, 800};
    w.min_size = Size2{480, 320};
    w.centred = false;
    w.maximised = true;
    w.visible = false;  // shown by close_splashscreen
    w.resizable = true;
    w.decorations = true;
    w.transparent = false;
    w.shadow = true;
    w.always_on_top = false;
    w.skip_taskbar = false;
    // The map keeps its timers and rendering at full rate while hidden or covered.
    w.background_throttling_disabled = true;
    return w;
}

// Visible from the start, while the main window begins hidden, so this is the one that shows
// first.
WindowSpec splash_window() {
    WindowSpec w;
    w.label = "splashscreen";
    w.page = "splashscreen.html";
    w.title = "Vantorix";
    w.size = {460, 300};
    w.min_size = std::nullopt;
    w.centred = true;
    w.maximised = false;
    w.visible = true;
    w.resizable = false;
    w.decorations = false;
    w.transparent = true;
    w.shadow = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    return w;
}

// The read-only built-ins that the main page may call. Nothing that changes a window and no
// notification entry point: the page does those through the core's own commands.
std::vector<CommandGrant> grants() {
    static constexpr std::string_view kGranted[] = {
        "plugin:app|name",           "plugin:app|version",        "plugin:app|identifier",
        "plugin:app|memory",
        "plugin:event|listen",       "plugin:event|unlisten",     "plugin:event|emit",
        "plugin:window|is_fullscreen", "plugin:window|is_maximized", "plugin:window|is_minimized",
        "plugin:window|is_focused",  "plugin:window|is_visible",  "plugin:window|inner_size",
        "plugin:window|outer_size",  "plugin:window|scale_factor", "plugin:window|title",
        "plugin:dialog|message",     "plugin:dialog|open",        "plugin:dialog|save",
    };
    std::vector<CommandGrant> out;
    // Each grant names the "main" label, so the splash window's label matches none of them. The
    // final true limits the grant to local pages.
    for (auto name : kGranted) out.push_back({std::string(name), "main", true});
    return out;
}

std::string base64(const unsigned char* data, std::size_t n) {
    // Four characters for each three bytes, rounded up: a 32-byte digest gives 4 * 11 = 44.
    // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator, and
    // returns the length without it.
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Both endings are needed, since ".mjs" does not end with ".js".
bool is_script_key(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

std::vector<std::string> script_hashes() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kAssetRecordCount; ++i) {
        std::string_view key = kAssetRecords[i].key;
        if (!is_script_key(key)) continue;
        auto bytes = asset_bytes(key);
        // A script whose bytes cannot be had is left out, so there may be fewer hashes than script
        // keys.
        if (!bytes) continue;
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
        // The single quotes are part of the content security policy syntax for a hash source.
        out.push_back("'sha256-" + base64(digest, sizeof digest) + "'");
    }
    return out;
}

}  // namespace

// All measures scale with the size. At 256 the centre is 128, the disc radius 120.32, the ring
// radius 84.48 with 6.4 to either side, and the dot radius 14.08.
RgbaImage draw_window_icon(int size) {
    RgbaImage img;
    img.width = size;
    img.height = size;
    // The cast comes first so that the product is computed in size_t, not int. Zero bytes mean
    // fully transparent.
    img.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const double c = size / 2.0;
    const double disc = size * 0.47;
    const double ring = size * 0.33, ring_half = size * 0.025;
    // As y grows downwards, the negative angle puts the dot at the upper right, near (192.6, 73.6)
    // for size 256.
    const double sat_x = c + ring * std::cos(-0.7), sat_y = c + ring * std::sin(-0.7);
    const double sat_r = size * 0.055;
    // Coverage of a shape edge at signed distance d (negative inside), one pixel of smoothing.
    auto cover = [](double d) { return std::clamp(0.5 - d, 0.0, 1.0); };
    // Lays a colour over what is there, with colours not multiplied by alpha, hence the division
    // by the new alpha. Half coverage over nothing keeps the full colour at alpha 0.5; over an
    // opaque pixel it gives the average. The early return avoids dividing zero by zero.
    auto blend = [](double& r, double& g, double& b, double& a, double sr, double sg, double sb,
                    double sa) {
        double out_a = sa + a * (1 - sa);
        if (out_a <= 0) return;
        r = (sr * sa + r * a * (1 - sa)) / out_a;
        g = (sg * sa + g * a * (1 - sa)) / out_a;
        b = (sb * sa + b * a * (1 - sa)) / out_a;
        a = out_a;
    };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Samples at the pixel's centre, which keeps the shapes symmetric about c.
            const double px = x + 0.5, py = y + 0.5;
            const double d = std::hypot(px - c, py - c);
            double r = 0, g = 0, b = 0, a = 0;
            // Dark night-sky disc, a little lighter towards the top.
            const double t = std::clamp(py / size, 0.0, 1.0);
            blend(r, g, b, a, 0x16 + (0x08 - 0x16) * t, 0x24 + (0x0c - 0x24) * t,
                  0x3f + (0x18 - 0x3f) * t, cover(d - disc));
            // The distance to the ring's middle line less its half width is negative inside the
            // band. At size 256 a pixel at d = 90.88 lies on the edge and gets coverage 0.5. The
            // dot is blended last, so it covers the ring.
            blend(r, g, b, a, 0x4e, 0xa1, 0xff, cover(std::abs(d - ring) - ring_half));
            blend(r, g, b, a, 0x7c, 0xc0, 0xff, cover(std::hypot(px - sat_x, py - sat_y) - sat_r));
            auto* p = &img.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            // Colours run from 0 to 255 and alpha from 0 to 1, so only alpha is scaled. Blending
            // averages colours, so the results fit a byte.
            p[0] = static_cast<std::uint8_t>(std::lround(r));
            p[1] = static_cast<std::uint8_t>(std::lround(g));
            p[2] = static_cast<std::uint8_t>(std::lround(b));
            p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
        }
    }
    return img;
}

AppConfig build_app_configuration() {
    AppConfig config;
    config.identity = identity();
    config.windows = {main_window(), splash_window()};
    config.grants = grants();
    config.script_hashes = script_hashes();
    config.window_icon = draw_window_icon(256);
    return config;
}

}  // namespace vx::shell
