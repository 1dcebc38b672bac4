/*
 * Takes a URL apart with libcurl's parser and compares host names. parse_url() asks the handle for
 * one component at a time, and an absent one becomes an empty or default field instead of an
 * error.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace vx::net {

namespace {

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    // libcurl allocated the text, so it must go back through curl_free once copied.
    curl_free(out);
    return s;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return err("out of memory");
    const std::string s(text);
    // The flag lets schemes this libcurl cannot transfer parse too, so the caller gets to judge
    // them.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
        return err(curl_url_strerror(rc));
    }
    ParsedUrl p;
    p.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    for (auto& c : p.scheme) c = fold(c);
    p.host = part(u.get(), CURLUPART_HOST).value_or("");
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
    if (auto explicit_port = part(u.get(), CURLUPART_PORT)) {
        p.explicit_port = true;
        p.port = std::atoi(explicit_port->c_str());
    } else if (auto def = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        p.port = std::atoi(def->c_str());
    }
    p.has_user_info = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    return p;
}

bool same_host(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace vx::net
