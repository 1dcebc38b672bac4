/*
 * Turns a requested path into the bytes, key and MIME type to send back. The one-argument form
 * tries a benchmark page, then the generated endpoints document, then the embedded assets; the
 * form with a table searches only that table. Both end in answer_from, which decodes the path and
 * tries several keys in order, with the main page last. An unknown path thus gets the main page,
 * and an error arises only when a record cannot be decompressed or the main page is absent.
 */
#include "shell/asset_request.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/percent.hpp"
#include "net/endpoints.hpp"
#include "shell/asset_table.hpp"

namespace vx::shell {

// Valid sequences are copied unchanged. For the bytes E2 82 41 the first two become one
// replacement character and the 41 is then read afresh as "A".
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte.
        std::size_t need = 0;
        // The narrower second-byte ranges shut out overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Reached by stray continuation bytes and by C0, C1 and F5 to FF, which cannot begin a
            // valid sequence.
            out += kReplacement;
            ++i;
            continue;
        }
        // Each maximal valid prefix of a broken sequence becomes one replacement character and
        // decoding resumes at the byte that broke it.
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= in.size()) {
                complete = false;
                break;
            }
            const unsigned char c = byte(j);
            const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
            if (c < min || c > max) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        // After a break j is the offending byte, which is examined again as a possible start;
        // after a complete sequence it is the byte following it.
        i = j;
    }
    return out;
}

std::string_view mime_for_key(std::string_view key) {
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".mp3", "audio/mpeg"},
        {".png", "image/png"},         {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
        {".wasm", "application/wasm"}, {".woff2", "font/woff2"},    {".txt", "text/plain"},
    };
    // No listed ending is a suffix of another, so the order is free. The match is case-sensitive:
    // ".PNG" gets the general type.
    for (const auto& t : kTypes) {
        if (key.ends_with(t.ext)) return t.mime;
    }
    return "application/octet-stream";
}

namespace {

// Find takes a key with its leading slash and returns a record pointer, or null when there is
// none. The record must stay valid until it has been decompressed.
template <class Find>
Result<AssetAnswer> answer_from(std::string_view raw_path, Find find) {
    std::string_view trimmed = raw_path;
    // Removes one slash, before decoding, so an encoded "%2F" at the end is kept. A bare "/"
    // becomes empty and so leads to index.html.
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string path = utf8_lossy(vx::percent_decode(trimmed));
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    // For "/map" the keys tried are "/map", "/map.html", "/map/index.html" and "/index.html".
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    for (const auto& key : candidates) {
        const AssetRecord* rec = find(key);
        if (!rec) continue;
        auto bytes = decompress(*rec);
        // A record that is found but cannot be unpacked ends the search with an error, so the main
        // page does not hide the failure.
        if (!bytes) return err(fmt::format("asset {} could not be decompressed", key));
        // The type follows the key that matched, not the path asked for, so "/map" served from
        // "/map.html" is text/html.
        return AssetAnswer{key, std::string(mime_for_key(key)), std::move(*bytes)};
    }
    return err("the main page is missing from the embedded assets");
}

}  // namespace

namespace {

// Benchmarks only: with VANTORIX_BENCH=1, "/bench/<name>" is the file <name> of the folder
// VANTORIX_BENCH_PAGES (a page to time beside the app, served the way the app's own are). A name
// is one plain file name; anything else is not answered.
std::optional<AssetAnswer> bench_page(std::string_view path) {
    static constexpr std::string_view kPrefix = "/bench/";
    if (!path.starts_with(kPrefix)) return std::nullopt;
    const char* bench = std::getenv("VANTORIX_BENCH");
    const char* dir = std::getenv("VANTORIX_BENCH_PAGES");
    if (!bench || std::string_view(bench) != "1" || !dir || !*dir) return std::nullopt;
    const std::string_view name = path.substr(kPrefix.size());
    // The name is checked undecoded, so a "%" is refused as well as a slash. The rule on the first
    // character also excludes "." and "..".
    const bool plain = !name.empty() && name.front() != '.' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           // The cast matters because isalnum is undefined for negative values,
                           // which a plain char may hold.
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
                       });
    if (!plain) return std::nullopt;
    std::ifstream in(std::filesystem::path(dir) / std::string(name), std::ios::binary);
    // An unreadable file gives no answer here, so the request goes on to the embedded assets.
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return AssetAnswer{std::string(path), std::string(mime_for_key(name)), std::move(bytes).str()};
}

}  // namespace

Result<AssetAnswer> answer_asset_request(std::string_view path) {
    // Both special cases compare the raw path, before any decoding, and take precedence over an
    // embedded asset of the same name.
    if (auto page = bench_page(path)) return std::move(*page);
    // The page learns the outside services it calls itself (basemaps, glyphs, tiles) from the
    // backend's endpoints table, so that an override file can point them at a loopback stand-in.
    if (path == "/endpoints.json") {
        return AssetAnswer{"/endpoints.json", "application/json", json::to_text(net::endpoints().page_endpoints())};
    }
    return answer_from(path, find_asset);
}

Result<AssetAnswer> answer_asset_request(std::string_view path, std::span<const AssetRecord> table) {
    return answer_from(path, [table](std::string_view key) -> const AssetRecord* {
        // Iterates by reference, because the returned pointer must refer to the caller's table and
        // not to a copy local to the lambda.
        for (const auto& rec : table) {
            if (key == rec.key) return &rec;
        }
        return nullptr;
    });
}

}  // namespace vx::shell
