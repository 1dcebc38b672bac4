/*
 * Checks the path from a raw NMEA line to a decoded AIS message: the sentence parser verifies and
 * splits the line, the assembler joins the payloads of multi-part messages, and the decoder turns
 * a payload into a position, static data, a skipped type or a refusal. Most payloads are built by
 * an encoder from field values, then cut or altered to hit one limit at a time. The assembler
 * keeps state between calls and gets its time as an argument, so its tests depend on the order of
 * calls and never wait. The last test runs all three steps in a row.
 */
#include "ships/nmea_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeworld/ais_encode.hpp"

namespace vx::ships::nmea {
namespace {

namespace enc = fakeworld::ais;

// A class A report as a receiver logged it: MMSI 477553000 moored at Seattle, course 51, heading 181.
constexpr const char* kRealTypeOne = "!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C";

std::string payload_of(const enc::BitWriter& w) { return w.armoured(); }

// Uses EXPECT because ASSERT needs a function that returns void. After a mismatch the caller gets
// a default position, so its own checks fail too instead of reading through a null pointer.
NordicPosition position_or_fail(std::string_view payload) {
    const DecodedAis d = decode_aivdm_payload(payload);
    const auto* p = std::get_if<NordicPosition>(&d);
    EXPECT_NE(p, nullptr) << "payload " << payload << " is not a position (variant " << d.index() << ")";
    return p ? *p : NordicPosition{};
}

NordicStatic static_or_fail(std::string_view payload) {
    const DecodedAis d = decode_aivdm_payload(payload);
    const auto* s = std::get_if<NordicStatic>(&d);
    EXPECT_NE(s, nullptr) << "payload " << payload << " is not static data (variant " << d.index() << ")";
    return s ? *s : NordicStatic{};
}

TEST(NmeaSentence, AcceptsAndRejectsLines) {
    const std::string good = kRealTypeOne;
    // The payload of this line starts at index 14, so index 20 below falls inside it and leaves
    // the field structure intact.
    std::string changed_payload = good;
    changed_payload[20] = 'A';  // one payload character differs: the checksum no longer matches
    const std::string upper_cs = enc::sentence("B52K>;h00Fc>jpUlNV@ikwpUoP06", 0, 1, 1, "", "B");
    std::string lower_cs = upper_cs;
    // The two checksum digits are the last two characters, as the sentence is built without a line
    // ending.
    for (std::size_t i = lower_cs.size() - 2; i < lower_cs.size(); ++i)
        lower_cs[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_cs[i])));
    // With digits alone, lower case would equal upper case and the case below would prove nothing.
    ASSERT_NE(lower_cs, upper_cs) << "the fixture's checksum must hold a letter";

    struct Case {
        std::string line;
        bool ok;
        const char* why;
    };
    // Lines with a bad field get a checksum computed over that same bad text. The checksum
    // therefore matches, and the refusal can come only from the field under test.
    const std::vector<Case> cases = {
        {good, true, "a real class A sentence"},
        {"  " + good + "\r\n", true, "surrounding white space"},
        {"\\s:2573345,c:1671620143*0B\\" + good, true, "a leading tag block"},
        {"\\" + good, true, "a lone leading backslash"},
        {"\\s:2573345*0B\\", false, "a tag block with nothing after it"},
        {lower_cs, true, "lower-case checksum digits"},
        {enc::sentence("15M67FC000G?ufbE`FepT@3n00Sa", 0, 1, 1, "", "A", "BSVDM"), true, "a base station's VDM"},
        {changed_payload, false, "one payload character changed"},
        {good.substr(0, good.size() - 3), false, "no checksum"},
        {good + "0", false, "three characters after the star"},
        {good.substr(0, good.size() - 1), false, "one character after the star"},
        {good.substr(0, good.size() - 2) + "G5", false, "a checksum that is not hexadecimal"},
        {enc::sentence("15M67FC000G?ufbE`FepT@3n00Sa", 0, 1, 1, "", "A", "AIVDO"), false, "own ship (VDO)"},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", false, "a GPS fix"},
        {"!" + std::string("AIVDM,1,1,,A") + "*" + enc::checksum_hex("AIVDM,1,1,,A"), false, "five fields"},
        {"!" + std::string("AIVDM,1,1,,A,1") + "*" + enc::checksum_hex("AIVDM,1,1,,A,1"), true, "six fields, no fill bits"},
        {"!" + std::string("AIVDM,256,1,,A,1,0") + "*" + enc::checksum_hex("AIVDM,256,1,,A,1,0"), false, "a count over 255"},
        {"!" + std::string("AIVDM,x,1,,A,1,0") + "*" + enc::checksum_hex("AIVDM,x,1,,A,1,0"), false, "a count that is not a number"},
        {"", false, "an empty line"},
        {"   ", false, "only blanks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_nmea_sentence(c.line).has_value(), c.ok) << c.why << ": " << c.line;
    }
}

// The count may carry a plus sign, and a leading tag block is dropped. The key joins the message
// identifier and the channel, here 7 and B, because the assembler tells messages apart by both.
TEST(NmeaSentence, SplitsTheFields) {
    const std::string line = "!" + std::string("AIVDM,+2,1,7,B,55?MbV02;H,0") + "*" +
                             enc::checksum_hex("AIVDM,+2,1,7,B,55?MbV02;H,0");
    const auto s = parse_nmea_sentence("\\c:1*00\\" + line);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total, 2);
    EXPECT_EQ(s->number, 1);
    EXPECT_EQ(s->key.text(), "7|B");
    EXPECT_EQ(s->payload, "55?MbV02;H");
}

// This line is a fixed literal and not made by the encoder, so a mistake shared by encoder and
// decoder would still show here. The negative longitude also covers sign extension.
TEST(NmeaDecode, RealClassAReport) {
    const auto s = parse_nmea_sentence(kRealTypeOne);
    ASSERT_TRUE(s);
    const NordicPosition p = position_or_fail(s->payload);
    EXPECT_EQ(p.mmsi, 477553000);
    EXPECT_TRUE(p.nav_status_valid);
    EXPECT_EQ(p.nav_status, 5u);
    EXPECT_NEAR(p.lat, 47.582833, 1e-5);
    EXPECT_NEAR(p.lon, -122.345833, 1e-5);
    EXPECT_TRUE(p.cog_valid);
    EXPECT_DOUBLE_EQ(p.cog, 51.0);
    EXPECT_TRUE(p.heading_valid);
    EXPECT_DOUBLE_EQ(p.heading, 181.0);
    EXPECT_TRUE(p.sog_valid);
    EXPECT_DOUBLE_EQ(p.sog, 0.0);
    EXPECT_TRUE(p.rot_valid);
    EXPECT_DOUBLE_EQ(p.rot, 0.0);
}

TEST(NmeaDecode, PositionFieldsAndTheirLimits) {
    struct Case {
        const char* what;
        enc::PositionFields f;
        bool position;  // false: Refused
        // May be null only where no position is expected; the loop leaves such a case before
        // calling it.
        void (*check)(const NordicPosition&);
    };
    // The raw values are scaled integers: speed 123 is 12.3 knots and course 2705 is 270.5
    // degrees. With INT64_MIN as the raw latitude, the encoder uses the 59.9 given in degrees.
    const enc::PositionFields base{1, 257012345, 0, 10, 123, 59.9, 10.7, INT64_MIN, 2705, 270};
    // Edits a copy of base, so each case differs from a valid report only in the fields it names
    // and no case affects another.
    auto with = [&](auto edit) {
        enc::PositionFields f = base;
        edit(f);
        return f;
    };
    // Latitude 91 goes in raw because positions count in 1/600000 of a degree: 91 * 600000 =
    // 54600000. A missing coordinate refuses the whole message, while any other missing field only
    // clears its own flag.
    const std::vector<Case> cases = {
        {"all fields valid", base, true,
         [](const NordicPosition& p) {
             EXPECT_EQ(p.mmsi, 257012345);
             EXPECT_NEAR(p.lat, 59.9, 1e-6);
             EXPECT_NEAR(p.lon, 10.7, 1e-6);
             EXPECT_TRUE(p.sog_valid && p.cog_valid && p.heading_valid && p.nav_status_valid && p.rot_valid);
             EXPECT_DOUBLE_EQ(p.sog, 12.3);
             EXPECT_DOUBLE_EQ(p.cog, 270.5);
             EXPECT_DOUBLE_EQ(p.heading, 270.0);
             // AIS sends 4.733 times the square root of the turn rate, so decoding divides and
             // squares: raw 10 gives about 4.46 degrees per minute.
             EXPECT_NEAR(p.rot, (10 / 4.733) * (10 / 4.733), 1e-9);
         }},
        {"latitude 91 (not available)", with([](auto& f) { f.lat_raw_override = 91 * 600000; }), false, nullptr},
        {"longitude 181 (not available)", with([](auto& f) { f.lon = 181; }), false, nullptr},
        {"southern and western signs", with([](auto& f) { f.lat = -33.86; f.lon = -70.5; }), true,
         [](const NordicPosition& p) {
             EXPECT_NEAR(p.lat, -33.86, 1e-6);
             EXPECT_NEAR(p.lon, -70.5, 1e-6);
         }},
        {"heading 511", with([](auto& f) { f.heading = 511; }), true,
         [](const NordicPosition& p) { EXPECT_FALSE(p.heading_valid); }},
        {"heading 359", with([](auto& f) { f.heading = 359; }), true,
         [](const NordicPosition& p) { EXPECT_TRUE(p.heading_valid); }},
        {"rate of turn -128", with([](auto& f) { f.rot_raw = -128; }), true,
         [](const NordicPosition& p) { EXPECT_FALSE(p.rot_valid); }},
        {"rate of turn 127", with([](auto& f) { f.rot_raw = 127; }), true,
         [](const NordicPosition& p) {
             EXPECT_TRUE(p.rot_valid);
             // (127 / 4.733) squared is about 720. The -127 case below checks that the sign is put
             // back after squaring.
             EXPECT_NEAR(p.rot, 720.0, 0.1);
         }},
        {"rate of turn -127", with([](auto& f) { f.rot_raw = -127; }), true,
         [](const NordicPosition& p) { EXPECT_NEAR(p.rot, -720.0, 0.1); }},
        {"speed 1023", with([](auto& f) { f.sog_raw = 1023; }), true,
         [](const NordicPosition& p) { EXPECT_FALSE(p.sog_valid); }},
        {"speed 1022", with([](auto& f) { f.sog_raw = 1022; }), true,
         [](const NordicPosition& p) { EXPECT_FALSE(p.sog_valid); }},
        {"speed 1021", with([](auto& f) { f.sog_raw = 1021; }), true,
         [](const NordicPosition& p) {
             // 1021 is the highest raw speed that counts as a value; 1022 and 1023 above are both
             // reported as invalid.
             EXPECT_TRUE(p.sog_valid);
             EXPECT_DOUBLE_EQ(p.sog, 102.1);
         }},
        {"course 3600", with([](auto& f) { f.cog_raw = 3600; }), true,
         [](const NordicPosition& p) { EXPECT_FALSE(p.cog_valid); }},
        {"nav status 15", with([](auto& f) { f.nav_status = 15; }), true,
         [](const NordicPosition& p) { EXPECT_FALSE(p.nav_status_valid); }},
        {"nav status 14 (search and rescue transmitter)", with([](auto& f) { f.nav_status = 14; }), true,
         [](const NordicPosition& p) { EXPECT_EQ(p.nav_status, 14u); }},
        {"type 3", with([](auto& f) { f.type = 3; }), true,
         [](const NordicPosition& p) { EXPECT_TRUE(p.nav_status_valid); }},
        {"class B (18): no status, no rate of turn", with([](auto& f) { f.type = 18; }), true,
         [](const NordicPosition& p) {
             // Class B reports have no such fields, so the flags must be off even though base sets
             // both values. The other fields sit at different bit positions than in class A and
             // must still come out the same.
             EXPECT_FALSE(p.nav_status_valid);
             EXPECT_FALSE(p.rot_valid);
             EXPECT_NEAR(p.lat, 59.9, 1e-6);
             EXPECT_DOUBLE_EQ(p.sog, 12.3);
             EXPECT_DOUBLE_EQ(p.cog, 270.5);
             EXPECT_DOUBLE_EQ(p.heading, 270.0);
         }},
        {"class B extended (19)", with([](auto& f) { f.type = 19; f.lon = -4.25; }), true,
         [](const NordicPosition& p) {
             EXPECT_FALSE(p.rot_valid);
             EXPECT_NEAR(p.lon, -4.25, 1e-6);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload = payload_of(enc::position_message(c.f));
        const DecodedAis d = decode_aivdm_payload(payload);
        if (!c.position) {
            EXPECT_TRUE(std::holds_alternative<Refused>(d));
            // Needed because check is null for the refused cases.
            continue;
        }
        c.check(position_or_fail(payload));
    }
}

// Each payload character carries 6 bits, so cutting characters off moves the length in steps of 6
// around each message's minimum.
TEST(NmeaDecode, PayloadLengthsAndTypes) {
    const std::string full = payload_of(enc::position_message({1, 257012345, 0, 0, 50, 60, 5, INT64_MIN, 900, 90}));
    ASSERT_EQ(full.size(), 28u);
    // 116 bits is the least a class A report needs; course and heading then are missing, not refused.
    const NordicPosition shortest = position_or_fail(full.substr(0, 20));  // 120 bits
    // In a class A report the latitude ends at bit 115, course takes bits 116 to 127 and heading
    // follows. 120 bits hold only part of the course, while the speed lies well before the cut.
    EXPECT_FALSE(shortest.cog_valid);
    EXPECT_FALSE(shortest.heading_valid);
    EXPECT_TRUE(shortest.sog_valid);
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(full.substr(0, 19))));  // 114 bits

    const std::string b = payload_of(enc::position_message({18, 257012345, 0, 0, 50, 60, 5, INT64_MIN, 900, 90}));
    // The class B latitude ends four bits earlier, at bit 111, so 114 bits are enough here though
    // they were too few for class A.
    EXPECT_TRUE(std::holds_alternative<NordicPosition>(decode_aivdm_payload(b.substr(0, 19))));  // 114 bits
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(b.substr(0, 18))));         // 108 bits

    // 36 bits cannot hold the MMSI; 42 bits can (37 or fewer never decode).
    const std::string base_station = payload_of(enc::other_message(4, 2570001, 168));
    // The MMSI takes bits 8 to 37, so 38 bits are needed: 6 characters give 36 and 7 give 42.
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(base_station.substr(0, 6))));
    const DecodedAis seven = decode_aivdm_payload(base_station.substr(0, 7));
    ASSERT_TRUE(std::holds_alternative<Skipped>(seven));
    EXPECT_EQ(std::get<Skipped>(seven).type, 4u);
    // A readable message of a type that is not decoded is Skipped and keeps its type number;
    // Refused is for payloads that cannot be read. The long-range position report, type 27, is
    // among the skipped ones.
    for (unsigned type : {4u, 6u, 8u, 9u, 21u, 27u}) {
        const DecodedAis d = decode_aivdm_payload(payload_of(enc::other_message(type, 992570001, 272)));
        ASSERT_TRUE(std::holds_alternative<Skipped>(d)) << type;
        EXPECT_EQ(std::get<Skipped>(d).type, type);
    }
    // "X" and "x" each lie just past one of the two armour ranges, which end at "W" and "w". A
    // single such character refuses the whole payload.
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(full.substr(0, 10) + "X" + full.substr(11))));
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(full.substr(0, 10) + "x" + full.substr(11))));
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload("")));
    // The highest armour characters still decode ("W" = 39, "w" = 63).
    EXPECT_TRUE(std::holds_alternative<Skipped>(decode_aivdm_payload("wwwwwwwW")));
}

TEST(NmeaDecode, StaticAndVoyageData) {
    enc::StaticFields f;
    f.mmsi = 257123450;
    f.imo = 9074729;
    f.callsign = "LAZC";
    f.name = "MARIA";
    f.destination = "BERGEN";
    f.ship_type = 70;
    f.bow = 100;
    f.stern = 20;
    f.port = 10;
    f.starboard = 8;
    f.draught_raw = 72;
    const enc::BitWriter w = enc::static_voyage_message(f);
    // 424 bits are 70 full characters and 4 bits more, so the armoured form has 71 characters, the
    // last with 2 fill bits.
    ASSERT_EQ(w.size(), 424u);
    const NordicStatic s = static_or_fail(w.armoured());
    EXPECT_EQ(s.mmsi, 257123450u);
    EXPECT_EQ(s.imo, 9074729u);
    ASSERT_TRUE(s.name && s.callsign && s.destination);
    EXPECT_EQ(s.name->view(), "MARIA");  // padded with "@" on the air
    EXPECT_EQ(s.callsign->view(), "LAZC");
    EXPECT_EQ(s.destination->view(), "BERGEN");
    EXPECT_EQ(s.type, 70u);
    // Length is bow plus stern, 100 + 20, and beam is port plus starboard, 10 + 8.
    EXPECT_EQ(s.length, 120u);
    EXPECT_EQ(s.beam, 18u);
    ASSERT_TRUE(s.draught);
    EXPECT_DOUBLE_EQ(*s.draught, 7.2);

    // Fields left at their defaults must come back unset, not as zeros or empty texts, while the
    // message still counts for its MMSI.
    enc::StaticFields blank;
    blank.mmsi = 257123451;
    const NordicStatic b = static_or_fail(enc::static_voyage_message(blank).armoured());
    EXPECT_EQ(b.mmsi, 257123451u);
    EXPECT_FALSE(b.imo || b.type || b.length || b.beam || b.draught || b.name || b.callsign || b.destination);

    // 420 bits (70 characters) is enough: the destination's last character is cut off.
    f.destination = "NEW YORK CITY HARBOR";
    const std::string p = enc::static_voyage_message(f).armoured();
    // The destination starts at bit 302, so 420 bits leave 118 for it: 19 whole characters and 4
    // bits that are dropped.
    const NordicStatic cut = static_or_fail(p.substr(0, 70));
    ASSERT_TRUE(cut.destination);
    EXPECT_EQ(cut.destination->view(), "NEW YORK CITY HARBO");
    // 69 characters are 414 bits, below the 420 minimum.
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(p.substr(0, 69))));

    // A message's length is its bits without the sentence's fill bits: 70 characters with 2 fill
    // bits are 418 bits, too short for a static and voyage report (whose fields would be read
    // shifted), and are refused.
    // The parsed sentence's payload is a view into the line: the line outlives it.
    const std::string short_line = enc::sentence(p.substr(0, 70), 2, 1, 1, "", "A", "AIVDM");
    const auto short_form = parse_nmea_sentence(short_line);
    ASSERT_TRUE(short_form);
    // The parser only reports the fill bits. The caller has to pass them on to the decoder, which
    // otherwise counts them as data.
    EXPECT_EQ(short_form->fill_bits, 2);
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(short_form->payload, short_form->fill_bits)));
    // The whole 71-character form with its 2 fill bits is 424 bits and is read.
    ASSERT_EQ(p.size(), 71u);
    // 71 * 6 - 2 = 424 bits, so the last character of the destination is complete this time.
    const std::string whole_line = enc::sentence(p, 2, 1, 1, "", "A", "AIVDM");
    const auto whole = parse_nmea_sentence(whole_line);
    ASSERT_TRUE(whole);
    const DecodedAis whole_decoded = decode_aivdm_payload(whole->payload, whole->fill_bits);
    ASSERT_TRUE(std::holds_alternative<NordicStatic>(whole_decoded));
    EXPECT_EQ(std::get<NordicStatic>(whole_decoded).destination->view(), "NEW YORK CITY HARBOR");
    // A character has 6 bits, so at most 5 of them can be fill. The checksum is computed over the
    // text with the 7, which leaves the fill count as the only reason to refuse it.
    const std::string body = "AIVDM,1,1,,A," + p + ",7";
    EXPECT_FALSE(parse_nmea_sentence("!" + body + "*" + enc::checksum_hex(body))) << "fill bits past 5";
}

// A static data report comes in two parts: the flag false builds part A with the name, true builds
// part B with call sign, type and dimensions. Each is decoded alone, and what it does not carry
// stays unset.
TEST(NmeaDecode, StaticDataReports) {
    enc::StaticFields f;
    f.mmsi = 257987650;
    f.name = "BLUE HERON";
    f.callsign = "LK1234";
    f.ship_type = 37;
    f.bow = 8;
    f.stern = 4;
    f.port = 2;
    f.starboard = 2;
    const NordicStatic a = static_or_fail(enc::static_report_message(f, false).armoured());
    ASSERT_TRUE(a.name);
    EXPECT_EQ(a.name->view(), "BLUE HERON");
    // All of these are set in f, so they would show up if part A were read with the layout of part
    // B.
    EXPECT_FALSE(a.callsign || a.type || a.length || a.beam);

    const std::string pb = enc::static_report_message(f, true).armoured();
    const NordicStatic b = static_or_fail(pb);
    EXPECT_FALSE(b.name);
    ASSERT_TRUE(b.callsign);
    EXPECT_EQ(b.callsign->view(), "LK1234");
    EXPECT_EQ(b.type, 37u);
    EXPECT_EQ(b.length, 12u);
    EXPECT_EQ(b.beam, 4u);
    // Part B must carry every dimension up to the starboard field (162 bits).
    EXPECT_TRUE(std::holds_alternative<NordicStatic>(decode_aivdm_payload(pb.substr(0, 27))));
    // 26 characters are 156 bits, six short of the 162 that 27 characters give.
    EXPECT_TRUE(std::holds_alternative<Refused>(decode_aivdm_payload(pb.substr(0, 26))));

    enc::StaticFields nameless;
    nameless.mmsi = 257987651;
    // A part A without a name is still static data with an MMSI, not a refusal.
    const NordicStatic empty = static_or_fail(enc::static_report_message(nameless, false).armoured());
    EXPECT_EQ(empty.mmsi, 257987651u);
    EXPECT_FALSE(empty.name || empty.callsign || empty.type || empty.length || empty.beam || empty.imo);
}

TEST(NmeaDecode, SixBitText) {
    enc::BitWriter w;
    // The nine characters are padded to 12 groups of 6 bits, which makes the 72 bits read below.
    w.put_text("@A@B 1-9?", 12);
    const auto bits = AisBits::from_payload(w.armoured());
    ASSERT_TRUE(bits);
    const auto t = decode_ais_sixbit_text(*bits, 0, 72);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->view(), "A B 1-9?");  // "@" inside stays as a blank, trimmed at both ends
    // 11 bits hold one whole group; the 5 bits left over are ignored.
    EXPECT_FALSE(decode_ais_sixbit_text(*bits, 0, 11));  // one "@" group only: blank
}

// The payload has exactly 12 bits, 000001 000010, so each call below can be checked by hand
// against its end.
TEST(NmeaDecode, SixBitTextEdges) {
    enc::BitWriter w;
    w.put_text("AB", 2);
    const auto bits = AisBits::from_payload(w.armoured());
    ASSERT_TRUE(bits);
    EXPECT_FALSE(decode_ais_sixbit_text(*bits, 0, 5));      // no whole group within the count
    EXPECT_EQ(decode_ais_sixbit_text(*bits, 0, 60)->view(), "AB");  // cut short by the payload
    EXPECT_EQ(decode_ais_sixbit_text(*bits, 6, 6)->view(), "B");
    EXPECT_EQ(read_ais_bits(*bits, 0, 12), 0x042u);  // 000001 000010
    // Bits 3 to 8 span both characters: 001 from the first and 000 from the second give 001000,
    // which is 8.
    EXPECT_EQ(read_ais_bits(*bits, 3, 6), 0x08u);
    // 7 + 6 = 13 runs one bit past the end, so there is no value at all, not a shortened one.
    EXPECT_FALSE(read_ais_bits(*bits, 7, 6));
    // Reading nothing exactly at the end is allowed and gives 0; one bit further, even an empty
    // read has no value.
    EXPECT_EQ(read_ais_bits(*bits, 12, 0), 0u);
    EXPECT_FALSE(read_ais_bits(*bits, 13, 0));
}

class Fragments : public ::testing::Test {
protected:
    // Copies the joined payload out of the returned view, so a result can be compared after later
    // calls have changed the assembler. An empty optional covers both a message still waiting for
    // parts and a dropped part.
    std::optional<std::string> add(unsigned total, unsigned number, std::string_view id, std::string_view payload,
                                   std::int64_t now, std::string_view channel = "A") {
        const auto r = assemble_nmea_fragments(a, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(number),
                                               NmeaKey{id, channel}, payload, now);
        if (!r) return std::nullopt;
        return std::string(*r);
    }
    FragmentAssembler a;
    // Milliseconds, as the expiry test shows, where t0 + 11'000 is 11 s later.
    const std::int64_t t0 = 1'700'000'000'000;
};

TEST_F(Fragments, JoinsTwoPartsOfOneKey) {
    EXPECT_FALSE(add(2, 1, "3", "AAA", t0));
    EXPECT_FALSE(add(2, 1, "3", "CCC", t0, "B"));  // same identifier, other channel: another message
    EXPECT_EQ(add(2, 2, "3", "BBB", t0 + 100), "AAABBB");
    EXPECT_EQ(add(2, 2, "3", "DDD", t0 + 100, "B"), "CCCDDD");
    // A completed message leaves the store at once, so the repeated last part below finds no first
    // part to join.
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_FALSE(add(2, 2, "3", "BBB", t0 + 200)) << "a last part alone is dropped";
    EXPECT_EQ(add(1, 1, "", "ZZZ", t0), "ZZZ");
}

TEST_F(Fragments, ThreePartsAndARestart) {
    EXPECT_FALSE(add(3, 1, "5", "A", t0));
    EXPECT_FALSE(add(3, 2, "5", "B", t0));
    EXPECT_FALSE(add(3, 1, "5", "X", t0));  // a new first part starts the message over
    EXPECT_FALSE(add(3, 2, "5", "Y", t0));
    // A and B are gone: without the restart at the second first part, they would still stand ahead
    // of XYZ.
    EXPECT_EQ(add(3, 3, "5", "Z", t0), "XYZ");
}

TEST_F(Fragments, GroupsExpireByTheInjectedTime) {
    EXPECT_FALSE(add(2, 1, "1", "AAA", t0));
    // An age of 9,999 ms still joins; the next pair shows that exactly 10,000 ms is already too
    // old.
    EXPECT_EQ(add(2, 2, "1", "BBB", t0 + 9'999), "AAABBB");
    // Going back to t0 is fine here because the completed message left no group behind that could
    // look stamped in the future.
    EXPECT_FALSE(add(2, 1, "1", "AAA", t0));
    EXPECT_FALSE(add(2, 2, "1", "BBB", t0 + 10'000));
    EXPECT_FALSE(add(2, 1, "1", "AAA", t0));
    EXPECT_FALSE(add(2, 2, "1", "BBB", t0 + 11'000)) << "11 s later";
    // A clock that stepped back makes the group look stamped in the future: it is dropped.
    EXPECT_FALSE(add(2, 1, "2", "AAA", t0));
    EXPECT_FALSE(add(2, 2, "2", "BBB", t0 - 1));
    EXPECT_EQ(a.pending(), 0u);
    // Any call prunes, a one-sentence message too.
    EXPECT_FALSE(add(2, 1, "4", "AAA", t0));
    EXPECT_TRUE(add(1, 1, "", "Q", t0 + 20'000));
    EXPECT_EQ(a.pending(), 0u);
}

TEST_F(Fragments, MoreThanSixtyFourGroupsEmptyTheStore) {
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(add(2, 1, std::to_string(i), "P", t0));
    EXPECT_EQ(a.pending(), 64u);
    // Completing key 7 shows that 64 groups are still within the limit. It leaves 63, so the next
    // call fills the store to 64 again.
    EXPECT_EQ(add(2, 2, "7", "Q", t0), "PQ");  // still held at 64
    EXPECT_FALSE(add(2, 1, "7", "P", t0));
    // Going over the limit empties the whole store and not just its oldest group, which is why
    // parts for both key 64 and key 0 find nothing afterwards.
    EXPECT_FALSE(add(2, 1, "64", "P", t0));  // the 65th
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_FALSE(add(2, 2, "64", "Q", t0)) << "the current group went too";
    EXPECT_FALSE(add(2, 2, "0", "Q", t0));
    // Storage is reused afterwards.
    EXPECT_FALSE(add(2, 1, "9", "P", t0));
    EXPECT_EQ(add(2, 2, "9", "Q", t0), "PQ");
}

// Identifiers are reused, so a complete message under a key ends whatever was pending there.
// Otherwise BBB would be joined to AAA, the start of an older message.
TEST_F(Fragments, AOneSentenceMessageClearsItsKey) {
    EXPECT_FALSE(add(2, 1, "1", "AAA", t0));
    EXPECT_EQ(add(1, 1, "1", "S", t0), "S");
    EXPECT_FALSE(add(2, 2, "1", "BBB", t0));
}

TEST_F(Fragments, EndlessMiddlePartsAreBounded) {
    const std::string chunk(100, 'P');
    EXPECT_FALSE(add(9, 1, "1", chunk, t0));
    // 200 parts of 100 characters would add 20,000 to one group. They arrive within 200 ms, far
    // inside the expiry time, so only the cap on characters can hold the group down.
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(add(9, 2, "1", chunk, t0 + i));
    EXPECT_EQ(a.pending(), 1u) << "restarted after the cap";
    // The part numbered 9 of 9 ends the group by its number, though 3 to 8 never came. Its empty
    // payload adds nothing to the length checked below.
    const auto last = add(9, 9, "1", "", t0 + 200);
    ASSERT_TRUE(last);
    EXPECT_LE(last->size(), FragmentAssembler::kMaxGroupChars);
}

TEST(NmeaDecode, TwoSentenceStaticMessageEndToEnd) {
    enc::StaticFields f;
    f.mmsi = 258000111;
    f.name = "NORDLYS";
    f.destination = "TROMSO";
    const auto lines = enc::sentences(enc::static_voyage_message(f), "6", "B");
    // The 424 bits do not fit one sentence, so the encoder splits them over two that share
    // identifier 6 and channel B.
    ASSERT_EQ(lines.size(), 2u);
    // Both the assembler and the lines are declared outside the loop, so the text behind the view
    // in payload still exists when it is decoded afterwards.
    FragmentAssembler a;
    std::optional<std::string_view> payload;
    for (const auto& l : lines) {
        const auto s = parse_nmea_sentence(l);
        ASSERT_TRUE(s) << l;
        // Overwritten on each turn: empty after the first line, the joined payload after the
        // second. The time stays at 0, so nothing expires.
        payload = assemble_nmea_fragments(a, s->total, s->number, s->key, s->payload, 0);
    }
    ASSERT_TRUE(payload);
    const NordicStatic s = static_or_fail(*payload);
    EXPECT_EQ(s.name->view(), "NORDLYS");
    EXPECT_EQ(s.destination->view(), "TROMSO");
}

}  // namespace
}  // namespace vx::ships::nmea
