// The GTFS-realtime decoder: its kept subset, merging and texts, against hand-built bodies and
// against libprotobuf as encoder and oracle.
#include <gtest/gtest.h>

#include <random>

#include "gtfs_rt_subset.pb.h"
#include "transit/gtfs_realtime.hpp"

namespace vx::transit {
namespace {

namespace pb = vxtest::gtfsrt;

// Wire bytes by hand.
struct Bytes {
    // Bytes gathered so far; the methods append here and return the object, so calls chain. A
    // nested message is built in its own Bytes and its s is handed to len.
    std::string s;
    // Low seven bits go first, and the top bit marks that more bytes follow: 300 becomes AC 02.
    // The loop body runs before the test, so 0 still writes one byte.
    Bytes& varint(std::uint64_t v) {
        do {
            unsigned char b = v & 0x7f;
            v >>= 7;
            if (v) b |= 0x80;
            s += static_cast<char>(b);
        } while (v);
        return *this;
    }
    // The field number sits above the three wire-type bits, so key(9, 3) is 75. Widening to 64
    // bits first keeps a large field number from losing its top bits in the shift. The field is
    // not checked, which lets the error table write field 0 or wire type 6.
    Bytes& key(std::uint32_t field, std::uint32_t wire) { return varint((std::uint64_t(field) << 3) | wire); }
    Bytes& raw(std::string_view r) { return s += r, *this; }
    Bytes& len(std::uint32_t field, std::string_view body) { return key(field, 2).varint(body.size()).raw(body); }
    // The four bytes are copied in the host's order, which matches the wire's little-endian order
    // on a little-endian host.
    Bytes& f32(std::uint32_t field, float f) {
        key(field, 5);
        char b[4];
        std::memcpy(b, &f, 4);
        return raw(std::string_view(b, 4));
    }
};
// Wraps a vehicle position body as field 4 of an entity, itself field 2 of the feed, so errors
// inside it carry the whole path of field names.
std::string entity_with_vehicle(std::string_view vp) { return Bytes().len(2, Bytes().len(4, vp).s).s; }

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

TEST(GtfsRealtime, DecoderErrorTable) {
    // Ten continuation bytes and a closing zero make eleven, one more than a 64-bit varint may
    // take, although the value would be 0.
    std::string eleven(10, '\x80');
    eleven += '\x00';
    // Nine continuation bytes already supply 63 bits, so the tenth may add just bit 63. A 2 there
    // would be bit 64.
    std::string tenth_two(9, '\x80');
    tenth_two += '\x02';
    std::string deep;  // groups nested past the depth budget inside an unknown field
    // None of the 101 groups is closed, so the depth check has to fire before the end of the input
    // is reported.
    for (int i = 0; i < 101; ++i) deep += Bytes().key(9, 3).s;
    // Wanted texts leave out kPrefix and name the innermost field first. An end-group key on
    // unknown field 9 is reported as unexpected, while the same wire type on the known entity id
    // is reported as a wrong wire type. Field 9 adds no name of its own to the path. A group
    // closed by another field's number, 9 opened and 8 closed, is refused too.
    const std::pair<std::string, std::string> cases[] = {
        {Bytes().key(0, 0).varint(1).s, "invalid tag value: 0"},
        {Bytes().key(9, 6).s, "invalid wire type value: 6"},
        {Bytes().varint(std::uint64_t(1) << 35).s, "invalid key value: 34359738368"},
        {eleven, "invalid varint"},
        {tenth_two, "invalid varint"},
        {Bytes().key(9, 0).s, "invalid varint"},
        {Bytes().key(9, 2).varint(5).raw("ab").s, "buffer underflow"},
        {Bytes().key(9, 1).raw("abc").s, "buffer underflow"},
        {Bytes().key(9, 4).s, "unexpected end group tag"},
        {Bytes().key(9, 3).key(8, 4).s, "unexpected end group tag"},
        {deep, "recursion limit reached"},
        {entity_with_vehicle(Bytes().len(2, Bytes().key(1, 1).raw("12345678").s).s),
         "Position.latitude: VehiclePosition.position: FeedEntity.vehicle: FeedMessage.entity: invalid wire type: "
         "SixtyFourBit (expected ThirtyTwoBit)"},
        {entity_with_vehicle(Bytes().key(2, 5).raw("1234").s),
         "VehiclePosition.position: FeedEntity.vehicle: FeedMessage.entity: invalid wire type: ThirtyTwoBit "
         "(expected LengthDelimited)"},
        {Bytes().len(2, Bytes().key(9, 4).s).s, "FeedMessage.entity: unexpected end group tag"},
        {Bytes().len(2, Bytes().key(1, 4).s).s,
         "FeedEntity.id: FeedMessage.entity: invalid wire type: EndGroup (expected LengthDelimited)"},
        // The entity says 3 bytes; its id runs on to 5 within the body.
        {Bytes().key(2, 2).varint(3).key(1, 2).varint(3).raw("abc").s, "FeedMessage.entity: delimited length exceeded"},
        {Bytes().len(2, Bytes().len(1, "\xff").s).s,
         "FeedEntity.id: FeedMessage.entity: invalid string value: data is not UTF-8 encoded"},
        {entity_with_vehicle(Bytes().len(2, Bytes().key(1, 5).raw("12").s).s),
         "Position.latitude: VehiclePosition.position: FeedEntity.vehicle: FeedMessage.entity: buffer underflow"},
    };
    for (const auto& [body, want] : cases) {
        auto r = decode_feed_message(body);
        // Stops at the first body that is accepted, since error() below needs a failed result.
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error(), kPrefix + want);
    }
}

TEST(GtfsRealtime, SkipsMergesAndKeepsTheLastValue) {
    // Empty body.
    auto empty = decode_feed_message("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->header);
    EXPECT_TRUE(empty->entity.empty());

    // Nine FF bytes give 63 set bits and the final 01 gives bit 63, so this is UINT64_MAX, the
    // largest value a varint may hold here.
    std::string nine(9, '\xff');
    nine += '\x01';
    Bytes body;
    // Inside group 7 the fields reuse numbers 1 and 2, which at top level are the header and the
    // entities. They must be skipped with the group; read as feed fields, they would fail on their
    // wire types.
    body.key(7, 3).key(1, 0).varint(5).key(2, 3).key(2, 4).key(7, 4);  // an unknown group with a nested group
    body.len(1, Bytes().len(1, "2.0").key(3, 0).varint(100).s);
    // A second header merges into the first: its timestamp replaces 100 with 200, and the version
    // it lacks stays "2.0".
    body.len(1, Bytes().key(3, 0).varint(200).s);
    body.len(2, Bytes().len(1, "trip").len(3, "tu").s);  // a trip update only
    // The eight letters of "odometer" serve as the payload of a 64-bit field that has to be
    // skipped for speed to be read right. The empty second position must not clear the first, and
    // the two descriptors in field 8 merge into id "v2" with label "L".
    const std::string vp = Bytes()
                               .len(2, Bytes().f32(1, 40.5f).f32(2, -73.25f).key(4, 1).raw("odometer").f32(5, 0.1f).s)
                               .len(2, "")
                               .key(4, 0).varint(7)
                               .key(5, 0).raw(nine)
                               .len(8, Bytes().len(1, "v1").len(2, "L").s)
                               .len(8, Bytes().len(1, "v2").s)
                               .s;
    body.len(2, Bytes().len(1, "e1").len(4, vp).s);
    // Entities are a repeated field, so the second "e1" becomes an entry of its own instead of
    // merging with the first.
    body.len(2, Bytes().len(1, "e1").len(4, Bytes().len(2, "").s).s);
    auto m = decode_feed_message(body.s);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->header->gtfs_realtime_version, "2.0");
    EXPECT_EQ(m->header->timestamp, 200u);
    ASSERT_EQ(m->entity.size(), 3u);
    EXPECT_EQ(m->entity[0].id, "trip");
    EXPECT_FALSE(m->entity[0].vehicle);
    const VehiclePosition& v = *m->entity[1].vehicle;
    // Exact comparison works because the float's bits pass through the wire unchanged, even for
    // 0.1f, which has no exact binary form.
    EXPECT_EQ(v.position->latitude, 40.5f);
    EXPECT_EQ(v.position->speed, 0.1f);
    EXPECT_FALSE(v.position->bearing);
    EXPECT_EQ(v.current_status, 7);
    EXPECT_EQ(v.timestamp, UINT64_MAX);
    EXPECT_EQ(v.vehicle->id, "v2");
    EXPECT_EQ(v.vehicle->label, "L");
    // An empty position message is still present; it just holds no latitude.
    ASSERT_TRUE(m->entity[2].vehicle->position);
    EXPECT_FALSE(m->entity[2].vehicle->position->latitude);
}

// The remainders of i decide which fields are set, so that many mixes of present and absent ones
// occur. Entity 12 has no trip and no vehicle descriptor but has a position; entity 15 has route
// "R6" without a trip id, stop "S15N", a status explicitly set to 0 and vehicle "v15".
pb::FeedMessage random_feed(std::mt19937& rng, int n) {
    pb::FeedMessage m;
    m.mutable_header()->set_gtfs_realtime_version("2.0");
    m.mutable_header()->set_timestamp(1'700'000'000);
    std::uniform_real_distribution<float> deg(-80, 80);
    for (int i = 0; i < n; ++i) {
        pb::FeedEntity* e = m.add_entity();
        e->set_id("e" + std::to_string(i));
        if (i % 7 == 0) {
            e->mutable_trip_update()->mutable_trip()->set_trip_id("tu");
            continue;
        }
        pb::VehiclePosition* vp = e->mutable_vehicle();
        if (i % 3) vp->mutable_trip()->set_trip_id("t" + std::to_string(i));
        if (i % 4) vp->mutable_trip()->set_route_id("R" + std::to_string(i % 9));
        if (i % 5) {
            vp->mutable_position()->set_latitude(deg(rng));
            vp->mutable_position()->set_longitude(deg(rng));
            vp->mutable_position()->set_bearing(deg(rng));
            // Odometer, like the congestion level below, is not copied by from_pb, so the decoder
            // has to step over both without disturbing their neighbours.
            vp->mutable_position()->set_odometer(1234.5);
        } else {
            vp->set_stop_id("S" + std::to_string(i) + "N");
            vp->set_current_status(i % 3);
        }
        vp->set_timestamp(1'700'000'000 + i);
        vp->set_congestion_level(2);
        if (i % 2) vp->mutable_vehicle()->set_id("v" + std::to_string(i));
    }
    return m;
}

// What libprotobuf parsed, in our record shape.
FeedMessage from_pb(const pb::FeedMessage& m) {
    FeedMessage out;
    if (m.has_header()) {
        out.header.emplace();
        if (m.header().has_gtfs_realtime_version()) out.header->gtfs_realtime_version = m.header().gtfs_realtime_version();
        if (m.header().has_timestamp()) out.header->timestamp = m.header().timestamp();
    }
    for (const auto& e : m.entity()) {
        FeedEntity& o = out.entity.emplace_back();
        if (e.has_id()) o.id = e.id();
        // An entity without a vehicle keeps its place in the list, as same compares entities in
        // order.
        if (!e.has_vehicle()) continue;
        const auto& v = e.vehicle();
        VehiclePosition& p = o.vehicle.emplace();
        if (v.has_trip()) {
            auto& t = p.trip.emplace();
            if (v.trip().has_trip_id()) t.trip_id = v.trip().trip_id();
            if (v.trip().has_start_time()) t.start_time = v.trip().start_time();
            if (v.trip().has_start_date()) t.start_date = v.trip().start_date();
            if (v.trip().has_route_id()) t.route_id = v.trip().route_id();
        }
        if (v.has_position()) {
            auto& q = p.position.emplace();
            if (v.position().has_latitude()) q.latitude = v.position().latitude();
            if (v.position().has_longitude()) q.longitude = v.position().longitude();
            if (v.position().has_bearing()) q.bearing = v.position().bearing();
            if (v.position().has_speed()) q.speed = v.position().speed();
        }
        if (v.has_current_stop_sequence()) p.current_stop_sequence = v.current_stop_sequence();
        if (v.has_current_status()) p.current_status = v.current_status();
        if (v.has_timestamp()) p.timestamp = v.timestamp();
        if (v.has_stop_id()) p.stop_id = v.stop_id();
        if (v.has_vehicle()) {
            auto& d = p.vehicle.emplace();
            if (v.vehicle().has_id()) d.id = v.vehicle().id();
            if (v.vehicle().has_label()) d.label = v.vehicle().label();
            if (v.vehicle().has_license_plate()) d.license_plate = v.vehicle().license_plate();
        }
    }
    return out;
}

// Compares by writing both records as text, with "~" for an absent value so that it differs from
// an empty string or 0. Floats go through std::to_string, which gives six decimals, and a NaN
// produced by a changed byte can match itself, which it would not with ==.
bool same(const FeedMessage& a, const FeedMessage& b) {
    auto text = [](const FeedMessage& m) {
        std::string s;
        auto opt = [&](const auto& o) {
            // The trailing void() makes this return agree with the lambda's void result.
            if (!o) return s += "~|", void();
            if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, std::string>) s += *o;
            else s += std::to_string(*o);
            s += '|';
        };
        if (m.header) opt(m.header->gtfs_realtime_version), opt(m.header->timestamp);
        for (const auto& e : m.entity) {
            s += "E";
            opt(e.id);
            if (!e.vehicle) continue;
            const auto& v = *e.vehicle;
            s += v.trip ? "T" : "-";
            if (v.trip) opt(v.trip->trip_id), opt(v.trip->start_time), opt(v.trip->start_date), opt(v.trip->route_id);
            s += v.position ? "P" : "-";
            if (v.position) opt(v.position->latitude), opt(v.position->longitude), opt(v.position->bearing), opt(v.position->speed);
            opt(v.current_stop_sequence), opt(v.current_status), opt(v.timestamp), opt(v.stop_id);
            s += v.vehicle ? "V" : "-";
            if (v.vehicle) opt(v.vehicle->id), opt(v.vehicle->label), opt(v.vehicle->license_plate);
        }
        return s;
    };
    return text(a) == text(b);
}

TEST(GtfsRealtime, AgreesWithLibprotobuf) {
    std::mt19937 rng(7);
    const pb::FeedMessage m = random_feed(rng, 400);
    const std::string body = m.SerializeAsString();
    auto ours = decode_feed_message(body);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_TRUE(same(*ours, from_pb(m)));

    // Malformed bodies: one byte changed or the body cut. Where the two disagree it is one of the
    // three cases where libprotobuf accepts what this decoder refuses: a kept field with another
    // wire type, invalid UTF-8 in a text, a tenth varint byte above 1.
    int disagreements = 0, agreed_failures = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // The cut at 600 bytes pays no heed to where an entity ends.
        std::string bad = body.substr(0, 600);
        // Every third trial shortens the body to between 0 and 599 bytes; the others overwrite one
        // byte, now and then with the value it already had.
        if (trial % 3 == 0) bad.resize(rng() % bad.size());
        else bad[rng() % bad.size()] = static_cast<char>(rng());
        pb::FeedMessage parsed;
        const bool theirs = parsed.ParseFromString(bad);
        auto r = decode_feed_message(bad);
        if (theirs && r) {
            EXPECT_TRUE(same(*r, from_pb(parsed))) << trial;
        } else if (!theirs && !r) {
            ++agreed_failures;
        } else {
            // Exactly one side accepted here, and it must be libprotobuf. The check also has to
            // precede the call to error().
            ASSERT_FALSE(r) << "we accepted what libprotobuf refused, trial " << trial;
            const std::string& e = r.error();
            // The colon matters: "invalid wire type value: 6", an error for a wire type that does
            // not exist, does not count as a known difference.
            const bool known = e.find("invalid wire type: ") != std::string::npos ||
                               e.find("not UTF-8") != std::string::npos || e.ends_with("invalid varint");
            EXPECT_TRUE(known) << e;
            ++disagreements;
        }
    }
    // Shows that the trials really broke bodies; if nearly all still parsed, the comparison would
    // prove little about refusals.
    EXPECT_GT(agreed_failures, 100);
}

}  // namespace
}  // namespace vx::transit
