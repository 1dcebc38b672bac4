/*
 * Stores text on disk as a header followed by separately sealed chunks, so a file can grow by
 * appends and still be read after a write was cut short. The salt in the header, with the key
 * material, gives the file's key; the base nonce and a chunk's number give that chunk's nonce, so
 * writers and readers must count chunks alike. Creating a file replaces it whole with one chunk,
 * while opening for append first checks the existing chunks, trims a torn tail and returns a
 * writer that carries on the numbering. The readers walk the same layout and report damage beside
 * the text or as an error.
 */
#include "recording/working_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/log.hpp"
#include "recording/file_io.hpp"

namespace vx::recording {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "KVSW";
// Far more than a crash-prone disk ever produces; it bounds the search for a sound continuation.
constexpr unsigned kMaxContinuations = 1000;

// Does no bounds check; walk_chunks makes sure four bytes remain before it reads a length through
// this.
const unsigned char* bytes_at(std::string_view s, std::size_t pos) {
    return reinterpret_cast<const unsigned char*>(s.data() + pos);
}

// `lower` must already be in lower case, because just `a` is folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Why a walk ended. `end` covers both a whole file and a torn tail; inspect tells them apart by
// comparing the walk's end with the file size.
enum class ChunkStop { end, impossible_length, undecryptable, too_many_tiny };

// In a walk with skip_damaged, `end` and `count` also move past chunks that did not open.
struct ChunkWalk {
    ChunkStop stop = ChunkStop::end;
    std::size_t end = kWorkingHeaderLen;  // just after the last chunk that opened
    std::uint32_t count = 0;              // chunks that opened (saturating)
};

// Opens the chunks in file order and hands each plaintext on. It stops at the first impossible
// length, where fewer bytes remain than the next chunk needs (the torn tail of a write that never
// finished, which is no damage), and at the first chunk that does not open unless `skip_damaged`:
// then that chunk is passed over (its length still says where the next one starts, and chunk
// numbers go on counting), and `stop` tells of it once the walk ends.
template <class OnChunk>
ChunkWalk walk_chunks(std::string_view file, const WorkingHeader& h, const sealed::Key& key, OnChunk on_chunk,
                      bool skip_damaged = false) {
    ChunkWalk w;
    bool skipped = false;
    std::uint32_t tiny = 0;
    std::string block;
    // The subtraction cannot wrap: the header was parsed before the walk, and `end` moves on only
    // over chunks that lie wholly in the file. One to three leftover bytes cannot hold a length
    // and count as a torn tail.
    while (file.size() - w.end >= 4) {
        const std::uint32_t n = sealed::get_le32(bytes_at(file, w.end));
        // Such a length gives no usable position for the next chunk, so the walk ends here even
        // when damaged chunks are being skipped.
        if (n == 0 || n > kMaxChunkBody) {
            w.stop = ChunkStop::impossible_length;
            break;
        }
        if (w.end + 4 + n > file.size()) break;
        // Tiny chunks are counted over the whole walk, not in a row; larger ones between them do
        // not reset the count.
        if (n < sealed::kTagLen + kTinyChunkPlaintext && ++tiny > kMaxTinyChunks) {
            w.stop = ChunkStop::too_many_tiny;
            break;
        }
        // A copy, since open_block turns the sealed bytes into plaintext in place and on_chunk is
        // then given the same string.
        block.assign(file.substr(w.end + 4, n));
        // A body shorter than the tag cannot be a sealed block, so it is turned away before
        // open_block. The number and nonce follow from the position, so a chunk sitting elsewhere
        // than where it was sealed counts as undecryptable.
        if (n < sealed::kTagLen ||
            !sealed::open_block(key, h.bytes, w.count, sealed::block_nonce(h.base_nonce, w.count), block)) {
            if (!skip_damaged) {
                w.stop = ChunkStop::undecryptable;
                break;
            }
            skipped = true;
        } else {
            on_chunk(block);
        }
        // Stays at kNoMoreChunks instead of wrapping round to numbers already used; append refuses
        // to write at that value.
        if (w.count != kNoMoreChunks) ++w.count;
        // The length does not count its own four bytes: a chunk at 33 with n = 100 is followed by
        // one at 33 + 4 + 100 = 137.
        w.end += 4 + n;
    }
    // A stop reason that ended the walk early is kept; skipped chunks are reported when the walk
    // otherwise reached the end.
    if (skipped && w.stop == ChunkStop::end) w.stop = ChunkStop::undecryptable;
    return w;
}

// What opening one candidate file found.
enum class Found { usable, damaged };

// `fresh` means the header was just made and is not on disk yet, so the opener has to write it.
// `next` is the number the next chunk gets, and stays 0 for a damaged file.
struct Candidate {
    Found found = Found::usable;
    bool fresh = false;
    WorkingHeader header;
    std::uint32_t next = 0;
};

// Decides whether a file can take appends by reading it whole and opening its chunks, and may
// shorten it. A missing or empty file gets a new header. A header that does not parse is an error
// rather than damage, so the opener stops instead of moving on to a continuation.
Result<Candidate> inspect(const fs::path& path, const WorkingSealing& sealing) {
    Candidate c;
    bool missing = false;
    auto contents = read_whole(path, &missing);
    if (!contents && !missing) return err(fmt::format("open {}: {}", path.string(), contents.error()));
    if (!contents || contents->empty()) {
        auto h = new_working_header(sealing);
        if (!h) return std::move(h).take_error();
        c.header = std::move(*h);
        c.fresh = true;
        return c;
    }
    const std::string& file = *contents;
    auto h = parse_working_header(file);
    if (!h) return std::move(h).take_error();
    c.header = std::move(*h);
    auto key = derive_working_key(c.header.salt, sealing.ikm);
    if (!key) return std::move(key).take_error();

    // Damage is left in place: an impossible length is no torn write, and cutting there would
    // throw away every intact chunk behind it; a chunk that does not open would hide every later
    // append from the readers.
    const ChunkWalk walk = walk_chunks(file, c.header, *key, [](const std::string&) {});
    if (walk.stop != ChunkStop::end) {
        c.found = Found::damaged;
        return c;
    }
    // If the last whole chunk ends at 137 in a file of 150 bytes, 13 bytes are cut. Left in place,
    // they would be read as the start of the next appended chunk.
    const std::size_t cut = walk.end;
    if (cut != file.size()) {
        log::info("recwork", "{}: dropping {} byte(s) of torn tail before appending", path.string(),
                  file.size() - cut);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return err(fmt::format("open {} to trim: {}", path.string(), sys_error(errno)));
        if (::ftruncate(fd, static_cast<off_t>(cut)) != 0) {
            // Saved first because close may change errno.
            const int e = errno;
            ::close(fd);
            return err(fmt::format("trim {}: {}", path.string(), sys_error(e)));
        }
        ::fsync(fd);
        ::close(fd);
    }
    // Readers number chunks by position, so the next append must take the number right after the
    // last kept chunk.
    c.next = walk.count;
    return c;
}

}  // namespace

// Lays out 4 bytes of magic, 1 of version, 16 of salt and 12 of nonce, 33 in all. A new salt for
// each header gives the file its own key, which lets chunk numbers start at 0 again.
Result<WorkingHeader> new_working_header(const WorkingSealing& sealing) {
    auto salt = sealing.random(16);
    if (!salt) return std::move(salt).take_error();
    auto nonce = sealing.random(12);
    if (!nonce) return std::move(nonce).take_error();
    // A short salt or nonce would shift the fixed offsets the parser uses, and the dereference of
    // the nonce below relies on 12 bytes.
    if (salt->size() != 16 || nonce->size() != 12) return err(std::string(sealed::kRandomUnavailable));
    WorkingHeader h;
    h.bytes.reserve(kWorkingHeaderLen);
    h.bytes.append(kMagic);
    h.bytes.push_back(1);
    h.bytes.append(*salt);
    h.bytes.append(*nonce);
    h.salt = std::move(*salt);
    h.base_nonce = *sealed::nonce_from_bytes(*nonce);
    return h;
}

// Reads the version at offset 4, the salt at 5 to 20 and the nonce at 21 to 32. Bytes after the
// header are ignored, so a whole file may be passed.
Result<WorkingHeader> parse_working_header(std::string_view bytes) {
    if (bytes.size() < kWorkingHeaderLen) return err("this working file is truncated");
    if (bytes.substr(0, 4) != kMagic) return err("this is not an Vantorix working file");
    // Unsigned, so that a byte of 0xFF is reported as version 255 and not as -1.
    const auto version = static_cast<unsigned char>(bytes[4]);
    if (version != 1) return err(fmt::format("working file version {} is not supported", version));
    WorkingHeader h;
    h.bytes.assign(bytes.substr(0, kWorkingHeaderLen));
    h.salt.assign(bytes.substr(5, 16));
    h.base_nonce = *sealed::nonce_from_bytes(bytes.substr(21, 12));
    return h;
}

// The label keeps this key apart from keys derived from the same material under other labels.
Result<sealed::Key> derive_working_key(std::string_view salt, const sealed::KeyMaterial& ikm) {
    return sealed::derive_key(salt, ikm, sealed::kLabelWorking);
}

// Builds the file in memory, writes it under a temporary name, syncs it and renames it over the
// target. A failure before the rename leaves the old file as it was, and a reader opening the path
// finds either the old or the new file, not a half-written one.
Result<void> create_working_file(const fs::path& path, std::string_view plaintext,
                                 const WorkingSealing& sealing) {
    if (auto r = create_parent_dir(path); !r) return r;
    auto h = new_working_header(sealing);
    if (!h) return std::move(h).take_error();
    auto key = derive_working_key(h->salt, sealing.ikm);
    if (!key) return std::move(key).take_error();
    // Keeps the sealed length within what the walk accepts, and has to come before the cast to 32
    // bits below.
    if (plaintext.size() > kMaxChunkPlaintext) return err("that chunk is too large to store");
    std::string body(plaintext);
    // Seals with the base nonce itself, while the readers ask for block_nonce(base, 0), so the two
    // must stay equal for chunk 0.
    if (auto r = sealed::seal_block(*key, h->bytes, 0, h->base_nonce, body); !r) return r;
    std::string file = h->bytes;
    file.reserve(kWorkingHeaderLen + 4 + body.size());
    // Taken after sealing, when the body has grown by its tag.
    sealed::put_le32(file, static_cast<std::uint32_t>(body.size()));
    file += body;

    // Beside the target because rename does not work across file systems.
    const fs::path tmp = temp_path_beside(path, "kvexw");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err(fmt::format("open temp: {}", sys_error(errno)));
    if (auto r = write_all(fd, file); !r) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(fmt::format("write temp: {}", r.error()));
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return err(fmt::format("rename: {}", sys_error(e)));
    }
    return ok();
}

WorkingFileWriter::WorkingFileWriter(WorkingFileWriter&& o) noexcept
    : key_(o.key_), path_(std::move(o.path_)), header_(std::move(o.header_)), fd_(o.fd_),
      base_nonce_(o.base_nonce_), next_(o.next_) {
    // Leaves the source without a descriptor, so that just one writer closes it.
    o.fd_ = -1;
}

WorkingFileWriter& WorkingFileWriter::operator=(WorkingFileWriter&& o) noexcept {
    // Without this test a self-move would close the descriptor still in use.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        key_ = o.key_;
        path_ = std::move(o.path_);
        header_ = std::move(o.header_);
        fd_ = o.fd_;
        base_nonce_ = o.base_nonce_;
        next_ = o.next_;
        o.fd_ = -1;
    }
    return *this;
}

WorkingFileWriter::~WorkingFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Adds the text as one chunk numbered next_. It is taken by value because sealing rewrites the
// string in place.
Result<void> WorkingFileWriter::append(std::string plaintext) {
    // Succeeds without writing, so no chunk number is used up; a chunk of bare tag would also
    // count as tiny to the readers.
    if (plaintext.empty()) return ok();
    if (next_ == kNoMoreChunks) return err("this working file has taken all the chunks it can hold");
    const std::size_t plain_len = plaintext.size();
    if (plain_len > kMaxChunkPlaintext) return err("that chunk is too large to store");
    std::string buf;
    buf.reserve(4 + plain_len + sealed::kTagLen);
    // The stored length covers text and tag: 100 bytes of text give 100 + kTagLen.
    sealed::put_le32(buf, static_cast<std::uint32_t>(plain_len + sealed::kTagLen));
    std::string body = std::move(plaintext);
    if (auto r = sealed::seal_block(key_, header_, next_, sealed::block_nonce(base_nonce_, next_), body); !r)
        return r;
    buf += body;
    if (auto r = write_all(fd_, buf); !r) return err(fmt::format("write {}: {}", path_.string(), r.error()));
    ++next_;
    return ok();
}

// Puts the number between stem and extension in the same folder: events.kvexw with k = 2 becomes
// events_2.kvexw.
fs::path working_continuation_path(const fs::path& path, unsigned k) {
    fs::path p = path;
    p.replace_filename(fmt::format("{}_{}{}", path.stem().string(), k, path.extension().string()));
    return p;
}

// Tries the path itself, then _2, _3 and so on, until a file is missing, empty or undamaged.
// Damaged files are passed over untouched; other failures end the search at once.
Result<WorkingFileWriter> open_working_file_for_append(const fs::path& path,
                                                       const WorkingSealing& sealing) {
    if (auto r = create_parent_dir(path); !r) return std::move(r).take_error();
    for (unsigned k = 1; k <= kMaxContinuations; ++k) {
        const fs::path candidate = k == 1 ? path : working_continuation_path(path, k);
        auto c = inspect(candidate, sealing);
        if (!c) return std::move(c).take_error();
        if (c->found == Found::damaged) {
            log::info("recwork", "{}: holds damaged chunks; left as it is, appending continues in {}",
                      candidate.string(), working_continuation_path(path, k + 1).string());
            continue;
        }
        // O_APPEND puts writes at the end of the file, after the trim done by inspect. O_CREAT
        // serves a candidate that does not exist yet, and the mode applies just then.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return err(fmt::format("open {}: {}", candidate.string(), sys_error(errno)));
        // The header has to precede the first chunk. A file left with a header alone is still
        // valid: the next open finds no chunks and carries on at number 0.
        if (c->fresh) {
            if (auto r = write_all(fd, c->header.bytes); !r) {
                ::close(fd);
                return err(fmt::format("write header: {}", r.error()));
            }
        }
        // Derived here because inspect does not hand its key back, and for a fresh file has not
        // derived one.
        auto key = derive_working_key(c->header.salt, sealing.ikm);
        if (!key) {
            ::close(fd);
            return std::move(key).take_error();
        }
        WorkingFileWriter w;
        w.key_ = *key;
        w.path_ = candidate;
        w.header_ = std::move(c->header.bytes);
        // From here the writer owns the descriptor and closes it.
        w.fd_ = fd;
        w.base_nonce_ = c->header.base_nonce;
        w.next_ = c->next;
        return w;
    }
    return err(fmt::format("open {}: every continuation file is damaged", path.string()));
}

// Returns the text that could be opened even when the file is damaged, with the reason in
// `damage`; a bad header or a failed key derivation is an error. A chunk that did not open leaves
// no mark in the text.
Result<WorkingChunks> read_working_chunks(std::string_view bytes, const sealed::KeyMaterial& ikm) {
    WorkingChunks out;
    if (bytes.empty()) return out;
    auto h = parse_working_header(bytes);
    if (!h) return std::move(h).take_error();
    auto key = derive_working_key(h->salt, ikm);
    if (!key) return std::move(key).take_error();
    // Enough for the whole text, as the plaintext is shorter than its sealed form.
    out.plaintext.reserve(bytes.size());
    const ChunkWalk walk =
        walk_chunks(bytes, *h, *key, [&](const std::string& p) { out.plaintext += p; }, /*skip_damaged=*/true);
    // Plain `end` sets no damage, so a file with a torn tail reads as the chunks before it.
    if (walk.stop == ChunkStop::impossible_length) out.damage = std::string(kWorkingImpossibleLength);
    if (walk.stop == ChunkStop::undecryptable) out.damage = std::string(kWorkingUndecryptable);
    if (walk.stop == ChunkStop::too_many_tiny) out.damage = std::string(kWorkingTooManyTinyChunks);
    return out;
}

// A missing file is an error here, unlike in read_working_file.
Result<WorkingChunks> read_working_chunks_file(const fs::path& path, const sealed::KeyMaterial& ikm) {
    auto bytes = read_whole(path);
    if (!bytes) return err(fmt::format("open {}: {}", path.string(), bytes.error()));
    return read_working_chunks(*bytes, ikm);
}

// Gives the whole text or an error, where read_working_chunks would return what it could open. A
// missing or zero-length file gives an empty optional, while one holding just a header gives an
// empty string.
Result<std::optional<std::string>> read_working_file(const fs::path& path,
                                                     const sealed::KeyMaterial& ikm) {
    bool missing = false;
    auto bytes = read_whole(path, &missing);
    if (!bytes) {
        if (missing) return std::optional<std::string>();
        return err(fmt::format("open {}: {}", path.string(), bytes.error()));
    }
    if (bytes->empty()) return std::optional<std::string>();
    auto chunks = read_working_chunks(*bytes, ikm);
    if (!chunks) return std::move(chunks).take_error();
    if (chunks->damage) return err(std::move(*chunks->damage));
    return std::optional<std::string>(std::move(chunks->plaintext));
}

// The writer is made with the first line, so `pending` stays empty until there is something to
// compress. The newline is added here, so the line should come without one.
Result<void> append_line_to_member(std::optional<gzip::Writer>& pending, std::string_view line) {
    if (!pending) pending.emplace(6);
    if (auto r = pending->write(line); !r) return r;
    return pending->write("\n");
}

fs::path session_work_dir(const fs::path& base, std::string_view name) {
    return base / "work" / fs::path(std::string(name));
}

bool is_tracked_dir_name(std::string_view name) { return equals_ignoring_ascii_case(name, "tracked"); }

bool is_working_file_path(const fs::path& path) {
    const std::string ext = path.extension().string();
    // The dot counts, so ".kvexw" is 6 characters. A quarantined idx-sessions.kvexw.bad has the
    // extension ".bad" and does not match.
    return ext.size() == 6 && equals_ignoring_ascii_case(std::string_view(ext).substr(1), "kvexw");
}

}  // namespace vx::recording
