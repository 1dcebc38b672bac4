/*
 * Tests the sealing of numbered blocks: how a nonce is made for each block number, how a key is
 * derived from salt, version and key material, and how a block is sealed and opened in place.
 * Sealing turns the string into ciphertext with a tag behind it, and opening it must fail when the
 * number, header or key differs. Keys and nonces are computed first and then passed to both
 * directions, so each test can change one input at a time.
 */
#include "base/sealed_block.hpp"

#include <gtest/gtest.h>

#include "support/recording_support.hpp"

namespace vx::sealed {
namespace {

// The bytes run from 0x20 to 0x2b, all different, so a change at the wrong position cannot go
// unnoticed.
Nonce base_nonce() {
    Nonce n{};
    for (int i = 0; i < 12; ++i) n[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x20 + i);
    return n;
}

TEST(SealedBlock, BlockNonceXorsTheLastFourBytesLittleEndian) {
    const Nonce base = base_nonce();
    EXPECT_EQ(block_nonce(base, 0), base);
    // The index block's number flips every bit of the last four bytes, and the first eight stay as
    // they are.
    Nonce inverted = base;
    for (int i = 8; i < 12; ++i) inverted[static_cast<std::size_t>(i)] ^= 0xff;
    EXPECT_EQ(block_nonce(base, kIndexBlock), inverted);
    Nonce mixed = base;
    // 0x01020304 in little-endian order is 04 03 02 01, so byte 8 changes from 0x28 to 0x2c.
    mixed[8] ^= 0x04;
    mixed[9] ^= 0x03;
    mixed[10] ^= 0x02;
    mixed[11] ^= 0x01;
    EXPECT_EQ(block_nonce(base, 0x01020304), mixed);
}

TEST(SealedBlock, OpensOnlyUnderItsOwnNumberHeaderKeyAndLabel) {
    const auto ikm = test::test_key_material();
    const Key key = *derive_container_key("0123456789abcdef", 2, ikm);
    const std::string header = R"(KVEX..{"a":1})";
    std::string block = "recorded lines";
    ASSERT_TRUE(seal_block(key, header, 5, block_nonce(base_nonce(), 5), block));
    EXPECT_EQ(block.size(), 14u + kTagLen);

    auto opens = [&](const Key& k, std::string_view h, std::uint32_t n) {
        // Opens a copy, because open_block works in place and the sealed block is needed again for
        // the next attempt. The nonce stays that of block 5 even when n is 6, so the refusal must
        // come from the block number itself and not from a different nonce.
        std::string copy = block;
        return open_block(k, h, n, block_nonce(base_nonce(), 5), copy).ok() && copy == "recorded lines";
    };
    EXPECT_TRUE(opens(key, header, 5));
    EXPECT_FALSE(opens(key, header, 6));
    EXPECT_FALSE(opens(key, R"(KVEX..{"a":2})", 5));
    // This salt differs only in the case of its last letter. The next line keeps salt and key
    // material but derives the key under another label.
    EXPECT_FALSE(opens(*derive_container_key("0123456789abcdeF", 2, ikm), header, 5));
    EXPECT_FALSE(opens(*derive_key("0123456789abcdef", ikm, kLabelWorking), header, 5));

    std::string bad = block;
    auto r = open_block(key, header, 6, block_nonce(base_nonce(), 5), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kOpenFailed);
}

TEST(SealedBlock, EmptyPlaintextSealsToTheTagAlone) {
    const Key key = *derive_container_key("salt", 2, test::test_key_material());
    std::string block;
    ASSERT_TRUE(seal_block(key, "h", 0, base_nonce(), block));
    EXPECT_EQ(block.size(), kTagLen);
    ASSERT_TRUE(open_block(key, "h", 0, base_nonce(), block));
    EXPECT_TRUE(block.empty());
    // Anything shorter than the tag cannot hold one, so every such length, zero included, must
    // give an error and not a read past the end.
    for (std::size_t n = 0; n < kTagLen; ++n) {
        std::string short_block(n, 'x');
        EXPECT_FALSE(open_block(key, "h", 0, base_nonce(), short_block)) << n;
    }
}

TEST(SealedBlock, VersionsAndSaltLengthsGiveTheirOwnKeys) {
    const auto ikm = test::test_key_material();
    EXPECT_NE(*derive_container_key("0123456789abcdef", 1, ikm), *derive_container_key("0123456789abcdef", 2, ikm));
    // An empty salt and one of 100 bytes are both accepted, so derivation does not insist on the
    // usual 16 characters.
    EXPECT_TRUE(derive_container_key("", 2, ikm));
    EXPECT_TRUE(derive_container_key(std::string(100, 's'), 2, ikm));
    EXPECT_NE(*derive_container_key("0123456789abcdef", 2, ikm),
              *derive_container_key("0123456789abcdef", 2, builtin_recording_key_material()));
}

TEST(SealedBlock, KeyMaterialSettingTakesExactlySixtyFourHexDigits) {
    // The digits mix lower and upper case, and both must be read alike. The two refusals below
    // separate a wrong length from a right length with letters that are not hex.
    const auto k = key_material_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F");
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, test::test_key_material());
    EXPECT_FALSE(key_material_from_hex("00"));
    EXPECT_FALSE(key_material_from_hex(std::string(64, 'g')));
}

}  // namespace
}  // namespace vx::sealed
