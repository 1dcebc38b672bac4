// The sealed offline copy of the camera catalogue: its layout, and every damaged or foreign file
// refused with its own text.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "cameras/catalog_cache.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vx::cameras {
namespace {

namespace bj = boost::json;

// Salt bytes 0x10.., nonce bytes 0x40..: files come out byte for byte.
sealed::RandomSource fixed_random() {
    // The counter lives inside the returned lambda, so each fixed_random() starts over: the first
    // request yields the 0x10 run, later ones the 0x40 run. The layout test relies on the salt
    // being requested before the nonce. A request for 16 bytes gives 0x10 to 0x1F, and a following
    // one for 12 gives 0x40 to 0x4B.
    return [n = 0](std::size_t count) mutable -> Result<std::string> {
        std::string out;
        const char base = n++ == 0 ? 0x10 : 0x40;
        for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(base + i));
        return out;
    };
}

// 32 bytes, the length install_specific_bytes returns. It has to stand before sealed_file, which
// uses it as a default argument.
const std::string kInstall(32, 'i');

// With fixed random bytes the same document, time and installation give the same file. A failed
// seal is recorded as a test failure and comes back as an empty string, so the error result is not
// dereferenced.
std::string sealed_file(const bj::value& doc, std::int64_t now = 1'700'000'000, std::string install = kInstall) {
    auto f = seal_catalog(doc, {std::move(install), now, fixed_random()});
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
    return f.ok() ? *f : std::string();
}

// The 61 fixed bytes are 8 of magic, 1 of version, 16 of salt, 12 of nonce and 8 of save time, 45
// in all, then a 16-byte tag after the ciphertext. Fields therefore start at 0, 8, 9, 25 and 37,
// and the ciphertext at 45.
TEST(CatalogCache, WritesTheDocumentedLayoutAndOpensIt) {
    const auto doc = *json::parse(R"({"z":1,"cameras":[{"name":"b","id":"a"}]})");
    // Each low byte of this time differs, so the check at offset 37 can tell little-endian order
    // from any other.
    const std::string file = sealed_file(doc, 0x0102030405);
    const std::string text = catalog_text(doc);
    // The text to be sealed has its keys sorted at both levels: "cameras" moves ahead of "z", and
    // "id" ahead of "name".
    EXPECT_EQ(text, R"({"cameras":[{"id":"a","name":"b"}],"z":1})");
    ASSERT_EQ(file.size(), 61 + text.size());
    EXPECT_EQ(file.substr(0, 8), "VTXCATC1");
    EXPECT_EQ(file[8], 1);
    EXPECT_EQ(static_cast<unsigned char>(file[9]), 0x10);
    EXPECT_EQ(static_cast<unsigned char>(file[25]), 0x40);
    // The explicit length 8 is needed because a plain literal would end at its first zero byte.
    EXPECT_EQ(file.substr(37, 8), std::string("\x05\x04\x03\x02\x01\0\0\0", 8));
    EXPECT_EQ(file.find("cameras"), std::string::npos) << "the text is encrypted";
    auto opened = load_catalog_cache(file, kInstall);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Boost.JSON compares objects without regard to key order, so the reopened document equals the
    // original although its keys were sorted on the way.
    EXPECT_EQ(opened->doc, doc);
    EXPECT_EQ(opened->saved_unix, 0x0102030405u);
    // Before 1970: saved as 0.
    EXPECT_EQ(sealed_file(doc, -5).substr(37, 8), std::string(8, '\0'));
}

TEST(CatalogCache, RefusesEveryDamagedOrForeignFile) {
    const auto doc = *json::parse(R"({"cameras":[{"id":"a"}]})");
    const std::string good = sealed_file(doc);
    // Works on a copy, so each case carries exactly one changed bit and the good file remains
    // usable for the next.
    auto flip = [&](std::size_t at) {
        std::string f = good;
        f[at] = static_cast<char>(f[at] ^ 0x01);
        return f;
    };
    // One text covers whatever the tag check catches, whether the installation, the header or the
    // sealed bytes differ. The reader is not told which of them it was.
    const std::string integrity(kCacheIntegrityText);
    struct Case {
        const char* what;
        std::string file;
        std::string install;
        std::string text;
    };
    // The version byte is looked at before the tag. Were the order reversed, this changed header
    // would give the integrity text instead of naming version 2.
    std::string v2 = good;
    v2[8] = 2;
    // The sealed text is 24 bytes long, so the file has 85: ciphertext at 45 to 68, tag at 69 to
    // 84. Offset 3 falls in the magic, 12 in the salt, 40 in the save time and 50 in the
    // ciphertext. 60 bytes is one below the minimum, while the file cut to 84 passes the length
    // check and fails at its tag.
    const Case cases[] = {
        {"60 bytes", good.substr(0, 60), kInstall, "cache truncated"},
        {"one letter of the magic", flip(3), kInstall, "not a catalogue cache"},
        {"version 2", v2, kInstall, "cache version 2 is not 1"},
        {"another installation", good, std::string(32, 'j'), integrity},
        {"the save time", flip(40), kInstall, integrity},
        {"the salt", flip(12), kInstall, integrity},
        {"the ciphertext", flip(50), kInstall, integrity},
        {"the tag", flip(good.size() - 1), kInstall, integrity},
        {"cut short", good.substr(0, good.size() - 1), kInstall, integrity},
    };
    for (const auto& c : cases) {
        auto r = load_catalog_cache(c.file, c.install);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.text) << c.what;
    }
}

// Pins the minimum length as inclusive. The tag is valid here, so the refusal can come only from
// parsing the empty text. The file is built by hand because even the smallest JSON document has
// some text.
TEST(CatalogCache, ASealOfAnEmptyTextPassesTheLengthCheckAndFailsAsJson) {
    // 61 bytes: the header, no ciphertext, the tag of nothing.
    auto key = derive_catalog_cache_key(std::string(16, 's'), kInstall);
    ASSERT_TRUE(key.ok());
    // The header must hold the same salt and nonce that the key and the seal use, in the file's
    // field order, since its bytes are sealed along with the body.
    std::string header = "VTXCATC1";
    header.push_back(1);
    header += std::string(16, 's') + std::string(12, 'n');
    sealed::put_le64(header, 7);
    std::string body;
    // The body goes in empty and comes back holding just the 16-byte tag, which makes 45 + 16 =
    // 61.
    ASSERT_TRUE(sealed::seal_single_block(*key, header, *sealed::nonce_from_bytes(std::string(12, 'n')), body).ok());
    const std::string file = header + body;
    ASSERT_EQ(file.size(), 61u);
    auto r = load_catalog_cache(file, kInstall);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("cache json: ")) << r.error();
}

// No random source is passed, so the default one is at work. Document, installation and save time
// are equal in both saves, which leaves the salt and nonce as the cause of any difference.
TEST(CatalogCache, SavesAFreshSealEachTimeIntoADataRootItCreates) {
    test::TempDir tmp;
    test::LogCapture log;
    const auto root = tmp.path() / "a" / "b";
    const auto doc = *json::parse(R"({"cameras":[]})");
    ASSERT_TRUE(save_catalog_cache(root, doc, {kInstall, 5}).ok());
    auto first = read_file(root / "catalog-cache.bin");
    ASSERT_TRUE(save_catalog_cache(root, doc, {kInstall, 5}).ok());
    auto second = read_file(root / "catalog-cache.bin");
    ASSERT_TRUE(first.ok() && second.ok());
    // 28 bytes from offset 9 cover the 16 of salt and 12 of nonce and stop before the save time at
    // 37.
    EXPECT_NE(first->substr(9, 28), second->substr(9, 28)) << "salt and nonce are new for every save";
    EXPECT_NE(first->substr(45), second->substr(45));
    // The text {"cameras":[]} has 14 bytes, and 61 + 14 = 75, so the log reports the size of the
    // whole file.
    EXPECT_EQ(log.matching("[catalog] cached 75 bytes for offline use").size(), 2u);
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root)) ++files;
    EXPECT_EQ(files, 1u) << "no temporary left behind";
}

// The eight documents differ in size, from 2000 to 16000 cameras, so a file mixed from two saves
// would not pass the tag check. Which save wins is left open.
TEST(CatalogCache, ConcurrentSavesEachLeaveAWholeFile) {
    test::TempDir tmp;
    test::LogCapture log;
    std::vector<std::thread> savers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is shared by reference and outlives them thanks to the joins below.
        savers.emplace_back([&, i] {
            bj::array cams;
            for (int k = 0; k < 2000 * (i + 1); ++k) cams.push_back(bj::object{{"id", std::to_string(k)}});
            if (!save_catalog_cache(tmp.path(), bj::object{{"cameras", std::move(cams)}}, {kInstall, 5})) ++failed;
        });
    }
    // Joining comes first so that the counter and the file are final when read, and because
    // destroying a joinable std::thread ends the program.
    for (auto& t : savers) t.join();
    EXPECT_EQ(failed.load(), 0);
    auto file = read_file(tmp.path() / "catalog-cache.bin");
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(load_catalog_cache(*file, kInstall).ok()) << "the file is one save's, whole";
}

// The key material is shared by the whole process, so a file sealed under one setting fails its
// tag check under another, even with the right installation bytes.
TEST(CatalogCache, TheKeyMaterialIsASetting) {
    const auto doc = *json::parse(R"({"cameras":[]})");
    const std::string file = sealed_file(doc);
    const auto before = catalog_key_material();
    sealed::KeyMaterial other{};
    other.fill(7);
    set_catalog_key_material(other);
    auto r = load_catalog_cache(file, kInstall);
    // Restored before the first assertion: ASSERT_FALSE leaves the test on failure, and later
    // tests would then run with the changed material.
    set_catalog_key_material(before);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kCacheIntegrityText);
    // The same file opens again once the old material is back, so the refusal came from the
    // setting and not from the file.
    EXPECT_TRUE(load_catalog_cache(file, kInstall).ok());
}

// The second call must return what the first one stored. Fresh bytes on each call would make every
// earlier cache file unreadable.
TEST(CatalogCache, InstallBytesAreMadeOncePrivatelyAndKept) {
    test::TempDir tmp;
    auto a = install_specific_bytes(tmp.path());
    auto b = install_specific_bytes(tmp.path());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(*a, *b);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "install-id.bin").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vx::cameras
