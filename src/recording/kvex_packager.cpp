/*
 * Packs the gzip JSON-line working files of one finished recording into a single sealed container.
 * package_from writes the clear header to a temporary file, then feeds the source lines to
 * ContainerPacker, which drops those outside the recorded span, turns repeated catalogues into
 * references and collects the rest in a data and a meta builder. Builders are sealed as numbered
 * segments when they grow large, data also at the end of each source. The index goes last because
 * it lists the segments. The result is verified under its temporary name before it takes the
 * destination's.
 */
#include "recording/kvex_packager.hpp"

#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/gzip.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/gzip_lines.hpp"
#include "recording/file_io.hpp"
#include "recording/kvex_format.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/kvex_verify.hpp"

namespace vx::recording {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::size_t kFlushThreshold = 0x800000;
// Counts the JSON text of distinct catalogues before compression, over the whole container;
// repeats are not counted.
constexpr std::size_t kCatalogueBudget = 0x4000000;
constexpr std::size_t kOutOfSpanMemory = 8;

// The recorder writes catalogues as "tles", older recordings as "satellites": both are one kind
// for de-duplication, references and the out-of-span memory.
bool is_catalogue_kind(std::string_view kind) { return kind == "satellites" || kind == "tles"; }

// meta picks the builder a line goes to; frame makes it count as an event and puts its time in the
// index.
struct LineClass {
    bool meta = false;
    bool frame = false;
};

// Catalogues are both: kept in the meta segments, yet indexed as frames. Scene and camera lines
// are meta without a frame time; a kind not named here is plain data that counts as a line only.
LineClass classify(std::string_view kind) {
    if (kind == "aircraft" || kind == "ships" || kind == "ground") return {false, true};
    if (is_catalogue_kind(kind)) return {true, true};
    if (kind == "scene" || kind == "camera") return {true, false};
    return {false, false};
}

std::string ts_key(std::string_view kind) {
    return is_catalogue_kind(kind) ? "satellites" : std::string(kind);
}

std::optional<std::int64_t> as_i64(const bj::value* v) {
    if (v && v->is_int64()) return v->get_int64();
    return std::nullopt;
}

struct SegmentBuilder {
    gzip::Writer gz{6};
    std::optional<std::int64_t> t0, t1;
    std::uint64_t lines = 0;
    std::uint64_t events = 0;
    std::set<std::string> kinds;
    std::map<std::string, std::vector<std::int64_t>> ts;

    // The newline is written separately, so `text` must come without one. The time bounds are a
    // running minimum and maximum, since lines may arrive out of order. Both are set as soon as
    // one line is in, which seal_segment relies on.
    Result<void> add_line(std::string_view text, std::string_view kind, std::int64_t t, bool frame) {
        if (auto r = gz.write(text); !r) return err(fmt::format("compress: {}", r.error()));
        if (auto r = gz.write("\n"); !r) return err(fmt::format("compress: {}", r.error()));
        ++lines;
        t0 = t0 ? std::min(*t0, t) : t;
        t1 = t1 ? std::max(*t1, t) : t;
        kinds.emplace(kind);
        if (frame) {
            ++events;
            ts[ts_key(kind)].push_back(t);
        }
        return ok();
    }
};

class ContainerPacker {
public:
    ContainerPacker(int fd, std::uint64_t pos, std::string header_block, sealed::Nonce base,
                    sealed::Key key, std::int64_t started, std::int64_t ended,
                    std::optional<std::string> domain, std::string session_id)
        : fd_(fd), pos_(pos), header_(std::move(header_block)), base_(base), key_(key),
          started_(started), ended_(ended), domain_(std::move(domain)), id_(std::move(session_id)) {}

    // Remembered catalogues and pulls belong to one source file. The record of stored catalogues
    // is not cleared, so a later file can refer to one from an earlier file.
    void start_file() {
        out_of_span_.clear();
        pulled_.clear();
    }

    // Lines that are empty, do not parse, or have no integer time other than 0 are skipped without
    // an error. After the first failure it does nothing, since the line callback returns nothing
    // that could report it; package_from looks at failure() after each file.
    void route(std::string_view line) {
        if (line.empty() || failure_) return;
        if (domain_) {
            // Every line of a per-object file is a frame: only its time is needed, not its value.
            const auto t = json::top_level_int64(line, "t");
            if (!t || *t == 0) return;
            SegmentBuilder& b = *domain_ == "satellites" ? meta_ : data_;
            record(b.add_line(line, *domain_, *t, true));
            if (!failure_) flush_full_segment();
            return;
        }
        auto parsed = json::parse(line);
        if (!parsed || !parsed->is_object()) return;
        const bj::object& obj = parsed->get_object();
        const auto t = as_i64(obj.if_contains("t"));
        if (!t || *t == 0) return;

        std::string kind;
        if (const bj::value* k = obj.if_contains("kind"); k && k->is_string()) kind = k->get_string();
        const bool catalogue = is_catalogue_kind(kind);
        const bj::value* ref = obj.if_contains("ref");

        if (*t < started_ || *t > ended_) {
            // The span includes both ends. A full catalogue from outside it is remembered, since a
            // line inside may refer to it; a reference or another kind is just dropped. With 8
            // held, a new time pushes out the earliest one, which the map's order puts first.
            if (catalogue && !ref) {
                if (!out_of_span_.count(*t) && out_of_span_.size() >= kOutOfSpanMemory)
                    out_of_span_.erase(out_of_span_.begin());
                out_of_span_[*t] = std::string(line);
            }
            return;
        }
        if (catalogue) {
            if (const auto r = as_i64(ref)) {
                // Brings the target of an in-span reference into the container, once per file, as
                // a meta line ahead of the reference itself, which is written further down. It is
                // added with frame false: its time lies outside the span, so it is neither counted
                // as an event nor listed in ts, though it does widen the segment's t0 and t1.
                if ((*r < started_ || *r > ended_) && pulled_.insert(*r).second) {
                    if (auto it = out_of_span_.find(*r); it != out_of_span_.end()) {
                        record(meta_.add_line(it->second, "satellites", *r, false));
                        if (failure_) return;
                    }
                }
            } else if (!ref) {
                switch (store_or_refer(obj, *t)) {
                    case Decision::keep: break;
                    case Decision::drop: return;
                    case Decision::refer: {
                        // A catalogue at 5000 equal to the one kept at 1000 becomes
                        // {"t":5000,"kind":"satellites","ref":1000}. It still counts as a frame,
                        // so the index lists 5000.
                        const std::string text =
                            fmt::format(R"({{"t":{},"kind":"satellites","ref":{}}})", *t, refer_to_);
                        record(meta_.add_line(text, "satellites", *t, true));
                        return;
                    }
                }
            }
        }
        const LineClass c = classify(kind);
        record((c.meta ? meta_ : data_).add_line(line, kind, *t, c.frame));
        if (!failure_) flush_full_segment();
    }

    // Takes the builder out and puts an empty one in its place before the later steps can fail.
    // Without lines it does nothing, so the calls at the end of a source and of the run may follow
    // each other and leave no empty segment.
    Result<void> seal_segment(bool meta) {
        SegmentBuilder b = std::move(meta ? meta_ : data_);
        (meta ? meta_ : data_) = SegmentBuilder{};
        if (b.lines == 0) return ok();
        if (segments_.size() >= kKvexMaxSegments) return err("this recording has too many segments to index");
        auto compressed = b.gz.finish();
        if (!compressed) return err(fmt::format("compress: {}", compressed.error()));
        // The number is the segment's place in the list and also feeds its nonce and seal. AES-GCM
        // needs a different nonce for each block under one key, so segments may only be appended,
        // not renumbered.
        const auto i = static_cast<std::uint32_t>(segments_.size());
        const sealed::Nonce nonce = sealed::block_nonce(base_, i);
        std::string sealed_bytes = std::move(*compressed);
        if (auto r = sealed::seal_block(key_, header_, i, nonce, sealed_bytes); !r) return r;
        if (auto r = write_all(fd_, sealed_bytes); !r) return err(fmt::format("write segment: {}", r.error()));
        KvexSegment s;
        s.i = i;
        s.meta = meta;
        s.t0 = *b.t0;
        s.t1 = *b.t1;
        s.offset = pos_;
        s.len = sealed_bytes.size();
        s.nonce = base64::encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
        s.events = b.events;
        s.lines = b.lines;
        s.kinds.assign(b.kinds.begin(), b.kinds.end());
        s.ts = std::move(b.ts);
        pos_ += s.len;
        events_ += s.events;
        lines_ += s.lines;
        segments_.push_back(std::move(s));
        return ok();
    }

    // Call it once, after the last segment. The index is sealed under its own block number, and
    // its offset follows as eight clear little-endian bytes in the same write: an index at 1000
    // that seals to 300 bytes gives 1000 + 308 = 1308, the file size returned.
    Result<std::uint64_t> write_index(bool partial) {
        KvexIndex index;
        index.events = events_;
        index.lines = lines_;
        index.partial = partial;
        index.segments = segments_;
        auto gz = gzip::compress(encode_index(index), 6);
        if (!gz) return err(fmt::format("compress index: {}", gz.error()));
        std::string block = std::move(*gz);
        if (auto r = sealed::seal_block(key_, header_, sealed::kIndexBlock,
                                        sealed::block_nonce(base_, sealed::kIndexBlock), block);
            !r)
            return std::move(r).take_error();
        const std::uint64_t o = pos_;
        sealed::put_le64(block, o);
        if (auto r = write_all(fd_, block); !r) return err(fmt::format("write index: {}", r.error()));
        if (::fsync(fd_) != 0) return err(fmt::format("the recording could not be flushed to disk: {}", sys_error(errno)));
        return o + block.size();
    }

    const std::optional<std::string>& failure() const { return failure_; }
    std::uint64_t lines() const { return lines_; }
    std::uint64_t events() const { return events_; }
    std::size_t segment_count() const { return segments_.size(); }
    std::uint64_t dropped() const { return dropped_; }

private:
    enum class Decision { keep, refer, drop };

    Decision store_or_refer(const bj::object& obj, std::int64_t t) {
        const bj::value* data = obj.if_contains("data");
        if (!data) return Decision::keep;
        // Only the data member is compared, written out again as text, so spacing in the line and
        // the line's own time play no part.
        const std::string text = json::to_text(*data);
        const std::uint64_t h = std::hash<std::string_view>{}(text);
        if (auto it = catalogues_.find(h); it != catalogues_.end()) {
            // The same content at the same time would become a reference to itself, so such a line
            // is kept whole.
            if (it->second == t) return Decision::keep;
            refer_to_ = it->second;
            return Decision::refer;
        }
        if (catalogue_bytes_ + text.size() <= kCatalogueBudget) {
            catalogues_.emplace(h, t);
            catalogue_bytes_ += text.size();
            return Decision::keep;
        }
        log::info("kvex", "the satellite catalogues in this recording exceed {} MB of DISTINCT content; "
                          "dropping the rest and marking it partial",
                  64);
        // Only new content is dropped: a repeat of a stored catalogue still becomes a reference
        // after the budget is used up. The count makes package_from mark the index partial.
        ++dropped_;
        return Decision::drop;
    }

    void record(Result<void> r) {
        if (!r && !failure_) failure_ = r.error();
    }

    void flush_full_segment() {
        if (data_.gz.compressed_size() > kFlushThreshold) record(seal_segment(false));
        else if (meta_.gz.compressed_size() > kFlushThreshold) record(seal_segment(true));
    }

    int fd_;
    std::uint64_t pos_;
    std::string header_;
    sealed::Nonce base_;
    sealed::Key key_;
    std::int64_t started_, ended_;
    std::optional<std::string> domain_;
    std::string id_;
    SegmentBuilder meta_, data_;
    std::vector<KvexSegment> segments_;
    std::uint64_t events_ = 0, lines_ = 0;
    std::unordered_map<std::uint64_t, std::int64_t> catalogues_;
    std::size_t catalogue_bytes_ = 0;
    std::int64_t refer_to_ = 0;
    std::map<std::int64_t, std::string> out_of_span_;
    std::set<std::int64_t> pulled_;
    std::uint64_t dropped_ = 0;
    std::optional<std::string> failure_;
};

// Deletes the temporary file unless the run got as far as committing it.
struct TempGuard {
    ContainerTempFile& temp;
    // While set, an early return removes the temporary file; package_from clears it only after
    // verification.
    bool armed = true;
    ~TempGuard() {
        if (armed) discard_container_temp(temp);
    }
};

// A name that is not UTF-8 gives an empty key, which sorts before the others.
std::string name_key(const fs::path& p) {
    const std::string name = p.filename().string();
    return vx::is_utf8(name) ? name : std::string();
}

}  // namespace

Result<WorkingChunks> read_bucket_for_packaging(const fs::path& path, const sealed::KeyMaterial& ikm) {
    if (!is_working_file_path(path)) return err(fmt::format("{} is not an Vantorix working file", path.string()));
    return read_working_chunks_file(path, ikm);
}

// Tells ahead of packaging whether the header will fit, by building the longest one: the smallest
// int64 and the largest uint64 take 20 characters each, the zero bytes give base64 of the real
// lengths (24 and 16 characters), and partial adds its key. A field that package_from adds to the
// header must be added here too.
Result<void> check_header_fits(const PackageSource& session) {
    KvexHeader h;
    if (session.scene.is_object()) {
        if (const bj::value* d = session.scene.get_object().if_contains("recordedDomains"); d && d->is_array())
            for (const auto& e : d->get_array())
                if (e.is_string()) h.session.domains.emplace_back(e.get_string());
    }
    h.created = std::numeric_limits<std::int64_t>::min();
    h.session.id = session.id;
    h.session.name = session.name;
    h.session.started_ts = session.started_ts;
    h.session.ended_ts = std::numeric_limits<std::int64_t>::min();
    h.session.auto_ = session.auto_;
    h.session.scene = redact_secret_keys(session.scene);
    h.session.events = std::numeric_limits<std::uint64_t>::max();
    h.kdf.salt = base64::encode(std::string(16, '\0'));
    h.nonce = base64::encode(std::string(12, '\0'));
    h.partial = true;
    if (encode_header(h).size() >= 65536) return err(std::string(kHeaderTooLarge));
    return ok();
}

namespace {

// Where the packager gets a working file's chunks: read from disk, or handed over by a caller
// that has read them already.
using ChunkSource = std::function<Result<WorkingChunks>(const fs::path&)>;

Result<std::uint64_t> package_from(const PackageSource& session, const std::optional<std::string>& domain,
                                   const fs::path& dest, const PackageOptions& options, const ChunkSource& load) {
    if (!session.ended_ts) return err("that recording is still running - stop it first");
    std::vector<fs::path> sources;
    // Files that are gone are skipped and do not stop the build. A session that listed no files
    // and one whose files have all gone get different messages below.
    for (const auto& f : session.files) {
        std::error_code ec;
        if (fs::exists(fs::status(f, ec)) && !ec) sources.emplace_back(f);
    }
    if (session.files.empty())
        return err(fmt::format("\"{}\" never wrote anything - no layers were on while it ran.", session.name));
    if (sources.empty()) return err(fmt::format("\"{}\" has no recording files left to package", session.name));
    // The order decides which copy of a catalogue is stored and which become references. The
    // stable sort keeps the listed order for equal keys.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const fs::path& a, const fs::path& b) { return name_key(a) < name_key(b); });

    KvexHeader h;
    if (domain) {
        h.session.domains = {*domain};
    } else if (session.scene.is_object()) {
        if (const bj::value* d = session.scene.get_object().if_contains("recordedDomains"); d && d->is_array())
            for (const auto& e : d->get_array())
                if (e.is_string()) h.session.domains.emplace_back(e.get_string());
    }
    auto salt = options.random(16);
    if (!salt) return std::move(salt).take_error();
    auto nonce_bytes = options.random(12);
    if (!nonce_bytes) return std::move(nonce_bytes).take_error();
    const auto base = sealed::nonce_from_bytes(*nonce_bytes);
    if (salt->size() != 16 || !base) return err(std::string(sealed::kRandomUnavailable));
    h.created = options.clock->unix_s();
    h.session.id = session.id;
    h.session.name = session.name;
    h.session.started_ts = session.started_ts;
    h.session.ended_ts = *session.ended_ts;
    h.session.auto_ = session.auto_;
    h.session.scene = redact_secret_keys(session.scene);
    h.kdf.salt = base64::encode(*salt);
    h.nonce = base64::encode(*nonce_bytes);
    const std::string json = encode_header(h);
    // The length has to fit in the two bytes written below, low byte first: 300 is stored as 0x2C,
    // 0x01.
    if (json.size() >= 65536) return err(std::string(kHeaderTooLarge));
    std::string header_block(kKvexMagic);
    header_block.push_back(2);
    header_block.push_back(static_cast<char>(json.size() & 0xff));
    header_block.push_back(static_cast<char>(json.size() >> 8));
    header_block += json;

    auto temp = create_container_temp(dest);
    if (!temp) return std::move(temp).take_error();
    TempGuard guard{*temp};
    if (auto r = write_all(temp->fd, header_block); !r) return err(fmt::format("write header: {}", r.error()));
    auto key = sealed::derive_container_key(*salt, 2, options.ikm);
    if (!key) return std::move(key).take_error();

    // The packer starts at the offset after the header and gets the same bytes that were written,
    // since they go into the seal of each block. The header is therefore final from here on, and a
    // partial result is marked in the index alone.
    ContainerPacker packer(temp->fd, header_block.size(), header_block, *base, *key, session.started_ts,
                           *session.ended_ts, domain, session.id);
    bool partial = false;
    for (const auto& path : sources) {
        auto chunks = load(path);
        // A source that fails to load stops the build, while one decrypted in part goes on with
        // what was recovered and only marks the result.
        if (!chunks) {
            log::info("kvex", "{}: cannot read {} ({}) - aborting the build", session.id, path.string(),
                      chunks.error());
            return err(fmt::format("\"{}\" could not be saved as one file: {} could not be read ({}). Nothing "
                                   "was changed - the recording is still there and you can try again.",
                                   session.name, path.string(), chunks.error()));
        }
        if (chunks->damage) {
            log::info("kvex", "{}: {} only partly decrypted ({}); the container will be marked partial",
                      session.id, path.string(), *chunks->damage);
            partial = true;
        }
        packer.start_file();
        const auto outcome = read_gzip_lines_resync(
            chunks->plaintext, [&](std::string_view line) { packer.route(line); });
        if (outcome.first_error) partial = true;
        if (packer.failure()) return err(*packer.failure());
        // Data segments thus hold lines of one source; meta lines gather across sources until
        // their builder is full or the run ends.
        if (auto r = packer.seal_segment(false); !r) return std::move(r).take_error();
    }
    if (auto r = packer.seal_segment(false); !r) return std::move(r).take_error();
    if (auto r = packer.seal_segment(true); !r) return std::move(r).take_error();
    // lines() counts sealed lines only, so this test must come after both builders are sealed.
    if (packer.lines() == 0)
        return err(fmt::format("\"{}\" has nothing inside the span it recorded - there is nothing to save.",
                               session.name));
    if (partial) log::info("kvex", "{}: some source bytes were unreadable; packaged what survived", session.id);
    if (packer.dropped() > 0) {
        log::info("kvex", "{}: {} satellite catalogue(s) dropped at the meta budget; the container is partial",
                  session.id, packer.dropped());
        partial = true;
    }
    auto size = packer.write_index(partial);
    if (!size) return std::move(size).take_error();
    ::close(temp->fd);
    temp->fd = -1;
    if (options.before_verify) options.before_verify(temp->temp_path);
    // Verified under its temporary name, so a bad build never replaces a good container.
    if (auto v = verify_packaged_container(temp->temp_path, options.ikm); !v)
        return err(fmt::format("the saved recording did not verify and was removed ({})", v.error()));
    guard.armed = false;
    if (auto r = commit_container_temp(*temp, dest); !r) return std::move(r).take_error();
    log::info("kvex", "built {} ({} lines, {} frames, {} segments, {:.1f} MB)", dest.string(), packer.lines(),
              packer.events(), packer.segment_count(), static_cast<double>(*size) / 1048576.0);
    return *size;
}

}  // namespace

Result<std::uint64_t> package_recording(const PackageSource& session, const std::optional<std::string>& domain,
                                        const fs::path& dest, const PackageOptions& options) {
    return package_from(session, domain, dest, options,
                        [&](const fs::path& path) { return read_bucket_for_packaging(path, options.ikm); });
}

Result<std::uint64_t> package_tracked_domain(const PackageSource& session, const std::string& domain,
                                             const fs::path& dest, const PackageOptions& options) {
    return package_tracked_domain(session, domain, {}, dest, options);
}

Result<std::uint64_t> package_tracked_domain(const PackageSource& session, const std::string& domain,
                                             std::vector<ReadWorkingFile> read, const fs::path& dest,
                                             const PackageOptions& options) {
    if (domain != "ships" && domain != "ground" && domain != "aircraft" && domain != "satellites")
        return err(fmt::format("{} is not a domain that can be recorded per object", domain));
    // Chunks handed in are moved out on first use, which saves a copy; a path with none, or one
    // asked for a second time, is read from disk. `read` is captured by reference, which holds
    // because package_from calls the loader only while it runs.
    return package_from(session, domain, dest, options, [&](const fs::path& path) -> Result<WorkingChunks> {
        for (auto& r : read) {
            if (r.path == path && r.chunks) {
                WorkingChunks out = std::move(*r.chunks);
                r.chunks.reset();
                return out;
            }
        }
        return read_bucket_for_packaging(path, options.ikm);
    });
}

// A word matches anywhere in the key, after ASCII letters are lowered: "ApiKeyId" and "keyboard"
// both go, each with all that lies beneath it. Only keys are looked at; string values pass
// unchanged.
bj::value redact_secret_keys(const bj::value& value) {
    static constexpr std::string_view kSecret[] = {"key", "token", "secret", "password",
                                                   "credential", "apikey", "licence", "license"};
    if (const bj::object* o = value.if_object()) {
        bj::object out;
        for (const auto& [k, v] : *o) {
            std::string lower(k);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            bool secret = false;
            for (auto s : kSecret) secret = secret || lower.find(s) != std::string::npos;
            if (!secret) out.emplace(k, redact_secret_keys(v));
        }
        return out;
    }
    if (const bj::array* a = value.if_array()) {
        bj::array out;
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(redact_secret_keys(e));
        return out;
    }
    return value;
}

// Both fields have to agree: "tracked_ships" with objectType "ships" returns "tracked_ships",
// while the same kind with "aircraft" gives nothing.
std::optional<std::string> tracked_kind_of_scene(const bj::value& scene) {
    const bj::object* o = scene.if_object();
    if (!o) return std::nullopt;
    const bj::value* kind = o->if_contains("kind");
    const bj::value* type = o->if_contains("objectType");
    if (!kind || !type || !kind->is_string() || !type->is_string()) return std::nullopt;
    for (std::string_view d : {"ships", "ground", "aircraft", "satellites"}) {
        if (kind->get_string() == fmt::format("tracked_{}", d) && type->get_string() == d)
            return std::string(kind->get_string());
    }
    return std::nullopt;
}

std::optional<std::string> object_label_of_scene(const bj::value& scene) {
    const bj::object* o = scene.if_object();
    if (!o) return std::nullopt;
    const bj::value* label = o->if_contains("objectLabel");
    // An empty label counts as none.
    if (label && label->is_string() && !label->get_string().empty()) return std::string(label->get_string());
    return std::nullopt;
}

}  // namespace vx::recording
