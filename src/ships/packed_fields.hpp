// The field types of the ship records: the packed numbers and short texts of
// base/packed_value.hpp (the AIS name and destination are at most 20 characters, the call sign 7,
// the ETA text 15), and
// - SourceName: an optional text from a small set (the feed names) as one pointer to a shared copy
//   that lives as long as the program.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/packed_value.hpp"

namespace vx::ships {

using vx::PackedNumber;
using vx::ShortText;
namespace packed_detail = vx::packed_detail;

// The shared copy of a source name (a process-wide set that only grows: a handful of names).
const std::string* interned_source_name(std::string_view name);

class SourceName {
public:
    SourceName() noexcept = default;
    SourceName(std::nullopt_t) noexcept {}
    SourceName(std::string_view s) : p_(interned_source_name(s)) {}
    SourceName(const char* s) : p_(interned_source_name(s)) {}
    SourceName(const std::string& s) : p_(interned_source_name(s)) {}
    SourceName(const std::optional<std::string>& s) : p_(s ? interned_source_name(*s) : nullptr) {}

    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool has_value() const noexcept { return p_ != nullptr; }
    std::string_view operator*() const noexcept { return p_ ? std::string_view(*p_) : std::string_view(); }
    std::string_view value() const noexcept { return **this; }
    packed_detail::TextArrow operator->() const noexcept { return {**this}; }
    void emplace(std::string_view s) { p_ = interned_source_name(s); }
    void reset() noexcept { p_ = nullptr; }

    // One shared copy per name, so the pointers compare like the texts.
    friend bool operator==(const SourceName& a, const SourceName& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const SourceName& a, std::string_view b) noexcept { return a && *a == b; }
    friend bool operator==(const SourceName& a, const char* b) noexcept { return a && *a == std::string_view(b); }
    friend bool operator==(const SourceName& a, const std::string& b) noexcept { return a && *a == b; }
    friend bool operator==(const SourceName& a, const std::optional<std::string>& b) noexcept {
        if (!a || !b) return !a && !b;
        return *a == *b;
    }
    friend std::ostream& operator<<(std::ostream& os, const SourceName& t) {
        if (t) return os << '"' << *t << '"';
        return os << "(absent)";
    }

private:
    const std::string* p_ = nullptr;
};

}  // namespace vx::ships
