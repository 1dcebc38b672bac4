/*
 * Compresses and inflates single gzip members held in memory. Input given to Writer goes through
 * pump, which drains deflate into out_; write may be called repeatedly, then finish once, which
 * hands out_ over. In the other direction one inflate loop serves both decompress functions, which
 * differ only in whether output past max_out is cut or refused. zlib's codes and messages are
 * reduced there to a few fixed texts.
 */
#include "base/gzip.hpp"

#include <cstring>

namespace vx::gzip {
namespace {

std::string zlib_message(int rc, const z_stream& z) {
    if (z.msg) return z.msg;
    return zError(rc);
}

}  // namespace

// The z_stream sits on the heap because zlib's state keeps a pointer back to it, so moving a
// Writer must not change its address.
Writer::Writer(int level) : z_(std::make_unique<z_stream>()) {
    std::memset(z_.get(), 0, sizeof(z_stream));
    // 15 window bits + 16 asks zlib for a gzip wrapper instead of a zlib one.
    if (deflateInit2(z_.get(), level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        // A null z_ marks a writer that cannot work: write and finish refuse it, and the
        // destructor skips deflateEnd.
        z_.reset();
        return;
    }
    // zlib keeps only the pointer and reads the struct when the header is written, so it must
    // outlive this constructor.
    static gz_header header = [] {
        gz_header h;
        std::memset(&h, 0, sizeof h);
        h.os = 255;
        return h;
    }();
    deflateSetHeader(z_.get(), &header);
}

Writer::~Writer() {
    if (z_) deflateEnd(z_.get());
}

Writer::Writer(Writer&& o) noexcept
    : z_(std::move(o.z_)), out_(std::move(o.out_)), finished_(o.finished_) {}

Writer& Writer::operator=(Writer&& o) noexcept {
    if (this != &o) {
        // Freeing the z_stream alone would leak zlib's internal buffers, so the old stream is
        // ended before it is replaced.
        if (z_) deflateEnd(z_.get());
        z_ = std::move(o.z_);
        out_ = std::move(o.out_);
        finished_ = o.finished_;
    }
    return *this;
}

Result<void> Writer::pump(int flush) {
    char buf[16384];
    for (;;) {
        z_->next_out = reinterpret_cast<Bytef*>(buf);
        z_->avail_out = sizeof buf;
        const int rc = deflate(z_.get(), flush);
        if (rc == Z_STREAM_ERROR) return err(zlib_message(rc, *z_));
        out_.append(buf, sizeof buf - z_->avail_out);
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return ok();
            continue;
        }
        // A full buffer may hide pending output, so the loop repeats until deflate leaves space.
        // If nothing was pending, the extra call gives Z_BUF_ERROR, which is harmless and ends
        // here.
        if (z_->avail_in == 0 && z_->avail_out != 0) return ok();
    }
}

Result<void> Writer::write(std::string_view bytes) {
    if (!z_ || finished_) return err("the compressor is not usable");
    std::size_t done = 0;
    while (done < bytes.size()) {
        // avail_in is a uInt, so long input goes in pieces of at most 1 GiB: 2.5 GiB takes three
        // rounds.
        const auto step = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + done));
        z_->avail_in = step;
        if (auto r = pump(Z_NO_FLUSH); !r) return r;
        done += step;
    }
    return ok();
}

Result<std::string> Writer::finish() {
    if (!z_ || finished_) return err("the compressor is not usable");
    z_->next_in = nullptr;
    z_->avail_in = 0;
    if (auto r = pump(Z_FINISH); !r) return std::move(r).take_error();
    finished_ = true;
    return std::move(out_);
}

Result<std::string> compress(std::string_view bytes, int level) {
    Writer w(level);
    if (auto r = w.write(bytes); !r) return std::move(r).take_error();
    return w.finish();
}

std::string_view inflate_fault_text(int rc, const z_stream& z) {
    if (rc == Z_BUF_ERROR) return kUnexpectedEof;
    if (rc == Z_MEM_ERROR) return kCorruptDeflate;
    const std::string_view msg = z.msg ? z.msg : "";
    if (msg == "incorrect header check" || msg == "unknown compression method" ||
        msg == "unknown header flags set" || msg == "header crc mismatch")
        return kInvalidHeader;
    if (msg == "incorrect data check" || msg == "incorrect length check") return kBadChecksum;
    return kCorruptDeflate;
}

namespace {

Result<std::string> inflate_member(std::string_view bytes, std::size_t max_out, bool refuse_past) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK) return err(std::string(kCorruptDeflate));
    std::string out;
    char buf[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = sizeof buf - z.avail_out;
        // out never grows past max_out, so this cannot wrap. With max_out 20000 and two full
        // blocks, room is 20000, then 3616.
        const std::size_t room = max_out - out.size();
        if (refuse_past && got > room) {
            inflateEnd(&z);
            return err(std::string(kPastTheLimit));
        }
        out.append(buf, std::min(got, room));
        // This comes before the look at rc, so a fault reported together with the last wanted
        // bytes does not spoil the result.
        if (!refuse_past && out.size() >= max_out) break;  // the rest is not read
        if (rc == Z_STREAM_END) break;
        // A truncated member gets here once its input is used up; the next call makes no progress
        // and returns Z_BUF_ERROR with got 0, reported as kUnexpectedEof.
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && got > 0) continue;
        const std::string text(inflate_fault_text(rc, z));
        inflateEnd(&z);
        return err(text);
    }
    inflateEnd(&z);
    return out;
}

}  // namespace

Result<std::string> decompress_member(std::string_view bytes, std::size_t max_out) {
    return inflate_member(bytes, max_out, false);
}

Result<std::string> decompress_member_within(std::string_view bytes, std::size_t max_out) {
    return inflate_member(bytes, max_out, true);
}

}  // namespace vx::gzip
