/*
 * Formats values as JSON text straight into memory that is sized beforehand. Writer's calls share
 * one piece of state, comma_: it says whether the next key or value needs a comma first, and grow
 * reads it, so each method sets it only after its grow. Plain text is copied as it is, other text
 * goes through format_string, and numbers are formatted on the stack first, so that their exact
 * length is known. Nothing checks the order of calls; pairing keys with values and closing what
 * was opened is up to the caller.
 */
#include "base/json_writer.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vx::json {
namespace {

// Which bytes a JSON string cannot hold as they are: '"', '\\' and the C0 controls.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// The result has no terminating zero; only the returned length marks its end.
std::size_t format_number(char* buf, double d) {
    if (!std::isfinite(d)) {
        std::memcpy(buf, "null", 4);
        return 4;
    }
    char* p = buf;
    // signbit rather than d < 0, so that negative zero comes out as -0.0.
    if (std::signbit(d)) *p++ = '-';
    const double mag = std::fabs(d);
    if (mag == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p - buf) + 3;
    }
    // The shortest round-trip digits and the power of ten of the first one.
    char sci[32];
    // 51.5 gives 5.15e+01, from which the loops below take the digits 515, n = 3 and exp10 = 1. A
    // double needs at most 17 digits, so digits has room.
    const auto r = std::to_chars(sci, sci + sizeof sci, mag, std::chars_format::scientific);
    char digits[24];
    int n = 0;
    const char* s = sci;
    for (; *s != 'e'; ++s) {
        if (*s != '.') digits[n++] = *s;
    }
    ++s;
    const bool neg_exp = *s == '-';
    ++s;
    int exp10 = 0;
    // to_chars writes no terminator, so r.ptr is the end of the exponent.
    for (; s < r.ptr; ++s) exp10 = exp10 * 10 + (*s - '0');
    if (neg_exp) exp10 = -exp10;

    if (mag >= 1e-5 && mag < 1e16) {
        if (exp10 < 0) {
            *p++ = '0';
            *p++ = '.';
            // 0.00123 has digits 123 and exp10 -3: two zeros after the point, then the digits.
            for (int i = 0; i < -exp10 - 1; ++i) *p++ = '0';
            std::memcpy(p, digits, static_cast<std::size_t>(n));
            p += n;
        } else if (n <= exp10 + 1) {
            std::memcpy(p, digits, static_cast<std::size_t>(n));
            p += n;
            for (int i = 0; i < exp10 + 1 - n; ++i) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        } else {
            // The point falls inside the digits: 51.5 takes exp10 + 1 = 2 of them before it and
            // one after.
            std::memcpy(p, digits, static_cast<std::size_t>(exp10 + 1));
            p += exp10 + 1;
            *p++ = '.';
            std::memcpy(p, digits + exp10 + 1, static_cast<std::size_t>(n - exp10 - 1));
            p += n - exp10 - 1;
        }
        return static_cast<std::size_t>(p - buf);
    }
    *p++ = digits[0];
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
        p += n - 1;
    }
    *p++ = 'e';
    // Written anew without plus sign or leading zeros: 1e+21 becomes 1e21, and 1.5e-07 becomes
    // 1.5e-7.
    p = std::to_chars(p, p + 8, exp10).ptr;
    return static_cast<std::size_t>(p - buf);
}

void reserve_text(std::string& out, std::size_t n) {
    out.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t k = 2u << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    // Start is rounded up and end down, so the advice covers only whole 2 MiB pages inside the
    // buffer: one from 3 to 9 MiB is advised from 4 to 8. A buffer that holds no such page is left
    // alone.
    const auto from = (start + k - 1) & ~(k - 1);
    const auto to = (start + out.capacity()) & ~(k - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

std::shared_ptr<std::string> SharedTextPool::acquire() {
    std::lock_guard lock(mutex_);
    for (auto& held : held_) {
        // A count of 1 is the pool's own reference. The lock keeps another acquire from taking the
        // same buffer before the returned copy raises the count.
        if (held.use_count() == 1) {
            // Pairs with the release of the last holder's reference, so its reads are done.
            std::atomic_thread_fence(std::memory_order_acquire);
            held->clear();
            return held;
        }
    }
    auto fresh = std::make_shared<std::string>();
    // When all kept buffers are in use, an extra one is handed out but not held, and its last
    // holder frees it.
    if (held_.size() < keep_) held_.push_back(fresh);
    return fresh;
}

// The common case of the writers below: a separator, then bytes that need no escaping, placed
// with one size change of the buffer rather than one append per piece (a frame of 30,000 aircraft
// writes over a million of them).
char* Writer::grow(std::size_t n) {
    const std::size_t at = out_.size();
    const std::size_t comma = comma_ ? 1 : 0;
    // This may move the buffer, so the returned pointer holds only until out_ next changes. The
    // caller must fill all n bytes.
    out_.resize(at + comma + n);
    char* p = out_.data() + at;
    if (comma) *p++ = ',';
    return p;
}

// Eight bytes at a time: a byte below 0x20, or equal to '"' or '\\' once xor-ed to zero, borrows
// into its top bit; bytes of 0x80 and above never need escaping and are masked out.
bool is_plain(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, tops = 0x8080808080808080ULL;
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        const std::uint64_t quote = v ^ (ones * '"'), slash = v ^ (ones * '\\');
        // A newline, 0x0a, less 0x20 wraps to 0xea with the top bit set; 'A', 0x41, gives 0x21
        // without it. A borrow reaches the next byte only from one that already failed, so it
        // cannot change the answer.
        if (((v - ones * 0x20) | (quote - ones) | (slash - ones)) & ~v & tops) return false;
    }
    for (; n > 0; ++p, --n) {
        if (needs_escape(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

void Writer::key(std::string_view k) {
    if (is_plain(k)) {
        char* p = grow(k.size() + 3);
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p[k.size()] = '"';
        p[k.size() + 1] = ':';
        comma_ = false;
        return;
    }
    string(k);
    out_ += ':';
    // string() left comma_ set, but no comma may stand between the colon and the value.
    comma_ = false;
}

void Writer::integer(std::int64_t i) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    const auto n = static_cast<std::size_t>(r.ptr - buf);
    std::memcpy(grow(n), buf, n);
    comma_ = true;
}

void Writer::number(double d) {
    char buf[40];
    const std::size_t n = format_number(buf, d);
    std::memcpy(grow(n), buf, n);
    comma_ = true;
}

void Writer::string(std::string_view s) {
    if (is_plain(s)) {
        char* p = grow(s.size() + 2);
        *p++ = '"';
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '"';
        comma_ = true;
        return;
    }
    // Where the opening quote will go, worked out before grow changes the size.
    const std::size_t at = out_.size() + (comma_ ? 1 : 0);
    // Room for the worst case, then cut to what was written: a, newline, b reserves 20 bytes and
    // uses 6.
    const std::size_t n = format_string(grow(string_bound(s.size())), s);
    out_.resize(at + n);
    comma_ = true;
}

std::size_t format_string(char* buf, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    char* p = buf;
    *p++ = '"';
    // Start of the bytes not yet copied; they are moved in one piece when an escape or the end
    // comes.
    std::size_t run = 0;
    auto two = [&](char a, char b) {
        *p++ = a;
        *p++ = b;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!needs_escape(c)) continue;
        std::memcpy(p, s.data() + run, i - run);
        p += i - run;
        run = i + 1;
        switch (c) {
            case '"': two('\\', '"'); break;
            case '\\': two('\\', '\\'); break;
            case '\b': two('\\', 'b'); break;
            case '\f': two('\\', 'f'); break;
            case '\n': two('\\', 'n'); break;
            case '\r': two('\\', 'r'); break;
            case '\t': two('\\', 't'); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                std::memcpy(p, u, 6);
                p += 6;
            }
        }
    }
    std::memcpy(p, s.data() + run, s.size() - run);
    p += s.size() - run;
    *p++ = '"';
    return static_cast<std::size_t>(p - buf);
}

}  // namespace vx::json
