// The working file (.kvexw): the encrypted, append-only file in which recording keeps everything
// before it is packaged: a session's 15-minute bucket files, per-object tracking files and the two
// catalogues. A fixed 33-byte header ("KVSW", version 1, 16-byte salt, 12-byte base nonce) is
// followed by chunks, each a little-endian u32 length and one sealed block written with a single
// write, so a crash can damage only the last chunk. See docs/recording-format.md.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/gzip.hpp"
#include "base/result.hpp"
#include "base/sealed_block.hpp"

namespace vx::recording {

inline constexpr std::size_t kWorkingHeaderLen = 33;
inline constexpr std::uint32_t kMaxChunkBody = 0x8000000;         // n, ciphertext plus tag
inline constexpr std::size_t kMaxChunkPlaintext = 0x7FFFFF1 - 1;  // 134,217,712 bytes
inline constexpr std::uint32_t kNoMoreChunks = 0xFFFFFFFFu;

inline constexpr std::string_view kWorkingImpossibleLength =
    "a chunk of this working file has an impossible length";
// Chunks too small to hold a gzip member (which is at least 20 bytes) that a reader passes over
// before it stops: the writer never makes one but the single chunk of an empty catalogue, and a
// file of nothing else would cost a decryption per 20 bytes.
inline constexpr std::uint32_t kMaxTinyChunks = 64;
inline constexpr std::size_t kTinyChunkPlaintext = 20;
inline constexpr std::string_view kWorkingTooManyTinyChunks =
    "this working file holds too many empty chunks - it was not written by Vantorix";
inline constexpr std::string_view kWorkingUndecryptable =
    "part of this recording's working data could not be decrypted - it was modified, or it was "
    "not written by Vantorix";

// Where keys and fresh salts come from; the defaults are the key-material setting and the
// operating system's generator.
struct WorkingSealing {
    sealed::KeyMaterial ikm = sealed::recording_key_material();
    sealed::RandomSource random = sealed::os_random_bytes;
};

struct WorkingHeader {
    std::string bytes;  // the 33 header bytes
    std::string salt;   // 16 bytes
    sealed::Nonce base_nonce{};
};

Result<WorkingHeader> new_working_header(const WorkingSealing& sealing = {});
// Checks in order: length ("this working file is truncated"), magic ("this is not an Vantorix
// working file"), version ("working file version {} is not supported").
Result<WorkingHeader> parse_working_header(std::string_view bytes);
Result<sealed::Key> derive_working_key(std::string_view salt,
                                       const sealed::KeyMaterial& ikm = sealed::recording_key_material());

// Replaces the whole file with a fresh header and one chunk (the catalogues), through a temp file
// beside it and a rename.
Result<void> create_working_file(const std::filesystem::path& path, std::string_view plaintext,
                                 const WorkingSealing& sealing = {});

// An open working file ready for appending; single owner, closed when dropped.
class WorkingFileWriter {
public:
    WorkingFileWriter(WorkingFileWriter&&) noexcept;
    WorkingFileWriter& operator=(WorkingFileWriter&&) noexcept;
    WorkingFileWriter(const WorkingFileWriter&) = delete;
    WorkingFileWriter& operator=(const WorkingFileWriter&) = delete;
    ~WorkingFileWriter();

    // Seals and appends one chunk in one write. An empty plaintext writes nothing. On failure the
    // chunk number stays; a partly written chunk is cut by the next open for appending.
    Result<void> append(std::string plaintext);

    // The file really written: the path that was asked for, or a continuation beside it when that
    // file was damaged (see open_working_file_for_append). Owners list this path.
    const std::filesystem::path& path() const { return path_; }
    std::uint32_t next_chunk() const { return next_; }

private:
    friend Result<WorkingFileWriter> open_working_file_for_append(const std::filesystem::path&,
                                                                  const WorkingSealing&);
    WorkingFileWriter() = default;
    sealed::Key key_{};
    std::filesystem::path path_;
    std::string header_;
    int fd_ = -1;
    sealed::Nonce base_nonce_{};
    std::uint32_t next_ = 0;
};

// Opens a working file for appending: a missing or empty file gets a fresh header; an existing one
// keeps its header, loses a torn tail (1 to 3 stray bytes, or a last chunk whose length promises
// more than remains) and resumes at the number of complete chunks. A file that holds damage a
// reader stops at (an impossible length field, or a chunk that does not open) is left exactly as
// it is and the writer continues in the continuation file "<stem>_2.kvexw" ("_3", ... when that
// one is damaged too), so that nothing readable is cut and no append lands where no reader goes.
Result<WorkingFileWriter> open_working_file_for_append(const std::filesystem::path& path,
                                                       const WorkingSealing& sealing = {});

// The continuation of a working file: "<stem>_<k>.kvexw" beside it (k >= 2). Sorted by name it
// comes right after the file it continues.
std::filesystem::path working_continuation_path(const std::filesystem::path& path, unsigned k);

struct WorkingChunks {
    std::string plaintext;              // the chunks that opened, in file order
    std::optional<std::string> damage;  // a chunk that did not open, or why reading stopped early
};

// The lenient reader (packaging, playback of raw files): every chunk that opens, plus the damage
// text. A chunk that does not open is passed over (its length field still leads to the next
// one); an impossible length ends the reading, since nothing behind it can be found.
Result<WorkingChunks> read_working_chunks(std::string_view bytes,
                                          const sealed::KeyMaterial& ikm = sealed::recording_key_material());
Result<WorkingChunks> read_working_chunks_file(const std::filesystem::path& path,
                                               const sealed::KeyMaterial& ikm = sealed::recording_key_material());
// The strict reader (catalogues): nothing for a missing or empty file; damage is an error.
Result<std::optional<std::string>> read_working_file(const std::filesystem::path& path,
                                                     const sealed::KeyMaterial& ikm = sealed::recording_key_material());

// Adds one line and a newline to the pending gzip member, starting one (level 6) when none is
// pending. The owner finishes the member and appends it as the next chunk.
Result<void> append_line_to_member(std::optional<gzip::Writer>& pending, std::string_view line);

// <base>/work/<name>: the folder of one session's bucket files.
std::filesystem::path session_work_dir(const std::filesystem::path& base, std::string_view name);
// "tracked" in any ASCII case: the per-object tracking folder, never a session.
bool is_tracked_dir_name(std::string_view name);
// The extension is "kvexw" in any ASCII case.
bool is_working_file_path(const std::filesystem::path& path);

}  // namespace vx::recording
