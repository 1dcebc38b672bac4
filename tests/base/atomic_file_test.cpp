// Whole-file writes in one piece and in chunks: the bytes that arrive, and what is left on disk
// when the write cannot finish (the target untouched, no temporary file behind).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "core/core_test_support.hpp"

namespace vx {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::read_text;
using test::write_text;

std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(AtomicFile, StreamedTextArrivesWholeAcrossChunks) {
    TempDir dir;
    // Past three chunks of a megabyte, spilled after every record, and a tail shorter than a chunk.
    std::string expected;
    const auto record = [](int i) { return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(37, 'x') + "\"}"; };
    for (int i = 0; i < 70'000; ++i) expected += record(i);
    const fs::path target = dir.path() / "out.json";
    write_text(target, "old");
    int spills = 0;
    auto r = write_file_atomic_streamed(target, [&](std::string& out, const std::function<void()>& spill) {
        for (int i = 0; i < 70'000; ++i) {
            out += record(i);
            spill();
            ++spills;
            EXPECT_LT(out.size(), (1u << 20) + 128) << "the buffer never holds much more than a chunk";
        }
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(spills, 70'000);
    EXPECT_EQ(read_text(target), expected);
    EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(AtomicFile, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    struct Case {
        const char* what;
        bool folder_in_place;  // a folder where the file goes: the rename fails
        bool missing_folder;   // the folder itself is missing: the create fails
        const char* error;
    };
    const Case cases[] = {
        {"rename over a folder", true, false, "cannot replace"},
        {"no such folder", false, true, "cannot create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = c.missing_folder ? dir.path() / "gone" / "out.json" : dir.path() / "out.json";
        if (c.folder_in_place) fs::create_directories(target / "inside");
        for (const bool streamed : {false, true}) {
            auto r = streamed ? write_file_atomic_streamed(target, [](std::string& out, const std::function<void()>& spill) {
                out.assign(3u << 20, 'y');
                spill();
            })
                              : write_file_atomic(target, "bytes");
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            if (c.folder_in_place) {
                EXPECT_TRUE(fs::is_directory(target / "inside"));
                EXPECT_EQ(files_in(dir.path()), 1u) << "the temporary file was removed";
            } else {
                EXPECT_FALSE(fs::exists(target.parent_path()));
            }
        }
    }
}

TEST(AtomicFile, ReadFileGivesTheBytesAsWritten) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 200'000; ++i) bytes += static_cast<char>(i * 7 % 256);
    const fs::path f = dir.path() / "b.bin";
    ASSERT_TRUE(write_file_atomic(f, bytes));
    auto back = read_file(f);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
    EXPECT_FALSE(read_file(dir.path() / "none"));
}

}  // namespace
}  // namespace vx
