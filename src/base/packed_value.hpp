// Optional field types read and written like std::optional but held in the room of the value:
// the live tables hold hundreds of thousands of records, so every byte of one counts that often.
//
// - PackedNumber<T>: an optional number in the number's own 8 bytes. Absence is one bit pattern
//   the feeds never give: a NaN with a payload of its own for double (a NaN stored with that
//   payload is stored as the ordinary quiet NaN: every NaN is written as null alike), the lowest
//   value for std::int64_t (not a code, id or dimension any source sends).
// - ShortText<Size>: an optional text in Size bytes, up to Size - 1 of them inline; a longer one
//   lives in one heap block the field owns, so what comes out is always what went in.
// - PackedView: an optional text by view in the view's own 16 bytes (std::optional adds eight
//   more): absent is a null pointer, and an empty text that is there points at a byte of its own.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vx {

namespace packed_detail {
// What `->` of a text gives: the text as a string_view, so that `t->size()` reads as it does on
// std::optional<std::string>.
struct TextArrow {
    std::string_view text;
    const std::string_view* operator->() const noexcept { return &text; }
};

template <class T>
struct Absent;
template <>
struct Absent<double> {
    static constexpr std::uint64_t kBits = 0x7ff4'a65e'ed00'0001ULL;  // a signalling NaN
    static double value() { return std::bit_cast<double>(kBits); }
    static bool is(double d) { return std::bit_cast<std::uint64_t>(d) == kBits; }
    static double stored(double d) { return is(d) ? std::numeric_limits<double>::quiet_NaN() : d; }
};
template <>
struct Absent<std::int64_t> {
    static constexpr std::int64_t value() { return std::numeric_limits<std::int64_t>::min(); }
    static constexpr bool is(std::int64_t v) { return v == value(); }
    static constexpr std::int64_t stored(std::int64_t v) { return v; }
};
}  // namespace packed_detail

template <class T>
class PackedNumber {
    using A = packed_detail::Absent<T>;

public:
    using value_type = T;
    PackedNumber() noexcept : v_(A::value()) {}
    PackedNumber(std::nullopt_t) noexcept : v_(A::value()) {}
    PackedNumber(T v) noexcept : v_(A::stored(v)) {}
    template <class U, class = std::enable_if_t<std::is_arithmetic_v<U> && !std::is_same_v<U, T> && !std::is_same_v<U, bool>>>
    PackedNumber(U v) noexcept : PackedNumber(static_cast<T>(v)) {}
    PackedNumber(const std::optional<T>& o) noexcept : v_(o ? A::stored(*o) : A::value()) {}

    explicit operator bool() const noexcept { return !A::is(v_); }
    bool has_value() const noexcept { return !A::is(v_); }
    T operator*() const noexcept { return v_; }
    T value() const noexcept { return v_; }
    T value_or(T fallback) const noexcept { return has_value() ? v_ : fallback; }
    void reset() noexcept { v_ = A::value(); }
    std::optional<T> optional() const { return has_value() ? std::optional<T>(v_) : std::nullopt; }
    operator std::optional<T>() const { return optional(); }

    friend bool operator==(const PackedNumber& a, const PackedNumber& b) noexcept {
        if (!a || !b) return !a && !b;
        return a.v_ == b.v_;
    }
    friend bool operator==(const PackedNumber& a, T b) noexcept { return a && a.v_ == b; }
    friend bool operator==(const PackedNumber& a, const std::optional<T>& b) noexcept { return a == PackedNumber(b); }
    friend bool operator==(const PackedNumber& a, std::nullopt_t) noexcept { return !a; }
    friend std::ostream& operator<<(std::ostream& os, const PackedNumber& p) {
        if (p) return os << p.v_;
        return os << "(absent)";
    }

private:
    T v_;
};

class PackedView {
public:
    PackedView() noexcept = default;
    PackedView(std::nullopt_t) noexcept {}
    PackedView(std::string_view s) noexcept : p_(s.data() ? s.data() : kEmpty), n_(s.size()) {}
    PackedView(const std::optional<std::string_view>& s) noexcept {
        if (s) *this = PackedView(*s);
    }

    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool has_value() const noexcept { return p_ != nullptr; }
    std::string_view operator*() const noexcept { return {p_ ? p_ : kEmpty, n_}; }
    std::string_view value() const noexcept { return **this; }
    packed_detail::TextArrow operator->() const noexcept { return {**this}; }
    void reset() noexcept { *this = PackedView(); }
    std::optional<std::string_view> optional() const noexcept {
        return p_ ? std::optional<std::string_view>(std::string_view(p_, n_)) : std::nullopt;
    }
    operator std::optional<std::string_view>() const noexcept { return optional(); }  // NOLINT: reads as one

    friend bool operator==(const PackedView& a, const PackedView& b) noexcept {
        if (!a || !b) return !a && !b;
        return *a == *b;
    }
    friend bool operator==(const PackedView& a, std::string_view b) noexcept { return a && *a == b; }
    friend bool operator==(const PackedView& a, std::nullopt_t) noexcept { return !a; }
    friend std::ostream& operator<<(std::ostream& os, const PackedView& t) {
        if (t) return os << '"' << *t << '"';
        return os << "(absent)";
    }

private:
    static constexpr char kEmpty[1] = {};
    const char* p_ = nullptr;
    std::size_t n_ = 0;
};

template <std::size_t Size>
class ShortText {
    static_assert(Size > sizeof(char*) && Size <= 128);
    static constexpr std::size_t kInline = Size - 1;
    static constexpr unsigned char kAbsent = 0xff;
    static constexpr unsigned char kHeap = 0xfe;

public:
    ShortText() noexcept { bytes_[kInline] = kAbsent; }
    ShortText(std::nullopt_t) noexcept : ShortText() {}
    ShortText(std::string_view s) { set(s); }
    ShortText(const char* s) { set(std::string_view(s)); }
    ShortText(const std::string& s) { set(s); }
    ShortText(const std::optional<std::string>& s) {
        if (s) set(*s);
        else bytes_[kInline] = kAbsent;
    }
    ShortText(const ShortText& o) {
        if (o.heap()) set(*o);
        else std::memcpy(bytes_, o.bytes_, Size);
    }
    ShortText(ShortText&& o) noexcept {
        std::memcpy(bytes_, o.bytes_, Size);
        o.bytes_[kInline] = kAbsent;
    }
    ShortText& operator=(const ShortText& o) {
        if (this != &o) {
            ShortText copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    ShortText& operator=(ShortText&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(bytes_, o.bytes_, Size);
            o.bytes_[kInline] = kAbsent;
        }
        return *this;
    }
    ~ShortText() { release(); }

    explicit operator bool() const noexcept { return bytes_[kInline] != kAbsent; }
    bool has_value() const noexcept { return bytes_[kInline] != kAbsent; }
    std::string_view operator*() const noexcept {
        const unsigned char tag = bytes_[kInline];
        if (tag == kHeap) {
            const char* block = block_ptr();
            std::uint32_t n;
            std::memcpy(&n, block, sizeof n);
            return {block + sizeof n, n};
        }
        if (tag == kAbsent) return {};
        return {reinterpret_cast<const char*>(bytes_), tag};
    }
    std::string_view value() const noexcept { return **this; }
    packed_detail::TextArrow operator->() const noexcept { return {**this}; }
    void emplace(std::string_view s) {
        release();
        set(s);
    }
    void reset() noexcept {
        release();
        bytes_[kInline] = kAbsent;
    }
    std::optional<std::string> optional() const {
        return has_value() ? std::optional<std::string>(std::string(**this)) : std::nullopt;
    }

    friend bool operator==(const ShortText& a, const ShortText& b) noexcept {
        if (!a || !b) return !a && !b;
        return *a == *b;
    }
    friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a && *a == b; }
    friend bool operator==(const ShortText& a, const char* b) noexcept { return a && *a == std::string_view(b); }
    friend bool operator==(const ShortText& a, const std::string& b) noexcept { return a && *a == b; }
    friend bool operator==(const ShortText& a, const std::optional<std::string>& b) noexcept {
        if (!a || !b) return !a && !b;
        return *a == *b;
    }
    friend bool operator==(const ShortText& a, std::nullopt_t) noexcept { return !a; }
    friend std::ostream& operator<<(std::ostream& os, const ShortText& t) {
        if (t) return os << '"' << *t << '"';
        return os << "(absent)";
    }

private:
    bool heap() const noexcept { return bytes_[kInline] == kHeap; }
    const char* block_ptr() const noexcept {
        const char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    void set(std::string_view s) {
        if (s.size() <= kInline) {
            std::memcpy(bytes_, s.data(), s.size());
            bytes_[kInline] = static_cast<unsigned char>(s.size());
            return;
        }
        const auto n = static_cast<std::uint32_t>(s.size());
        char* block = new char[sizeof n + s.size()];
        std::memcpy(block, &n, sizeof n);
        std::memcpy(block + sizeof n, s.data(), s.size());
        std::memcpy(bytes_, &block, sizeof block);
        bytes_[kInline] = kHeap;
    }
    void release() noexcept {
        if (heap()) delete[] block_ptr();
    }

    // Zeroed first, so that copies of the whole array never read unset bytes.
    unsigned char bytes_[Size] = {};
};

}  // namespace vx
