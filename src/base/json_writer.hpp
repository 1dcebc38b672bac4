// A JSON text writer for the large live frames (aircraft, ships, satellites): values go straight
// into a caller's buffer, which the caller reuses from frame to frame, with no DOM in between and
// no allocation per number or text. Its output is byte for byte what `to_text` gives for the same
// value: numbers in their shortest round-trip form ("51.5", "1.0", "1e21", non-finite as null),
// strings escaped the same way, members in the order they are written.
#pragma once
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::json {

class Writer {
public:
    // Appends to out; whatever it already holds stays in front.
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The key of the next member; the value follows with one of the calls below.
    void key(std::string_view k);

    void null() { separate(), out_.append("null", 4); }
    void boolean(bool b) { separate(), b ? out_.append("true", 4) : out_.append("false", 5); }
    void integer(std::int64_t i);
    void number(double d);  // non-finite as null
    void string(std::string_view s);
    // Text that already is one JSON value.
    void raw(std::string_view json) { separate(), out_.append(json); }
    // A key as it was written between its quotes in JSON text (escapes and all).
    void raw_key(std::string_view written) {
        separate();
        out_ += '"';
        out_.append(written);
        out_.append("\":", 2);
        comma_ = false;
    }

    // Absent as null.
    void number_or_null(const std::optional<double>& d) { d ? number(*d) : null(); }
    void string_or_null(const std::optional<std::string>& s) { s ? string(*s) : null(); }

    std::string& buffer() { return out_; }

private:
    // Room for n bytes after the separator the next value needs; returns where they go.
    char* grow(std::size_t n);
    void separate() {
        if (comma_) out_ += ',';
        comma_ = true;
    }
    void open(char c) {
        separate();
        out_ += c;
        comma_ = false;
    }
    void close(char c) {
        out_ += c;
        comma_ = true;
    }

    std::string& out_;
    bool comma_ = false;
};

// Buffers for event text that is handed on as shared text: a buffer comes back for the next
// frame once every holder (the shell's outboxes, a page's fetch) let go of it, so a steady stream
// of large frames settles on a few allocations of the right size.
class SharedTextPool {
public:
    explicit SharedTextPool(std::size_t keep = 2) : keep_(keep) {}
    // An empty buffer, fresh or reused.
    std::shared_ptr<std::string> acquire();

private:
    std::mutex mutex_;
    std::size_t keep_;
    std::vector<std::shared_ptr<std::string>> held_;
};

// Room for n bytes of text in out. A buffer of megabytes asks for 2 MiB pages: each of its pages
// is new and is faulted in when first written, and in 4 KiB pages that is a quarter of the time
// a large reply takes. Advice only; where it is not taken the pages stay small.
void reserve_text(std::string& out, std::size_t n);

// Whether s goes into JSON text between its quotes as it is (no byte of it needs escaping).
bool is_plain(std::string_view s);

// Writes the shortest round-trip text of d the way `append_number` does into buf (at least 32
// bytes) and returns its length.
std::size_t format_number(char* buf, double d);

// Writes s quoted and escaped the way `append_string` does into buf (at least
// string_bound(s.size()) bytes) and returns its length.
std::size_t format_string(char* buf, std::string_view s);
constexpr std::size_t string_bound(std::size_t size) { return 6 * size + 2; }

// Places the pieces of one value's text one after the other into a buffer its caller has sized
// (string_bound for a text, format_number's 32 bytes for a number, 20 for an integer, the
// punctuation and member names), with no check of room: the one-piece writers of the live frames
// build on it, adding their own members.
class Placer {
public:
    explicit Placer(char* p) : p_(p) {}
    char* end() const { return p_; }

    // Text that needs no escaping (punctuation, a member's quoted name), its size known here.
    template <std::size_t K>
    void lit(const char (&s)[K]) {
        std::memcpy(p_, s, K - 1);
        p_ += K - 1;
    }
    void text(std::string_view s) {
        if (is_plain(s)) {
            *p_ = '"';
            std::memcpy(p_ + 1, s.data(), s.size());
            p_[s.size() + 1] = '"';
            p_ += s.size() + 2;
        } else {
            p_ += format_string(p_, s);
        }
    }
    void number(double d) { p_ += format_number(p_, d); }
    void integer(std::int64_t i) { p_ = std::to_chars(p_, p_ + 20, i).ptr; }

protected:
    char* p_;
};

}  // namespace vx::json
