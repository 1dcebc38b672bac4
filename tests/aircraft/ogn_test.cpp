// The glider feed without a network: range filters from the map's box, beacon lines, the device
// database's rules, the ingest into the registry and the waits between connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "aircraft/ogn_beacon.hpp"

namespace vx::aircraft {
namespace {

using namespace std::chrono_literals;

TEST(OgnFilter, PlacedFromTheBox) {
    struct Case {
        const char* name;
        std::optional<core::PremiumBox> box;  // west, south, east, north
        double lat, lon, radius;
    };
    // Between its limits the radius is half the box's diagonal plus 20 percent, at 111 km per
    // degree and with the width shrunk by the cosine of the latitude. For the mid-size box, cos 45
    // * 10 = 7.07 and 5 give 8.66 degrees, times 133.2 about 1154 km. The one-degree box would get
    // about 81 km and is raised to 200; the world is capped at 2500. The box at the pole gets 2500
    // too, although this formula gives about 2193.
    const Case cases[] = {
        {"no box", std::nullopt, 47.0, 8.0, 1500.0},
        {"around the pole", core::PremiumBox{-180, 80, 180, 90}, 85.0, 0.0, 2500.0},
        {"one degree", core::PremiumBox{7.5, 46.5, 8.5, 47.5}, 47.0, 8.0, 200.0},
        {"the world", core::PremiumBox{-180, -85, 180, 85}, 0.0, 0.0, 2500.0},
        // Across the antimeridian the centre lies on it, not on the far side of the globe.
        {"antimeridian", core::PremiumBox{170, -10, -170, 10}, 0.0, 180.0, std::sqrt(200.0) * 111 * 1.2},
        {"mid-size", core::PremiumBox{0, 40, 20, 50}, 45.0, 10.0,
         std::sqrt(std::pow(std::cos(45 * M_PI / 180) * 10, 2) + 25) * 111 * 1.2},
    };
    for (const auto& c : cases) {
        const OgnFilter f = ogn_filter_for_box(c.box);
        EXPECT_NEAR(f.lat, c.lat, 1e-9) << c.name;
        // 180 and -180 name the same meridian, so the sign is left out of the comparison.
        EXPECT_NEAR(std::fabs(f.lon), std::fabs(c.lon), 1e-9) << c.name;
        EXPECT_NEAR(f.radius_km, c.radius, 1e-6) << c.name;
    }
    // A default filter equals the one for no box. Degrees are written with two decimals, so
    // -33.456 becomes -33.46, while the radius keeps its shortest form. The line ends in CR LF.
    EXPECT_EQ(ogn_login_line(OgnFilter{}), "user VANTORIX pass -1 vers vantorix 1.0 filter r/47.00/8.00/1500\r\n");
    EXPECT_EQ(ogn_login_line(OgnFilter{-33.456, 151.2, 812.5}),
              "user VANTORIX pass -1 vers vantorix 1.0 filter r/-33.46/151.20/812.5\r\n");
}

TEST(OgnFilter, ViewMovedByCentreOrSize) {
    const OgnFilter base{47.0, 8.0, 1000.0};
    struct Case {
        OgnFilter next;
        bool moved;
    };
    // A view counts as moved when its centre shifts by more than 35 percent of the base radius,
    // 350 km here, or its radius changes by more than half: 1499 stays, 1501 and 499 move. The
    // third row's 3.2 degrees of latitude * 111 are its 355 km.
    const Case cases[] = {
        {{47.0, 8.0, 1000.0}, false},
        {{50.0, 8.0, 1000.0}, false},  // 333 km: under 35 % of 1000
        {{50.2, 8.0, 1000.0}, true},   // 355 km
        {{47.0, 8.0, 1499.0}, false},
        {{47.0, 8.0, 1501.0}, true},
        {{47.0, 8.0, 499.0}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ogn_view_moved(base, c.next), c.moved) << c.next.lat << " " << c.next.radius_km;
}

TEST(OgnBeacons, LinesOfTheStream) {
    const auto glider = parse_ogn_beacon(
        "FLRDDA5BA>OGFLR,qAS,LFMX:/160829h4415.41N/00600.03E'342/049/A=005524 !W52! id06DDA5BA -454fpm -1.1rot 8.8dB "
        "0e +51.2kHz gps4x5");
    ASSERT_TRUE(glider);
    EXPECT_EQ(glider->device_id, "DDA5BA");
    // The pair in !W52! adds a third decimal to the minutes: 15.41 and 5 make 15.415, 0.03 and 2
    // make 0.032. Minutes are then divided by 60 and added to the whole degrees.
    EXPECT_NEAR(glider->lat, 44 + 15.415 / 60, 1e-9);
    EXPECT_NEAR(glider->lon, 6 + 0.032 / 60, 1e-9);
    EXPECT_EQ(glider->hdg, 342.0);
    EXPECT_NEAR(*glider->vel, 49 * 0.514444, 1e-9);
    EXPECT_NEAR(*glider->alt, 5524 * 0.3048, 1e-9);
    EXPECT_NEAR(*glider->v_rate, -454 * 0.00508, 1e-9);
    // The two hex digits after "id" pack the flags: the low two bits are the address type and the
    // next four the aircraft type. 06 is 0000 0110, so address 2 and aircraft 1; the 09 of the tow
    // plane is 0000 1001, so address 1 and aircraft 2.
    EXPECT_EQ(glider->aircraft_type, 1);
    EXPECT_EQ(glider->address_type, 2);
    EXPECT_FALSE(glider->privacy);

    // South and west, no extra precision, an ICAO-addressed tow plane; no '>' at all.
    const auto tow = parse_ogn_beacon("ICA4B0A10:/100000h4711.40S/00724.00W'090/100/A=003000 id094B0A10 +500fpm");
    ASSERT_TRUE(tow);
    EXPECT_NEAR(tow->lat, -(47 + 11.40 / 60), 1e-9);
    EXPECT_NEAR(tow->lon, -(7 + 24.0 / 60), 1e-9);
    EXPECT_EQ(tow->aircraft_type, 2);
    EXPECT_EQ(tow->address_type, 1);

    // Either of the two top bits of the same byte makes a beacon private: 46 is 0100 0110 and 86
    // is 1000 0110, while 06 has neither.
    for (const auto& [line, privacy] : {std::pair{"FLRDD0001>OGFLR:/100000h4711.40N/00724.00E'090/100 id46DD0001", true},
                                        std::pair{"FLRDD0001>OGFLR:/100000h4711.40N/00724.00E'090/100 id86DD0001", true},
                                        std::pair{"FLRDD0001>OGFLR:/100000h4711.40N/00724.00E'090/100 id06DD0001", false}}) {
        const auto b = parse_ogn_beacon(line);
        ASSERT_TRUE(b) << line;
        EXPECT_EQ(b->privacy, privacy) << line;
    }

    // A valid beacon up to its padding, so its length is what gets it refused. The string has to
    // outlive the array below, which keeps only its c_str() pointer.
    const std::string long_line = "FLRDD0001>OGFLR:/100000h4711.40N/00724.00E'090/100 id06DD0001 " + std::string(8200, 'x');
    // A refusal is an empty result. The literal with the accented character is split in two
    // because the digits after \xa9 would otherwise be read as part of the hex escape.
    const char* none[] = {
        "# aprsc 2.1.14 17 Dec 2026 12:00:00 GMT GLIDERN1",
        "Grench>OGNSDR,TCPIP*,qAC,GLIDERN1:/100000h4711.40N/00724.00EI/A=001400 id06DD0001",
        "ICA3C1234>OGADSB,qAS,X:/100000h4711.40N/00724.00E^090/400/A=035000 id253C1234",
        "FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100/A=003000",       // no id: a receiver or unknown
        "FLRDD0001>OGFLR,qAS,X:/100000h4760.00N/00724.00E'090/100 id06DD0001",     // 60 minutes
        "FLRDD0001>OGFLR,qAS,X:/100000h9100.00N/00724.00E'090/100 id06DD0001",     // off the globe
        "FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/18100.00E'090/100 id06DD0001",
        "FLRDD0001>OGFLR,qAS,X:>100000h status text id06DD0001",
        "FLRDD0001>OGFLR,qAS,X:/100000h4711.40N\xc3\xa9" "0724.00E'090/100 id06DD0001",  // a character across byte 16
        "FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E",                          // short body
        "FLRDD0001>OGFLR,qAS,X",
        "",
        long_line.c_str(),
    };
    for (const char* line : none) EXPECT_FALSE(parse_ogn_beacon(line)) << std::string(line).substr(0, 80);
}

// Every field of a parse, or "none": doubles in their shortest exact form.
std::string described(const std::optional<OgnBeacon>& b) {
    if (!b) return "none";
    const auto num = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    // Because the digits are exact, a change in how the parser rounds shows up too: 3000 ft *
    // 0.3048 is expected as 914.4000000000001.
    return fmt::format("{} {} {} alt={} hdg={} vel={} vrate={} privacy={} address={} type={}", b->device_id, b->lat,
                       b->lon, num(b->alt), num(b->hdg), num(b->vel), num(b->v_rate), b->privacy, b->address_type,
                       b->aircraft_type);
}

// Lines at the edges of every field, with what the parser gives for each, field for field: the
// position's digits and hemispheres, the extra precision alone and after the altitude, courses of
// 0 and 360, altitudes off their bounds and of odd lengths, climb rates, flags, ids repeated or
// malformed, the network's own relays, odd blanks.
TEST(OgnBeacons, EveryFieldAtItsEdges) {
    // Where a valid word is repeated the last one wins: id06DD0001 then id07DD0002 gives DD0002,
    // /A=001000 then /A=002000 gives 2000 ft or 609.6 m, and +1234fpm gives way to -9999999fpm.
    // Malformed words are passed over, such as an id with a letter G or with nine digits, a
    // capital ID, or a !W5! with one digit. A tab does not part words as a blank does, so an id
    // with a tab behind it is malformed and leaves its line without one.
    const struct {
        // The altitude takes at most six characters after /A=: 0012345 is read as 001234, so 1234
        // ft or 376.1232 m, and the rest, 5!W12!, no longer counts as extra precision. Directly
        // after six characters it does: -00120!W09! adds 0.009 minutes to the longitude, 7.4 +
        // 0.00015. An altitude off its bounds reads as absent and leaves the beacon valid.
        const char* line;
        // A course of 360 reads as 0 and one of 000 as absent, and the speed beside it is kept in
        // both. A malformed course group costs both values, as with 12/34 and 09a/100. The
        // position must fit the globe to its last digit: 90 N with 180 E passes, and !W11! on top,
        // 0.001 minutes further, gives none.
        const char* parsed;
    } cases[] = {
        {"FLRDDA5BA>OGFLR,qAS,LFMX:/160829h4415.41N/00600.03E'342/049/A=005524 !W52! id06DDA5BA -454fpm -1.1rot 8.8dB 0e +51.2kHz gps4x5",
         "DDA5BA 44.25691666666667 6.000533333333333 alt=1683.7152 hdg=342 vel=25.207756 vrate=-2.30632 privacy=false address=2 type=1"},
        {"ICA4B0A10:/100000h4711.40S/00724.00W'090/100/A=003000 id094B0A10 +500fpm",
         "4B0A10 -47.19 -7.4 alt=914.4000000000001 hdg=90 vel=51.4444 vrate=2.54 privacy=false address=1 type=2"},
        {"FLRDD0001>OGFLR:/100000h4711.40N/00724.00E'090/100 id46DD0001",
         "DD0001 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=- privacy=true address=2 type=1"},
        {"FLRDD0001>OGFLR:/100000h4711.40N/00724.00E'090/100 id86DD0001",
         "DD0001 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=- privacy=true address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'360/000/A=-00120!W09! id3Eabcdef +0fpm",
         "ABCDEF 47.19 7.40015 alt=-36.576 hdg=0 vel=0 vrate=0 privacy=false address=2 type=15"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'000/999/A=999999 id0Fabc123 -12fpm",
         "ABC123 47.19 7.4 alt=- hdg=- vel=513.929556 vrate=-0.06096 privacy=false address=3 type=3"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4759.99N/17959.99W'12/34/A=001000 id06DD0001  id07DD0002 fpm +fpm -fpm +12xfpm",
         "DD0002 47.999833333333335 -179.99983333333333 alt=- hdg=- vel=- vrate=- privacy=false address=3 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h0000.00N/00000.00E'090/100 !W99! id06DD000G id06DD0003",
         "DD0003 0.00015 0.00015 alt=- hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h8959.99N/17959.99E'090/100 !W99! id06DD0003",
         "DD0003 89.99998333333333 179.99998333333335 alt=- hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h9000.00N/18000.00E'090/100 id06DD0003",
         "DD0003 90 180 alt=- hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h9000.00N/18000.00E'090/100 !W11! id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100/A=0012345!W12! id06DD0003",
         "DD0003 47.19 7.4 alt=376.1232 hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100/A=00123 id06DD0003",
         "DD0003 47.19 7.4 alt=37.4904 hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100/A=-1234567 id06DD0003",
         "DD0003 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'09a/100/A=001000 id06DD0003 /A=002000",
         "DD0003 47.19 7.4 alt=609.6 hdg=- vel=- vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'/A=001000 !W5! !W123! id06DD0003 ",
         "DD0003 47.19 7.4 alt=304.8 hdg=- vel=- vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E id06DD0003",
         "DD0003 47.19 7.4 alt=- hdg=- vel=- vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00Eid06DD0003 id06dd0004",
         "DD0004 47.19 7.4 alt=- hdg=- vel=- vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGNX,qAS,X:/100000h4711.40N/00724.00E'090/100 idFFDD0003",
         "DD0003 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=- privacy=true address=3 type=15"},
        {"FLRDD0001>OGNSD,qAS,X:/100000h4711.40N/00724.00E'090/100 id06DD0003",
         "DD0003 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001>OGNSDRX,qAS,X:/100000h4711.40N/00724.00E'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGNOB:/100000h4711.40N/00724.00E'090/100 id06DD0003",
         "DD0003 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
        {"FLRDD0001:>OGADSB:/100000h4711.40N/00724.00E'090/100 id06DD0003",
         "none"},
        {"A:B>OGADSB:/100000h4711.40N/00724.00E'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100 id06DD0003 +1234fpm -9999999fpm",
         "DD0003 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=-50799.994920000005 privacy=false address=2 type=1"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.4ON/00724.00E'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h47 1.40N/00724.00E'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40X/00724.00E'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00Q'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711:40N/00724.00E'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/0072400.E'090/100 id06DD0003",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100 id06DD0003\t+10fpm",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100 id-6DD0003 id06DD00031",
         "none"},
        {"FLRDD0001>OGFLR,qAS,X:/100000h4711.40N/00724.00E'090/100 ID06DD0003 id06DD0003 !W1a! !w12! !W12",
         "DD0003 47.19 7.4 alt=- hdg=90 vel=51.4444 vrate=- privacy=false address=2 type=1"},
    };
    // The table also shows that the destination is matched by its start: OGNSDRX is refused like
    // OGNSDR, while OGNSD, OGNX and OGNOB pass.
    for (const auto& c : cases) EXPECT_EQ(described(parse_ogn_beacon(c.line)), c.parsed) << c.line;
}

TEST(OgnDeviceDatabase, ReadingRules) {
    // Ten entries give four devices: five have a usable id, and two of those share DD1237, where
    // the later one wins. Ids are stored in capitals, so dd1234 is found as DD1234. A registration
    // that is not text reads as empty and the device stays.
    const auto db = parse_ogn_device_db(R"({"devices":[
        {"device_id":"dd1234","tracked":"N","identified":"Y","registration":"D-1234","aircraft_model":"ASK 21"},
        {"device_id":"DD1235","tracked":"Y","identified":"N","registration":"D-1235","aircraft_model":"LS4"},
        {"device_id":"DD1236","registration":7,"aircraft_model":"Duo\u0007 Discus"},
        {"device_id":"DD1237","tracked":"n","registration":"first"},
        {"device_id":"DD1237","tracked":"","registration":"second"},
        {"device_id":""}, {"device_id":7}, {"registration":"no id"}, 5, "x"
    ]})");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_EQ(db->size(), 4u);
    EXPECT_FALSE(db->at("DD1234").tracked);
    EXPECT_TRUE(db->at("DD1235").tracked);
    EXPECT_FALSE(db->at("DD1235").identified);
    EXPECT_EQ(db->at("DD1236").registration, "");
    EXPECT_EQ(db->at("DD1236").aircraft_model, "Duo Discus");
    EXPECT_TRUE(db->at("DD1236").tracked) << "a missing flag reads as yes";
    EXPECT_EQ(db->at("DD1237").registration, "second");
    EXPECT_TRUE(db->at("DD1237").tracked) << "only an exact N is a no";

    // Nothing that could empty the database by accident is accepted.
    for (const char* bad : {"{}", R"({"devices":{}})", R"({"devices":null})", "[]", "<html>500</html>", ""}) {
        EXPECT_FALSE(parse_ogn_device_db(bad).ok()) << bad;
    }
    EXPECT_TRUE(parse_ogn_device_db(R"({"devices":[]})").ok()) << "an empty list is a real answer";
}

OgnBeacon beacon(const char* id, std::uint8_t aircraft_type, std::uint8_t address_type, bool privacy = false) {
    OgnBeacon b;
    b.device_id = id;
    b.lat = 47.1;
    b.lon = 7.4;
    b.alt = 1500;
    b.aircraft_type = aircraft_type;
    b.address_type = address_type;
    b.privacy = privacy;
    return b;
}

TEST(OgnIngest, WhatIsShownAndHow) {
    FakeClock clock(1'700'000'000'000);
    AircraftRegistry registry(clock);
    OgnDeviceDb db;
    auto map = parse_ogn_device_db(R"({"devices":[
        {"device_id":"DD0001","tracked":"Y","identified":"Y","registration":"HB-1841","aircraft_model":"Discus 2"},
        {"device_id":"DD0002","tracked":"N","identified":"Y","registration":"HB-2999","aircraft_model":"LS4"},
        {"device_id":"DD0003","tracked":"Y","identified":"N","registration":"HB-2000","aircraft_model":"Ventus"},
        {"device_id":"4B0A10","tracked":"Y","identified":"Y","registration":"HB-EXA","aircraft_model":""}
    ]})");
    db.replace(std::move(*map), 1);

    struct Case {
        OgnBeacon b;
        const char* id;  // nullptr: not shown
        const char* callsign;
        const char* type;
        const char* category;
        const char* source;
    };
    // The address type chooses the id: 1 gives the bare address in small letters, 2 puts flr:
    // before it and 3 ogn:. The aircraft type chooses the category, 1 to B1, 2 to A1, 7 to B4, 13
    // to B6, and types 0 and 10 are not shown. A device that is not identified appears without
    // registration and model; one that is not tracked, or whose beacon is private, does not
    // appear. An empty model leaves the type absent rather than blank. Rows that stop after
    // nullptr leave the other pointers null.
    const Case cases[] = {
        {beacon("DD0001", 1, 2), "flr:dd0001", "HB-1841", "Discus 2", "B1", "OGN/FLARM"},
        {beacon("DD0002", 1, 2), nullptr},                                   // opted out in the database
        {beacon("DD0003", 1, 2), "flr:dd0003", nullptr, nullptr, "B1", "OGN/FLARM"},
        {beacon("4B0A10", 2, 1), "4b0a10", "HB-EXA", nullptr, "A1", "OGN (ICAO)"},
        {beacon("DD0004", 13, 3), "ogn:dd0004", nullptr, nullptr, "B6", "OGN/FLARM"},  // not in the database
        {beacon("DD0005", 7, 2), "flr:dd0005", nullptr, nullptr, "B4", "OGN/FLARM"},
        {beacon("DD0006", 10, 2), nullptr},
        {beacon("DD0007", 0, 2), nullptr},
        {beacon("DD0001", 1, 2, true), nullptr},
    };
    for (const auto& c : cases) {
        const std::size_t before = registry.size();
        const bool merged = ingest_ogn_beacon(c.b, db, registry, 1'700'000'000);
        SCOPED_TRACE(c.b.device_id);
        if (!c.id) {
            EXPECT_FALSE(merged);
            EXPECT_EQ(registry.size(), before);
            continue;
        }
        const auto s = registry.find(c.id);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->callsign, c.callsign ? std::optional<std::string>(c.callsign) : std::nullopt);
        EXPECT_EQ(s->ac_type, c.type ? std::optional<std::string>(c.type) : std::nullopt);
        EXPECT_EQ(s->category, std::optional<std::string>(c.category));
        EXPECT_EQ(s->source, std::optional<std::string>(c.source));
        EXPECT_EQ(s->time_pos, 1'700'000'000.0);
        EXPECT_FALSE(s->on_ground);
    }
    EXPECT_FALSE(registry.find("dd0002")) << "the opted-out device is nowhere";
    EXPECT_FALSE(registry.find("flr:dd0002"));

    // A FLARM address equal to an airliner's ICAO address stays apart from it.
    AircraftState airliner;
    // The beacon below has the same address but address type 2, so it is filed under flr:4b1a2c.
    // Without the prefix the two would share one entry.
    airliner.id = "4b1a2c";
    airliner.callsign = "SWR12";
    airliner.time_pos = 1'700'000'000;
    registry.upsert(airliner);
    ingest_ogn_beacon(beacon("4B1A2C", 1, 2), db, registry, 1'700'000'000);
    EXPECT_EQ(registry.find("4b1a2c")->callsign, "SWR12");
    EXPECT_EQ(registry.find("flr:4b1a2c")->source, "OGN/FLARM");
}

// The feed merges a burst's beacons together (OgnBeaconBatch): the registry and its type cache
// must end as with each beacon ingested on its own, across batch sizes, repeated devices, opt-outs,
// hidden types and a device whose ICAO address an airliner with a known type already holds.
TEST(OgnIngest, ABurstMergesAsItsBeaconsOneByOne) {
    FakeClock clock(1'700'000'000'000);
    OgnDeviceDb db;
    auto map = parse_ogn_device_db(R"({"devices":[
        {"device_id":"DD0001","tracked":"Y","identified":"Y","registration":"HB-1841","aircraft_model":"Discus 2"},
        {"device_id":"DD0002","tracked":"N","identified":"Y","registration":"HB-2999","aircraft_model":"LS4"},
        {"device_id":"DD0003","tracked":"Y","identified":"N","registration":"HB-2000","aircraft_model":"Ventus"},
        {"device_id":"4B0A10","tracked":"Y","identified":"Y","registration":"HB-EXA","aircraft_model":"Robin DR400 with a long model name"}
    ]})");
    db.replace(std::move(*map), 1);
    const char* ids[] = {"DD0001", "DD0002", "DD0003", "4B0A10", "DD0004", "ABCDEF"};
    std::vector<OgnBeacon> beacons;
    // The remainders run out of step to mix the cases. 7 and 16 share no factor, so i * 7 % 16
    // goes through all 16 aircraft types, shown and hidden, and every eleventh beacon is private.
    for (int i = 0; i < 150; ++i) {
        OgnBeacon b = beacon(ids[i % 6], static_cast<std::uint8_t>((i * 7) % 16), static_cast<std::uint8_t>(i % 4),
                             i % 11 == 0);
        b.lat = 45 + i * 0.01;
        // i % 3 follows from i % 6, so DD0001 and 4B0A10 never carry an altitude, while the
        // heading comes and goes for the devices at even places. A later beacon without a heading
        // then meets an earlier one with it, which both ways of merging have to treat alike.
        if (i % 3 == 0) b.alt.reset();
        if (i % 4 == 0) b.hdg = 90.0 + i;
        beacons.push_back(b);
    }
    for (const std::size_t burst : {1u, 5u, 16u, 17u, 64u, 150u}) {
        SCOPED_TRACE(burst);
        AircraftRegistry one_by_one(clock), together(clock);
        AircraftState airliner;
        // An aircraft with a known type and category, and an older time, already holds the address
        // of 4B0A10, so a shown beacon of address type 1 updates an entry that did not come from
        // this feed.
        airliner.id = "4b0a10";
        airliner.category = "A3";
        airliner.ac_type = "A320";
        airliner.time_pos = 1'600'000'000;
        one_by_one.upsert(airliner);
        together.upsert(airliner);
        std::size_t merged = 0, merged_together = 0;
        for (std::size_t at = 0; at < beacons.size(); at += burst) {
            const auto part = std::span<const OgnBeacon>(beacons).subspan(at, std::min(burst, beacons.size() - at));
            const std::int64_t now_s = 1'700'000'000 + static_cast<std::int64_t>(at);
            for (const auto& b : part) merged += ingest_ogn_beacon(b, db, one_by_one, now_s);
            merged_together += ingest_ogn_beacons(part, db, together, now_s);
        }
        EXPECT_EQ(merged, merged_together);
        ASSERT_EQ(one_by_one.size(), together.size());
        for (const char* id : {"dd0001", "flr:dd0001", "ogn:dd0003", "rnd:dd0004", "4b0a10", "flr:4b0a10", "abcdef",
                               "flr:abcdef", "ogn:abcdef", "rnd:abcdef", "flr:dd0002"}) {
            EXPECT_EQ(one_by_one.find(id), together.find(id)) << id;
            EXPECT_EQ(one_by_one.cached_type(id), together.cached_type(id)) << id;
        }
    }

    // The feed's batch: held until flushed, split where the second turns.
    AircraftRegistry registry(clock);
    OgnBeaconBatch batch;
    // The batch holds beacons that share one second. The two from 1'700'000'000 wait; the third,
    // one second later, first has them merged and is then the only one held, so the registry has 2
    // and the batch 1.
    batch.add(beacon("DD0005", 1, 2), 1'700'000'000, db, registry);
    batch.add(beacon("DD0006", 1, 2), 1'700'000'000, db, registry);
    EXPECT_EQ(registry.size(), 0u);
    batch.add(beacon("DD0005", 1, 2), 1'700'000'001, db, registry);
    EXPECT_EQ(registry.size(), 2u) << "the turn of the second merged what was held";
    EXPECT_EQ(batch.size(), 1u);
    batch.flush(db, registry);
    EXPECT_EQ(registry.find("flr:dd0005")->time_pos, 1'700'000'001.0);
    // The flush above left the batch empty, so exactly kOgnBatchBeacons more fill it. Repeats of a
    // single device fill it too: beacons are counted, not devices.
    for (std::size_t i = 0; i < kOgnBatchBeacons; ++i) batch.add(beacon("DD0007", 1, 2), 1'700'000'002, db, registry);
    EXPECT_EQ(batch.size(), 0u) << "a full batch is merged at once";
}

TEST(OgnBackoff, WaitsBetweenConnections) {
    OgnBackoff b;
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(b.after_failed_connect().count());
    EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
    // A connection that delivered resets the wait; the next failure waits 5 s again.
    EXPECT_EQ(b.after_connection(2s, 1, false), 0s);
    // This call draws 5 s and moves the next wait to 10, which makes the reset on the line below
    // visible: the closes further down start at 5 again.
    EXPECT_EQ(b.after_failed_connect(), 5s);
    EXPECT_EQ(b.after_connection(61s, 0, false), 0s) << "a quiet minute is a working connection";
    // A server that closes at once: no tight loop, the same growing waits.
    std::vector<std::int64_t> closes;
    // The arguments are how long the connection lasted, how much it delivered and whether the view
    // moved. 0 s with nothing delivered counts as a failure, so each call draws the next wait.
    for (int i = 0; i < 4; ++i) closes.push_back(b.after_connection(0s, 0, false).count());
    EXPECT_EQ(closes, (std::vector<std::int64_t>{5, 10, 20, 40}));
    // The view moved: reconnect at once, the wait kept for the next failure.
    EXPECT_EQ(b.after_connection(1s, 0, true), 0s);
    // The last close waited 40 s, so 80 is next; the reconnect for the moved view, in between,
    // neither used it up nor reset it.
    EXPECT_EQ(b.next(), 80s);
}

}  // namespace
}  // namespace vx::aircraft
