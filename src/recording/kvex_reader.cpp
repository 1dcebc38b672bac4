/*
 * Reads recording containers of both formats, checking claimed sizes and positions before memory
 * is spent on them. A format-2 file is a header, sealed segments, a sealed index and an 8-byte
 * footer with the index's offset; a format-1 file is a header and one sealed block. Callers go
 * from header to index to single segments, passing on the exact header bytes, because sealed
 * blocks are opened against them. No state is shared: the readers that take a path open it anew
 * and return a value or an error text. The last three functions create, publish or drop the
 * temporary file of a container being written.
 */
#include "recording/kvex_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/gzip.hpp"
#include "base/log.hpp"
#include "recording/file_io.hpp"

namespace vx::recording {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRecording = "this is not an Vantorix recording";

// Closes a descriptor on every path out.
struct Fd {
    // -1 means nothing to close. Copying an Fd would close the same descriptor twice, so it stays
    // a local of the function that opened it.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(fmt::format("open: {}", sys_error(errno)));
    return static_cast<std::uint64_t>(st.st_size);
}

// The position is absolute. One too large for off_t turns negative in the cast, and lseek then
// reports an error.
Result<void> seek(int fd, std::uint64_t pos) {
    if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0)
        return err(fmt::format("read: {}", sys_error(errno)));
    return ok();
}

// Offsets and lengths come from the file, so their sum could wrap to a small number and pass a
// bounds check. Stopping at the maximum keeps it too large: UINT64_MAX - 3 plus 8 gives
// UINT64_MAX, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Both texts are used twice: for the estimate made on the raw JSON and for the exact count on the
// decoded index, so the user sees the same message either way.
constexpr std::string_view kTooManySegmentsForFile =
    "this recording's index names more segments than its file can hold";
constexpr std::string_view kTooManyTimesForFile =
    "this recording's index names more frame times than its file can hold";

// Counts the objects and the commas of JSON text outside its strings, in one pass that builds
// nothing: what a document tree of the text would cost, known before it is built.
struct JsonShape {
    std::uint64_t objects = 0;
    std::uint64_t commas = 0;
};

// For {"a":"x,{","b":[1,2]} this gives one object and two commas, as the comma and brace inside
// the string are skipped. The text is not validated here; decode_index does the parsing.
JsonShape json_shape(std::string_view text) {
    JsonShape s;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string. A backslash at the very end just ends the loop.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{') ++s.objects;
        else if (c == ',') ++s.commas;
    }
    return s;
}

// The bytes between the header and the index: where every segment lies.
std::uint64_t data_span(std::uint64_t header_len, std::uint64_t index_offset) {
    // An index offset at or before the header's end gives 0 instead of wrapping to a huge span,
    // which would loosen the limits computed from it.
    return index_offset > header_len ? index_offset - header_len : 0;
}

}  // namespace

// The allowed size of the decompressed index grows with the data it describes: a fixed floor plus
// a share per data byte, capped at kKvexMaxIndexJson. A small file therefore cannot make its index
// unpack to the full maximum.
std::size_t index_json_limit(std::uint64_t header_len, std::uint64_t index_offset) {
    const std::uint64_t span = data_span(header_len, index_offset);
    const std::uint64_t room = (kKvexMaxIndexJson - kKvexIndexJsonFloor) / kKvexIndexJsonPerDataByte;
    // Comparing against the room left above the floor, before multiplying, keeps the product below
    // from overflowing or passing the cap.
    if (span >= room) return kKvexMaxIndexJson;
    return kKvexIndexJsonFloor + static_cast<std::size_t>(span) * kKvexIndexJsonPerDataByte;
}

namespace {

}  // namespace

// The layout is four magic bytes, a version byte, a two-byte little-endian length and then the
// encoded header. Bytes after the header are ignored, so a caller may pass a longer prefix of the
// file or the whole of it.
Result<ParsedHeader> parse_container_header(std::string_view b) {
    if (b.size() <= 6) return err("this is not an Vantorix recording (too short)");
    if (b.substr(0, 4) != kKvexMagic) return err(std::string(kNotRecording));
    const auto version = static_cast<unsigned char>(b[4]);
    // Tested before the header is decoded, so a newer format gets the advice to update rather than
    // a decoding error.
    if (version > 2)
        return err(fmt::format("this recording was made by a newer version of Vantorix (format v{}, "
                               "this build reads v{}-v{}). Update the app to open it.",
                               version, 1, 2));
    if (version == 0) return err(std::string(kNotRecording));
    // The casts keep bytes of 0x80 and above from becoming negative. Bytes 0x34 0x12 give 0x1234,
    // or 4660, and a header_len of 4667 with the seven bytes in front.
    const std::size_t len = static_cast<unsigned char>(b[5]) | static_cast<unsigned char>(b[6]) << 8;
    if (b.size() < 7 + len) return err("this recording is truncated - its header is incomplete");
    auto h = decode_header(b.substr(7, len));
    if (!h) return err(fmt::format("this recording's header could not be read ({})", h.error()));
    if (h->format != kKvexFormat) return err(std::string(kNotRecording));
    // Later code picks the format from the decoded header's v alone, so it must agree with the
    // version byte outside.
    if (h->v != version)
        return err(fmt::format("this recording declares format v{} in a v{} envelope", h->v, version));
    return ParsedHeader{std::move(*h), 7 + len};
}

Result<ContainerHeader> read_container_header(const fs::path& path) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return err(fmt::format("open: {}", opened.error()));
    Fd f{*opened};
    std::string buf(kKvexMaxHeaderBlock, '\0');
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until the buffer is full or the file ends.
    // An early end is no error here, since a whole recording can be shorter than the buffer; the
    // parser decides whether the header is complete.
    while (got < buf.size()) {
        const ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(fmt::format("read: {}", sys_error(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    auto parsed = parse_container_header(buf);
    if (!parsed) return std::move(parsed).take_error();
    // Cut to exactly the header, since these bytes are what later opens the index and the
    // segments; one byte more or less would not match.
    buf.resize(parsed->header_len);
    return ContainerHeader{std::move(parsed->header), parsed->header_len, std::move(buf)};
}

// Used for the header's nonce as well as the segments', though its texts speak of the index;
// open_container_whole puts its own text in their place.
Result<sealed::Nonce> decode_block_nonce(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes) return err("this recording's index is corrupt (nonce)");
    auto n = sealed::nonce_from_bytes(*bytes);
    if (!n) return err("this recording's index is corrupt (nonce length)");
    return *n;
}

// The count checks come first, so the sets below are sized from a number the file can really hold.
// Segments need not be in order or numbered without gaps.
Result<void> check_container_index(const std::vector<KvexSegment>& segments, std::uint64_t header_len,
                                   std::uint64_t index_offset) {
    if (segments.empty()) return err("this recording's index names no data");
    if (segments.size() > kKvexMaxSegments) return err("this recording's index names too many segments");
    const std::uint64_t span = data_span(header_len, index_offset);
    if (segments.size() > span / kKvexMinSegmentBytes) return err(std::string(kTooManySegmentsForFile));
    std::uint64_t times = 0;
    for (const auto& s : segments)
        for (const auto& [domain, list] : s.ts) times += list.size();
    // A frame time is taken to need at least one byte of data, so there can be no more times than
    // bytes in the span.
    if (times > span) return err(std::string(kTooManyTimesForFile));
    std::unordered_set<std::uint32_t> numbers;
    std::unordered_set<std::string_view> nonces;
    numbers.reserve(segments.size());
    nonces.reserve(segments.size());
    for (const auto& s : segments) {
        // kIndexBlock is the number the index itself is sealed under, so no segment may carry it,
        // and no number may appear twice.
        if (s.i == sealed::kIndexBlock || !numbers.insert(s.i).second)
            return err("this recording's index is corrupt (segment numbering)");
        if (!nonces.insert(s.nonce).second)
            return err("this recording's index is corrupt (a nonce is used twice)");
        if (auto n = decode_block_nonce(s.nonce); !n) return std::move(n).take_error();
        if (s.len < sealed::kTagLen || s.len > kKvexMaxSegmentLen)
            return err("this recording's index is corrupt (segment size)");
        // A segment must lie wholly between header and index. With the index at 10000, offset 9000
        // and length 1000 end exactly there and pass; length 1001 fails.
        if (s.offset < header_len || saturating_add(s.offset, s.len) > index_offset)
            return err("this recording's index is corrupt (segment bounds)");
    }
    return ok();
}

// Takes the sealed block by value because it is opened in place, then decompressed, measured,
// decoded and checked in that order. `o` is the index's offset in the file, from which the size
// limits follow. The index's nonce is not stored but derived from the header's nonce and
// kIndexBlock.
Result<KvexIndex> open_container_index(std::string block, const KvexHeader& header,
                                       std::string_view header_bytes, std::uint64_t o,
                                       const sealed::KeyMaterial& ikm) {
    auto salt = base64::decode(header.kdf.salt);
    if (!salt) return err("this recording's header is corrupt (salt)");
    auto base = decode_block_nonce(header.nonce);
    if (!base) return std::move(base).take_error();
    auto key = sealed::derive_container_key(*salt, header.v, ikm);
    if (!key) return std::move(key).take_error();
    if (auto r = sealed::open_block(*key, header_bytes, sealed::kIndexBlock,
                                    sealed::block_nonce(*base, sealed::kIndexBlock), block);
        !r)
        return std::move(r).take_error();
    auto json = gzip::decompress_member_within(block, index_json_limit(header_bytes.size(), o));
    if (!json) return err(fmt::format("this recording's index could not be read ({})", json.error()));
    // Before the text becomes a document tree: the entries it names must fit the file.
    const JsonShape shape = json_shape(*json);
    // With room for 3 segments, up to 7 objects are accepted: the root, three segments and three
    // frame-time objects.
    const std::uint64_t span = data_span(header_bytes.size(), o);
    const std::uint64_t most_segments = span / kKvexMinSegmentBytes;
    // Each segment is one object, and one more for its frame times; the root is the last.
    if (shape.objects > 2 * most_segments + 1) return err(std::string(kTooManySegmentsForFile));
    // About fifteen members a segment, and one comma per frame time.
    if (shape.commas > 32 * most_segments + span + 16) return err(std::string(kTooManyTimesForFile));
    auto index = decode_index(*json);
    if (!index) return err(fmt::format("this recording's index could not be read ({})", index.error()));
    if (auto r = check_container_index(index->segments, header_bytes.size(), o); !r)
        return std::move(r).take_error();
    return index;
}

Result<KvexIndex> read_container_index(const fs::path& path, const KvexHeader& header,
                                       std::string_view header_bytes, const sealed::KeyMaterial& ikm) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return err(fmt::format("open: {}", opened.error()));
    Fd f{*opened};
    auto size = file_size(f.fd);
    if (!size) return std::move(size).take_error();
    const std::uint64_t header_len = header_bytes.size();
    // Room for the footer and a minimal index block; it also keeps the size - 8 below from
    // wrapping.
    if (*size < header_len + 24) return err("this recording is truncated - its index is missing");
    if (auto r = seek(f.fd, *size - 8); !r) return std::move(r).take_error();
    unsigned char footer[8];
    if (auto r = read_exact(f.fd, reinterpret_cast<char*>(footer), 8); !r)
        return err(fmt::format("read: {}", r.error()));
    const std::uint64_t o = sealed::get_le64(footer);
    if (o < header_len || saturating_add(o, 8) > *size)
        return err("this recording's index is corrupt (its offset points outside the file)");
    // Cannot wrap after the check above. In a file of 10000 bytes with the index at 9000, the
    // block is 992 bytes. Its length is limited before the buffer is allocated.
    const std::uint64_t block_len = *size - o - 8;
    if (block_len < sealed::kTagLen || block_len > kKvexMaxIndexBlock)
        return err("this recording's index is corrupt (impossible length)");
    if (auto r = seek(f.fd, o); !r) return std::move(r).take_error();
    std::string block(static_cast<std::size_t>(block_len), '\0');
    if (auto r = read_exact(f.fd, block.data(), block.size()); !r)
        return err(fmt::format("read: {}", r.error()));
    return open_container_index(std::move(block), header, header_bytes, o, ikm);
}

// Format 1 only: everything after the header is one sealed block, opened with the header's nonce
// as it stands. The returned bytes are the opened block; nothing is decompressed here.
Result<WholeContainer> open_container_whole(const fs::path& path, const sealed::KeyMaterial& ikm) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return err(fmt::format("open: {}", opened.error()));
    Fd f{*opened};
    auto size = file_size(f.fd);
    if (!size) return std::move(size).take_error();
    if (*size > kKvexMaxWholeFile)
        return err(fmt::format(
            "this recording is too large to open ({:.0f} MB; limit {} MB). Only recordings saved in "
            "the older v1 format have a size limit - it has to be decrypted whole. Recordings saved "
            "by this version have none.",
            static_cast<double>(*size) / 1048576.0, 200));
    std::string buf(static_cast<std::size_t>(*size), '\0');
    if (auto r = read_exact(f.fd, buf.data(), buf.size()); !r) return err(fmt::format("open: {}", r.error()));
    auto parsed = parse_container_header(buf);
    if (!parsed) return std::move(parsed).take_error();
    const KvexHeader& h = parsed->header;
    if (h.v != 1)
        return err(fmt::format(
            "this recording is in the segmented v{} format and is read segment by segment, not whole", h.v));
    auto salt = base64::decode(h.kdf.salt);
    if (!salt) return err("this recording's header is corrupt (salt)");
    auto nonce = decode_block_nonce(h.nonce);
    if (!nonce) return err("this recording's header is corrupt (nonce)");
    const std::uint64_t header_len = parsed->header_len;
    if (*size < header_len + sealed::kTagLen) return err("this recording is truncated - its contents are missing");
    auto key = sealed::derive_container_key(*salt, 1, ikm);
    if (!key) return std::move(key).take_error();
    // Copied before the erase, which leaves just the sealed block in buf to be opened in place.
    const std::string header_bytes = buf.substr(0, header_len);
    buf.erase(0, header_len);
    if (auto r = sealed::open_single_block(*key, header_bytes, *nonce, buf); !r)
        return std::move(r).take_error();
    return WholeContainer{std::move(parsed->header), header_len, std::move(buf)};
}

// Format 1 keeps its event count and partial flag in the header, format 2 in the index. A format-2
// index that cannot be read is logged and not returned as an error, so the caller still gets the
// header, with the index's fields left at their defaults.
Result<ContainerSummary> read_container_summary(const fs::path& path, const sealed::KeyMaterial& ikm) {
    auto ch = read_container_header(path);
    if (!ch) return std::move(ch).take_error();
    ContainerSummary s;
    s.format_version = ch->header.v;
    if (ch->header.v == 1) {
        s.events = ch->header.session.events;
        s.partial = ch->header.partial;
        s.header = std::move(ch->header);
        return s;
    }
    auto index = read_container_index(path, ch->header, ch->header_bytes, ikm);
    if (index) {
        s.events = index->events;
        s.segments = static_cast<std::uint32_t>(index->segments.size());
        s.partial = index->partial;
    } else {
        log::info("kvex", "{}: header reads but the index does not ({})", path.string(), index.error());
    }
    // Moved last, because reading the index above still needs the header.
    s.header = std::move(ch->header);
    return s;
}

// The key is the caller's, so it need not be derived again for each segment. The segment's number
// goes into the opening along with its nonce and the header bytes. The result is the opened block,
// not decompressed here.
Result<std::string> read_container_segment(const fs::path& path, const KvexSegment& segment,
                                           const sealed::Key& key, std::string_view header_bytes) {
    auto opened = open_regular_for_reading(path);
    if (!opened) return err(fmt::format("open: {}", opened.error()));
    Fd f{*opened};
    // Repeated from the index check so that the allocation below is bounded whatever entry the
    // caller passes.
    if (segment.len > kKvexMaxSegmentLen) return err("this recording's index is corrupt (segment size)");
    if (auto r = seek(f.fd, segment.offset); !r) return std::move(r).take_error();
    std::string bytes(static_cast<std::size_t>(segment.len), '\0');
    if (!read_exact(f.fd, bytes.data(), bytes.size())) return err(fmt::format("segment {} is truncated", segment.i));
    auto nonce = decode_block_nonce(segment.nonce);
    if (!nonce) return std::move(nonce).take_error();
    if (auto r = sealed::open_block(key, header_bytes, segment.i, *nonce, bytes); !r)
        return std::move(r).take_error();
    return bytes;
}

// On success the descriptor is left open for writing; the caller finishes with
// commit_container_temp or discard_container_temp.
Result<ContainerTempFile> create_container_temp(const fs::path& dest) {
    if (auto r = create_parent_dir(dest); !r) return std::move(r).take_error();
    ContainerTempFile t;
    // Placed next to the destination because rename works only within one file system.
    t.temp_path = temp_path_beside(dest, "kvex");
    t.fd = ::open(t.temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (t.fd < 0) return err(fmt::format("open temp: {}", sys_error(errno)));
    return t;
}

Result<void> commit_container_temp(ContainerTempFile& temp, const fs::path& dest) {
    if (temp.fd >= 0) {
        ::close(temp.fd);
        // Marked closed so that a later discard does not close a number that may by then belong to
        // another file.
        temp.fd = -1;
    }
    if (::rename(temp.temp_path.c_str(), dest.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno. The temporary file is removed when the
        // rename fails, and the destination stays as it was.
        const int e = errno;
        ::unlink(temp.temp_path.c_str());
        return err(fmt::format("rename: {}", sys_error(e)));
    }
    return ok();
}

// The result of unlink is ignored, so calling this after a failed commit, when the file is already
// gone, does no harm.
void discard_container_temp(ContainerTempFile& temp) {
    if (temp.fd >= 0) {
        ::close(temp.fd);
        temp.fd = -1;
    }
    ::unlink(temp.temp_path.c_str());
}

}  // namespace vx::recording
