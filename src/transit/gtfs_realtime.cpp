/*
 * Turns a Protocol Buffers body into a FeedMessage with a cursor that moves forward over the
 * caller's bytes. The top-level walk hands each header and entity to a step that reads the length
 * prefix and runs the field reader for that struct; field readers share one loop, which takes the
 * fields they keep and skips the rest. Failures travel back as false: the cause is recorded where
 * it happens, and the enclosing field names are added while the calls unwind. The cursor and the
 * error text are not reset, so a decoder serves one body.
 */
#include "transit/gtfs_realtime.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/gzip_lines.hpp"

namespace vx::transit {

namespace {

// The values are the low three bits of a field's key. Three bits could also give 6 and 7, which
// key() refuses.
enum Wire : std::uint32_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

// Indexed by the Wire value, so the order must follow the enum; key() lets nothing above 5
// through, which keeps the index in range.
constexpr const char* kWireNames[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};

// Holds raw pointers into the body, which must therefore outlive the decoder. Decoded strings are
// copies, so the finished message does not depend on the body.
class Decoder {
public:
    explicit Decoder(std::string_view body)
        : p_(reinterpret_cast<const unsigned char*>(body.data())), end_(p_ + body.size()) {}

    bool message(FeedMessage& m) {
        // The count only sizes the vector: one that ends early costs reallocations, not entities.
        m.entity.reserve(count_entities());
        const unsigned char* stop = end_;
        while (p_ < stop) {
            std::uint32_t field, wire;
            if (!key(field, wire)) return false;
            if (field == 1) {
                if (!expect(wire, LengthDelimited, "FeedMessage", "header")) return false;
                // Created only when absent, so a second header is read into the first one. An
                // entity instead gets a new element for each occurrence.
                if (!m.header) m.header.emplace();
                if (!nested(*m.header, kBudget, "FeedMessage", "header")) return false;
            } else if (field == 2) {
                if (!expect(wire, LengthDelimited, "FeedMessage", "entity")) return false;
                m.entity.emplace_back();
                if (!nested(m.entity.back(), kBudget, "FeedMessage", "entity")) return false;
            } else if (!skip(field, wire, kBudget)) {
                return false;
            }
        }
        return true;
    }

    // The path comes before the cause. A trip_id that is not UTF-8 reads "TripDescriptor.trip_id:
    // VehiclePosition.trip: FeedEntity.vehicle: FeedMessage.entity: " and then the cause.
    std::string error() const {
        std::string out = "failed to decode Protobuf message: ";
        out += path_;
        out += what_;
        return out;
    }

private:
    // Bounds the recursion. Kept messages nest to a fixed depth, but skipped groups can nest as
    // deep as the input says. Each kept level uses one up: entity fields run with 99, vehicle
    // fields with 98 and trip fields with 97, which is what a group inside a trip starts from.
    static constexpr int kBudget = 100;

    // The entities of the message by a hop over its top-level fields, for room made at once; a
    // malformed field ends the count (the decoding proper reports it).
    std::size_t count_entities() const {
        std::size_t n = 0;
        const unsigned char* p = p_;
        const auto varint = [&](std::uint64_t& v) {
            v = 0;
            for (int i = 0; i < 10 && p < end_; ++i) {
                const unsigned char b = *p++;
                v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
                if (!(b & 0x80)) return true;
            }
            return false;
        };
        while (p < end_) {
            std::uint64_t k, v;
            if (!varint(k)) break;
            const auto wire = k & 7;
            if (wire == Varint) {
                if (!varint(v)) break;
            } else if (wire == LengthDelimited) {
                // The length is compared with the bytes left before the pointer moves; adding an
                // oversized length first could take it out of the buffer.
                if (!varint(v) || v > static_cast<std::uint64_t>(end_ - p)) break;
                p += v;
                // An entity's key is the byte 0x12, which is 18: 18 & 7 gives wire type 2 and 18
                // >> 3 gives field 2.
                if ((k >> 3) == 2) ++n;
            } else if (wire == SixtyFourBit || wire == ThirtyTwoBit) {
                const std::size_t w = wire == SixtyFourBit ? 8 : 4;
                if (static_cast<std::size_t>(end_ - p) < w) break;
                p += w;
            } else {
                // Groups end the count too, although the decoding proper can skip them; entities
                // after one only miss the reserved room.
                break;
            }
        }
        return n;
    }

    bool fail(std::string what) {
        what_ = std::move(what);
        return false;
    }
    // Must follow fail(), and returns false so that callers can return it directly. Each enclosing
    // level appends its own name after the inner ones.
    bool via(const char* msg, const char* field) {
        path_ += msg;
        path_ += '.';
        path_ += field;
        path_ += ": ";
        return false;
    }

    // Seven bits per byte, lowest group first, with the top bit set while more bytes follow. The
    // bytes AC 02 give 44 + (2 << 7) = 300.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ >= end_) return fail("invalid varint");
            const unsigned char b = *p_++;
            // Nine bytes fill 63 bits, so the tenth may add only bit 63; a larger byte would not
            // fit in 64 bits or would ask for an eleventh.
            if (i == 9 && b > 1) return fail("invalid varint");
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return fail("invalid varint");
    }

    bool key(std::uint32_t& field, std::uint32_t& wire) {
        std::uint64_t k;
        // Keys of fields 1 to 15 fit in one byte without a continuation bit, so the byte is
        // already the value varint() would give.
        if (p_ < end_ && *p_ < 0x80) {
            k = *p_++;
        } else if (!varint(k)) {
            return false;
        }
        // With the key held to 32 bits, the narrowing of the field number below loses nothing.
        if (k > 0xffffffffull) return fail(fmt::format("invalid key value: {}", k));
        wire = static_cast<std::uint32_t>(k & 7);
        if (wire > 5) return fail(fmt::format("invalid wire type value: {}", wire));
        field = static_cast<std::uint32_t>(k >> 3);
        if (field == 0) return fail("invalid tag value: 0");
        return true;
    }

    // A kept field with another wire type fails the whole decode; it is not skipped like an
    // unknown field.
    bool expect(std::uint32_t wire, Wire want, const char* msg, const char* field) {
        if (wire == want) return true;
        fail(fmt::format("invalid wire type: {} (expected {})", kWireNames[wire], kWireNames[want]));
        return via(msg, field);
    }

    // The limit here is the end of the body, not of the enclosing message. A length that overruns
    // only its parent passes, and nested() catches it by the cursor's position.
    bool length(std::size_t& n) {
        std::uint64_t v;
        if (!varint(v)) return false;
        if (v > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
        n = static_cast<std::size_t>(v);
        return true;
    }

    bool text(std::optional<std::string>& out, const char* msg, const char* field) {
        std::size_t n;
        if (!length(n)) return via(msg, field);
        // Checked before anything is stored, so a bad string leaves the earlier value of the field
        // in place.
        if (!vx::is_utf8(std::string_view(reinterpret_cast<const char*>(p_), n))) {
            fail("invalid string value: data is not UTF-8 encoded");
            return via(msg, field);
        }
        if (out) out->assign(reinterpret_cast<const char*>(p_), n);
        else out.emplace(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }

    bool number(std::uint64_t& v, const char* msg, const char* field) {
        if (!varint(v)) return via(msg, field);
        return true;
    }

    bool fixed32(std::optional<float>& out, const char* msg, const char* field) {
        if (end_ - p_ < 4) {
            fail("buffer underflow");
            return via(msg, field);
        }
        float f;
        // Copied bytewise because the cursor can stand at any alignment. The bytes 00 00 20 41 are
        // 0x41200000, which is 10.0.
        std::memcpy(&f, p_, 4);  // little-endian host
        p_ += 4;
        out = f;
        return true;
    }

    bool skip_bytes(std::uint64_t n) {
        if (n > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
        p_ += n;
        return true;
    }

    // Steps over one value whose key has already been read. The field number matters only for
    // groups, whose end key must carry the same number.
    bool skip(std::uint32_t field, std::uint32_t wire, int budget) {
        if (budget <= 0) return fail("recursion limit reached");
        std::uint64_t v;
        switch (wire) {
            case Varint: return varint(v);
            case SixtyFourBit: return skip_bytes(8);
            case ThirtyTwoBit: return skip_bytes(4);
            case LengthDelimited:
                if (!varint(v)) return false;
                return skip_bytes(v);
            case StartGroup:
                // A group has no length prefix, so its members must be walked key by key until the
                // end key turns up.
                for (;;) {
                    std::uint32_t f, w;
                    if (!key(f, w)) return false;
                    if (w == EndGroup) {
                        if (f != field) return fail("unexpected end group tag");
                        return true;
                    }
                    // A lower budget for each level of group nesting makes deeply nested input
                    // fail before it can exhaust the stack.
                    if (!skip(f, w, budget - 1)) return false;
                }
            // Only EndGroup arrives here. The group loop above consumes the end keys it expects,
            // so this one closes a group that was never opened.
            default: return fail("unexpected end group tag");
        }
    }

    // A nested message: its length prefix, its fields, the end check; a failure anywhere adds
    // the enclosing message's field to the path.
    template <class M>
    bool nested(M& m, int budget, const char* msg, const char* field) {
        if (budget <= 0) {
            fail("recursion limit reached");
            return via(msg, field);
        }
        std::size_t n;
        if (!length(n)) return via(msg, field);
        const unsigned char* stop = p_ + n;
        if (!fields(m, stop, budget - 1)) return via(msg, field);
        // The field loop stops once the cursor reaches or passes the end. If a message of 5 bytes
        // holds a string claiming 10, the cursor stops at byte 12, past the end at 5.
        if (p_ != stop) {
            fail("delimited length exceeded");
            return via(msg, field);
        }
        return true;
    }

    // M is named by the callers and not used in the body. A failure in key() or skip() adds no
    // name here, so the path then begins with the enclosing message's field.
    template <class M, class F>
    bool loop(const unsigned char* stop, int budget, F&& kept) {
        while (p_ < stop) {
            std::uint32_t field, wire;
            if (!key(field, wire)) return false;
            // The callback must consume the whole value when it returns 1 and nothing when it
            // returns 2, because skip() starts at the value's first byte.
            int r = kept(field, wire);
            if (r == 0) return false;
            if (r == 2 && !skip(field, wire, budget)) return false;
        }
        return true;
    }

    // 1: read, 2: not kept (skip), 0: failed.
    static int done(bool ok) { return ok ? 1 : 0; }

    bool fields(FeedHeader& h, const unsigned char* stop, int budget) {
        return loop<FeedHeader>(stop, budget, [&](std::uint32_t f, std::uint32_t w) {
            // The && keeps text() from running after a wire type mismatch, so only one cause and
            // one path entry are recorded.
            if (f == 1) return done(expect(w, LengthDelimited, "FeedHeader", "gtfs_realtime_version") &&
                                    text(h.gtfs_realtime_version, "FeedHeader", "gtfs_realtime_version"));
            if (f == 3) {
                std::uint64_t v;
                if (!expect(w, Varint, "FeedHeader", "timestamp") || !number(v, "FeedHeader", "timestamp")) return 0;
                h.timestamp = v;
                return 1;
            }
            return 2;
        });
    }

    // Keeps fields 1 and 4 only. An entity that carries a trip update or an alert comes out with
    // its id and no vehicle, which callers must expect.
    bool fields(FeedEntity& e, const unsigned char* stop, int budget) {
        return loop<FeedEntity>(stop, budget, [&](std::uint32_t f, std::uint32_t w) {
            if (f == 1) return done(expect(w, LengthDelimited, "FeedEntity", "id") && text(e.id, "FeedEntity", "id"));
            if (f == 4) {
                if (!expect(w, LengthDelimited, "FeedEntity", "vehicle")) return 0;
                if (!e.vehicle) e.vehicle.emplace();
                return done(nested(*e.vehicle, budget, "FeedEntity", "vehicle"));
            }
            return 2;
        });
    }

    bool fields(VehiclePosition& vp, const unsigned char* stop, int budget) {
        return loop<VehiclePosition>(stop, budget, [&](std::uint32_t f, std::uint32_t w) {
            std::uint64_t v;
            switch (f) {
                case 1:
                    if (!expect(w, LengthDelimited, "VehiclePosition", "trip")) return 0;
                    if (!vp.trip) vp.trip.emplace();
                    return done(nested(*vp.trip, budget, "VehiclePosition", "trip"));
                case 2:
                    if (!expect(w, LengthDelimited, "VehiclePosition", "position")) return 0;
                    if (!vp.position) vp.position.emplace();
                    return done(nested(*vp.position, budget, "VehiclePosition", "position"));
                case 3:
                    if (!expect(w, Varint, "VehiclePosition", "current_stop_sequence") ||
                        !number(v, "VehiclePosition", "current_stop_sequence"))
                        return 0;
                    // Keeps the low 32 bits of a longer varint, as Protocol Buffers does for
                    // 32-bit fields.
                    vp.current_stop_sequence = static_cast<std::uint32_t>(v);
                    return 1;
                case 4:
                    if (!expect(w, Varint, "VehiclePosition", "current_status") ||
                        !number(v, "VehiclePosition", "current_status"))
                        return 0;
                    // A negative enum value is sent sign-extended to 64 bits; taking the low 32
                    // bits and then the sign brings -1 back as -1. Numbers outside the known
                    // statuses are stored as they come.
                    vp.current_status = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
                    return 1;
                case 5:
                    if (!expect(w, Varint, "VehiclePosition", "timestamp") || !number(v, "VehiclePosition", "timestamp"))
                        return 0;
                    vp.timestamp = v;
                    return 1;
                case 7:
                    return done(expect(w, LengthDelimited, "VehiclePosition", "stop_id") &&
                                text(vp.stop_id, "VehiclePosition", "stop_id"));
                case 8:
                    if (!expect(w, LengthDelimited, "VehiclePosition", "vehicle")) return 0;
                    if (!vp.vehicle) vp.vehicle.emplace();
                    return done(nested(*vp.vehicle, budget, "VehiclePosition", "vehicle"));
                default: return 2;
            }
        });
    }

    bool fields(TripDescriptor& t, const unsigned char* stop, int budget) {
        return loop<TripDescriptor>(stop, budget, [&](std::uint32_t f, std::uint32_t w) {
            switch (f) {
                case 1: return done(expect(w, LengthDelimited, "TripDescriptor", "trip_id") && text(t.trip_id, "TripDescriptor", "trip_id"));
                case 2: return done(expect(w, LengthDelimited, "TripDescriptor", "start_time") && text(t.start_time, "TripDescriptor", "start_time"));
                case 3: return done(expect(w, LengthDelimited, "TripDescriptor", "start_date") && text(t.start_date, "TripDescriptor", "start_date"));
                case 5: return done(expect(w, LengthDelimited, "TripDescriptor", "route_id") && text(t.route_id, "TripDescriptor", "route_id"));
                default: return 2;
            }
        });
    }

    bool fields(VehicleDescriptor& d, const unsigned char* stop, int budget) {
        return loop<VehicleDescriptor>(stop, budget, [&](std::uint32_t f, std::uint32_t w) {
            switch (f) {
                case 1: return done(expect(w, LengthDelimited, "VehicleDescriptor", "id") && text(d.id, "VehicleDescriptor", "id"));
                case 2: return done(expect(w, LengthDelimited, "VehicleDescriptor", "label") && text(d.label, "VehicleDescriptor", "label"));
                case 3: return done(expect(w, LengthDelimited, "VehicleDescriptor", "license_plate") && text(d.license_plate, "VehicleDescriptor", "license_plate"));
                default: return 2;
            }
        });
    }

    // Field 4, the odometer, is a double in GTFS-realtime; it takes the default case, and skip()
    // steps over its eight bytes.
    bool fields(Position& p, const unsigned char* stop, int budget) {
        return loop<Position>(stop, budget, [&](std::uint32_t f, std::uint32_t w) {
            switch (f) {
                case 1: return done(expect(w, ThirtyTwoBit, "Position", "latitude") && fixed32(p.latitude, "Position", "latitude"));
                case 2: return done(expect(w, ThirtyTwoBit, "Position", "longitude") && fixed32(p.longitude, "Position", "longitude"));
                case 3: return done(expect(w, ThirtyTwoBit, "Position", "bearing") && fixed32(p.bearing, "Position", "bearing"));
                case 5: return done(expect(w, ThirtyTwoBit, "Position", "speed") && fixed32(p.speed, "Position", "speed"));
                default: return 2;
            }
        });
    }

    // The next unread byte. It may run past a nested message's end but not past end_, since the
    // readers check the remaining bytes before moving it.
    const unsigned char* p_;
    const unsigned char* end_;
    // Stays empty when the failure lies in a top-level key or a skipped top-level field.
    std::string path_;
    std::string what_;
};

}  // namespace

Result<FeedMessage> decode_feed_message(std::string_view body) {
    FeedMessage m;
    Decoder d(body);
    if (!d.message(m)) return err(d.error());
    return m;
}

Result<void> decode_feed_message(std::string_view body, FeedMessage& m) {
    // Both must be emptied first, because message() merges into an existing header and appends to
    // the entities. Clearing the vector keeps its capacity for the next feed. After a failure m
    // holds what was read up to that point, possibly with a half-read last entity.
    m.header.reset();
    m.entity.clear();
    Decoder d(body);
    if (!d.message(m)) return err(d.error());
    return ok();
}

}  // namespace vx::transit
