/*
 * Turns a buffer of consecutive gzip members into lines for a consumer, carrying on past damaged
 * members. read_gzip_lines_resync walks the buffer and has one MemberReader inflate each member in
 * small blocks; take cuts the blocks into lines and hand_on counts and delivers them. A fault
 * travels back up as a MemberResult, whose flags decide between searching for a later header and
 * ending the reading. The output, line and empty-line totals run on across members, while the
 * unfinished line belongs to one member.
 */
#include "base/gzip_lines.hpp"

#include <zlib.h>

#include <cstring>

#include "base/gzip.hpp"

namespace vx {
namespace {

constexpr std::size_t kOutBuf = 8192;

// Grows over every reading on the thread and is not reset here, so a caller measures one reading
// by the difference.
thread_local std::uint64_t t_lines_handed_on = 0;

// Removes the run of CR and LF bytes at the end, in any order.
std::string_view trim_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Without a fault, consumed leads to the next member. The fault is only a view, so a text returned
// by the caller's stop must stay alive until the outer loop has copied it.
struct MemberResult {
    std::size_t consumed = 0;  // input bytes of the member, valid on a clean end
    std::optional<std::string_view> fault;
    bool stop = false;  // a fault that ends the whole reading
    bool stopped = false;  // by the caller's stop
};

class MemberReader {
public:
    MemberReader(const GzipLinesLimits& limits, std::uint64_t& total_out, std::uint64_t& lines)
        : limits_(limits), total_out_(total_out), lines_(lines) {}

    MemberResult read(std::string_view in, const LineConsumer& consumer) {
        MemberResult res;
        z_stream z;
        std::memset(&z, 0, sizeof z);
        if (inflateInit2(&z, 15 + 16) != Z_OK) {
            res.fault = gzip::kCorruptDeflate;
            return res;
        }
        line_.clear();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 0xFFFFFFFFu));
        const std::size_t offered = z.avail_in;
        char out[kOutBuf];
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = kOutBuf;
            const int rc = inflate(&z, Z_NO_FLUSH);
            const std::size_t got = kOutBuf - z.avail_out;
            // Output that came with a fault is still delivered first, as a reader would have.
            if (got > 0) {
                // The caller is asked before the block is counted or split, so a block refused
                // here adds nothing to the totals.
                if (limits_.stop) {
                    if (auto why = limits_.stop()) {
                        res.fault = *why;
                        res.stop = true;
                        res.stopped = true;
                        break;
                    }
                }
                // Exactly max_output_bytes is allowed. A block that would pass it is dropped
                // whole, so total_out_ covers accepted blocks only.
                if (total_out_ + got > limits_.max_output_bytes) {
                    res.fault = kOutputTooLarge;
                    res.stop = true;
                    break;
                }
                total_out_ += got;
                if (auto f = take(std::string_view(out, got), consumer)) {
                    res.fault = f;
                    // An overlong or non-UTF-8 line spoils only its member and reading may resume
                    // later; the empty-line budget covers the whole buffer, so running out ends
                    // everything.
                    res.stop = *f == kTooManyEmptyLines;
                    break;
                }
            }
            if (rc == Z_STREAM_END) {
                // The last line may lack a newline and is delivered only on a clean end. After a
                // fault the partial line is thrown away below.
                if (!line_.empty()) {
                    if (!is_utf8(line_)) {
                        res.fault = kNotUtf8;
                        break;
                    }
                    if (auto f = hand_on(consumer)) {
                        res.fault = f;
                        res.stop = true;
                        break;
                    }
                }
                // What zlib left unread belongs to the next member: 1000 bytes offered with 600
                // left gives 400.
                res.consumed = offered - z.avail_in;
                break;
            }
            if (rc == Z_OK) continue;
            if (rc == Z_BUF_ERROR && got > 0) continue;
            res.fault = gzip::inflate_fault_text(rc, z);
            break;
        }
        inflateEnd(&z);
        line_.clear();
        line_.shrink_to_fit();
        return res;
    }

private:
    // Splits decoded bytes into lines; returns a fault of the member when one line is unusable.
    std::optional<std::string_view> take(std::string_view bytes, const LineConsumer& consumer) {
        while (!bytes.empty()) {
            const std::size_t lf = bytes.find('\n');
            const std::size_t n = lf == std::string_view::npos ? bytes.size() : lf + 1;
            // Checked before appending, so line_ never exceeds the limit; the LF counts too. With
            // a limit of 10, 8 bytes held and 3 more to come are refused.
            if (line_.size() + n > limits_.max_line_bytes) return kLineTooLong;
            line_.append(bytes.data(), n);
            bytes.remove_prefix(n);
            // The rest stays in line_ for the next block. UTF-8 is tested only on whole lines, so
            // a character split between two blocks is not a fault.
            if (lf == std::string_view::npos) break;
            if (!is_utf8(line_)) return kNotUtf8;
            if (auto f = hand_on(consumer)) return f;
            line_.clear();
        }
        return std::nullopt;
    }

    // One complete line to the consumer, counted; an empty one also against its budget.
    std::optional<std::string_view> hand_on(const LineConsumer& consumer) {
        const std::string_view text = trim_line_end(line_);
        // A line of only CR and LF counts as empty. With a budget of 65536, the 65537th is refused
        // without reaching the consumer.
        if (text.empty() && ++empty_ > limits_.max_empty_lines) return kTooManyEmptyLines;
        ++lines_;
        ++t_lines_handed_on;
        consumer(text);
        return std::nullopt;
    }

    const GzipLinesLimits& limits_;
    std::uint64_t& total_out_;
    std::uint64_t& lines_;
    std::uint64_t empty_ = 0;
    std::string line_;
};

}  // namespace

std::uint64_t gzip_lines_handed_on_this_thread() { return t_lines_handed_on; }

bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Only the second byte has narrower bounds for some lead bytes: E0 80 would be overlong,
        // ED A0 a surrogate, and F4 90 above U+10FFFF. Later bytes use the full 80 to BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Lone continuation bytes, C0 and C1 (always overlong) and F5 upwards cannot start a
            // character.
            return false;
        }
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

GzipLinesOutcome read_gzip_lines_resync(std::string_view buf, const LineConsumer& consumer,
                                        const GzipLinesLimits& limits) {
    GzipLinesOutcome outcome;
    std::uint64_t total_out = 0;
    // The reader writes through references to total_out and outcome.lines, so both stay right even
    // when a member ends in a fault.
    MemberReader reader(limits, total_out, outcome.lines);
    const std::size_t len = buf.size();
    std::size_t start = 0;
    // One or two leftover bytes are too few for the three-byte header mark and are ignored without
    // a fault.
    while (start + 3 <= len) {
        MemberResult r = reader.read(buf.substr(start), consumer);
        if (!r.fault) {
            if (r.consumed == 0) break;  // no progress
            start += r.consumed;
            continue;
        }
        if (r.stop) {
            if (!outcome.first_error) outcome.first_error = std::string(*r.fault);
            if (r.stopped) outcome.stopped_by = std::string(*r.fault);
            else if (*r.fault == kOutputTooLarge) outcome.output_limit_hit = true;
            break;
        }
        // The search begins one byte into the faulty member, not where the fault was met.
        std::size_t p = start + 1;
        bool found = false;
        // A match inside compressed data can be a false header; reading there usually faults in
        // turn, and the search moves on from that point. Since start grows each time, the loop
        // ends.
        for (; p + 3 <= len; ++p) {
            if (static_cast<unsigned char>(buf[p]) == 0x1F &&
                static_cast<unsigned char>(buf[p + 1]) == 0x8B &&
                static_cast<unsigned char>(buf[p + 2]) == 0x08) {
                found = true;
                break;
            }
        }
        if (!outcome.first_error) outcome.first_error = std::string(*r.fault);
        // With no later header the reading ends; lines already delivered stand, and resyncs is not
        // raised.
        if (!found) break;
        ++outcome.resyncs;
        start = p;
    }
    outcome.output_bytes = total_out;
    return outcome;
}

}  // namespace vx
