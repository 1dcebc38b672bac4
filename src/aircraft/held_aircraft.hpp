// The registry's own record of one aircraft: every member of AircraftState held in place, with no
// allocation for what the feeds send. A merge of tens of thousands of records and the frame's pass
// over them then read a few cache lines per aircraft instead of some six hundred bytes and the
// scattered heap blocks of its texts. A text longer than its room (which no feed sends, but a
// restored file or a test may) is kept whole on the heap, so what comes out is always what went in.
#pragma once
#include <boost/container_hash/hash.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "aircraft/aircraft_state.hpp"
#include "base/packed_value.hpp"

namespace vx::aircraft {

// An optional number in the number's own room; an optional text of up to N bytes in place (a
// longer one on the heap).
using OptionalNumber = PackedNumber<double>;
template <std::size_t N>
using InlineText = ShortText<N + 1>;

// An optional list of short texts held in place, each behind its length in one byte. A list that
// does not fit lives on the heap whole.
template <std::size_t N>
class InlineWords {
    static_assert(N >= sizeof(std::vector<std::string>*) && N < 0xfe);

public:
    InlineWords() = default;
    InlineWords(const InlineWords& o) { copy_from(o); }
    InlineWords(InlineWords&& o) noexcept { take_from(o); }
    InlineWords& operator=(const InlineWords& o) {
        if (this != &o) {
            release();
            copy_from(o);
        }
        return *this;
    }
    InlineWords& operator=(InlineWords&& o) noexcept {
        if (this != &o) {
            release();
            take_from(o);
        }
        return *this;
    }
    InlineWords& operator=(const std::optional<std::vector<std::string>>& words) {
        if (words) {
            assign(*words);
        } else {
            reset();
        }
        return *this;
    }
    ~InlineWords() { release(); }

    bool has_value() const { return count_ != kAbsent; }
    explicit operator bool() const { return has_value(); }

    // Calls f with each text in order.
    template <class F>
    void for_each(F&& f) const {
        if (count_ == kHeap) {
            for (const auto& w : *heap()) f(std::string_view(w));
            return;
        }
        if (count_ == kAbsent) return;
        const char* p = data_;
        for (std::uint8_t i = 0; i < count_; ++i) {
            const auto n = static_cast<unsigned char>(*p++);
            f(std::string_view(p, n));
            p += n;
        }
    }

    std::optional<std::vector<std::string>> optional() const {
        if (!has_value()) return std::nullopt;
        if (count_ == kHeap) return *heap();
        std::vector<std::string> out;
        out.reserve(count_);
        for_each([&](std::string_view w) { out.emplace_back(w); });
        return out;
    }

    void assign(const std::vector<std::string>& words) {
        release();
        std::size_t need = 0;
        bool fits = words.size() < kHeap;
        for (const auto& w : words) {
            need += 1 + w.size();
            if (w.size() > 0xff) fits = false;
        }
        if (fits && need <= N) {
            char* p = data_;
            for (const auto& w : words) {
                *p++ = static_cast<char>(static_cast<unsigned char>(w.size()));
                std::memcpy(p, w.data(), w.size());
                p += w.size();
            }
            count_ = static_cast<std::uint8_t>(words.size());
        } else {
            auto* v = new std::vector<std::string>(words);
            std::memcpy(data_, &v, sizeof v);
            count_ = kHeap;
        }
    }
    void reset() {
        release();
        count_ = kAbsent;
    }

private:
    static constexpr std::uint8_t kAbsent = 0xff;
    static constexpr std::uint8_t kHeap = 0xfe;

    std::vector<std::string>* heap() const {
        std::vector<std::string>* p;
        std::memcpy(&p, data_, sizeof p);
        return p;
    }
    void release() {
        if (count_ == kHeap) delete heap();
    }
    void copy_from(const InlineWords& o) {
        if (o.count_ == kHeap) {
            auto* p = new std::vector<std::string>(*o.heap());
            std::memcpy(data_, &p, sizeof p);
        } else {
            std::memcpy(data_, o.data_, N);
        }
        count_ = o.count_;
    }
    void take_from(InlineWords& o) {
        std::memcpy(data_, o.data_, N);
        count_ = o.count_;
        o.count_ = kAbsent;
    }

    char data_[N]{};
    std::uint8_t count_ = kAbsent;
};

// Room for the texts as the feeds send them: ids of six hex digits (sixteen bytes the most a feed
// may keep), callsigns of eight characters (sixteen kept), codes of two to four, emitter types
// such as `adsb_icao_nt`, and the autopilot's six modes all at once.
inline constexpr std::size_t kHeldIdBytes = 23;
inline constexpr std::size_t kHeldCallsignBytes = 16;
inline constexpr std::size_t kHeldCodeBytes = 8;   // origin, category, type, squawk
inline constexpr std::size_t kHeldWordBytes = 15;  // emergency, source
inline constexpr std::size_t kHeldModesBytes = 47;

// The registry's key: an id held in place, looked up by any text.
class AircraftKey {
public:
    explicit AircraftKey(std::string_view id) { text_.emplace(id); }

    std::string_view view() const { return *text_; }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    operator std::string_view() const { return view(); }        // NOLINT: reads as the id it is
    operator std::string() const { return std::string(view()); }  // NOLINT
    bool operator==(const AircraftKey& o) const { return view() == o.view(); }

private:
    InlineText<kHeldIdBytes> text_;
};

struct AircraftKeyHash {
    using is_transparent = void;
    // In line: a merge looks up a block of ids at once, and a call per id would leave fewer of
    // their look-ups under way together.
    std::size_t operator()(std::string_view id) const { return boost::hash<std::string_view>{}(id); }
};

struct AircraftKeyEqual {
    using is_transparent = void;
    // Ids are a few bytes long: compared in line, by two words that may overlap, instead of a
    // call to memcmp per probe.
    bool operator()(std::string_view a, std::string_view b) const {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        if (n >= 8 && n <= 16) return word<8>(a, 0) == word<8>(b, 0) && word<8>(a, n - 8) == word<8>(b, n - 8);
        if (n >= 4 && n < 8) return word<4>(a, 0) == word<4>(b, 0) && word<4>(a, n - 4) == word<4>(b, n - 4);
        return a == b;
    }

private:
    template <std::size_t N>
    using Word = std::conditional_t<N == 8, std::uint64_t, std::uint32_t>;
    template <std::size_t N>
    static Word<N> word(std::string_view s, std::size_t at) {
        Word<N> w;
        std::memcpy(&w, s.data() + at, N);
        return w;
    }
};

// One aircraft as a position feed reports it, its texts by view: the members OpenSky's state
// arrays and the glider beacons carry, and nothing else (every other member of AircraftState is
// absent). Merged as the AircraftState it stands for would be (to_state), without making one: no
// allocation, no 600-byte record per report. The texts must outlive the merge.
struct AircraftReport {
    std::string_view id;
    // Optional texts in 16 bytes each, not std::optional's 24: an answer's reports are written
    // once and read once, some 10,000 at a time.
    PackedView callsign;
    PackedView origin;
    PackedView category;
    PackedView ac_type;
    PackedView source;
    PackedNumber<double> time_pos;
    double lat = 0;
    double lon = 0;
    PackedNumber<double> alt;
    PackedNumber<double> vel;
    PackedNumber<double> hdg;
    PackedNumber<double> v_rate;
    bool on_ground = false;

    AircraftState to_state() const;
};

// Member for member an AircraftState without its id (the registry's key holds that).
struct HeldAircraft {
    OptionalNumber time_pos;
    double lat = 0;
    double lon = 0;
    OptionalNumber alt;
    OptionalNumber vel;
    OptionalNumber hdg;
    OptionalNumber v_rate;
    OptionalNumber alt_geom;
    OptionalNumber ias;
    OptionalNumber tas;
    OptionalNumber mach;
    OptionalNumber true_heading;
    OptionalNumber sel_alt;
    OptionalNumber wind_dir;
    OptionalNumber wind_spd;
    OptionalNumber oat;
    InlineText<kHeldCallsignBytes> callsign;
    InlineText<kHeldCodeBytes> origin;
    InlineText<kHeldCodeBytes> category;
    InlineText<kHeldCodeBytes> ac_type;
    InlineText<kHeldCodeBytes> squawk;
    InlineText<kHeldWordBytes> emergency;
    InlineText<kHeldWordBytes> source;
    InlineWords<kHeldModesBytes> nav_modes;
    bool on_ground = false;

    HeldAircraft() = default;
    explicit HeldAircraft(const AircraftState& s);
    // category and ac_type: the report's, or what the type cache filled in for it.
    HeldAircraft(const AircraftReport& r, std::optional<std::string_view> category,
                 std::optional<std::string_view> ac_type);

    // The merge of a newer report: its position block replaces the held one when it is no older
    // (never when either time is NaN); every descriptive member it carries replaces the held one.
    void merge(const AircraftState& s);
    // The same for a report, with its category and type as for the constructor.
    void merge(const AircraftReport& r, std::optional<std::string_view> category,
               std::optional<std::string_view> ac_type);

    AircraftState to_state(std::string_view id) const;
};

std::optional<std::int64_t> age_ms(const HeldAircraft& h, std::int64_t now_ms);

// The record's JSON form, byte for byte what write_json gives for its AircraftState, written into
// buf (at least json_bound bytes); returns its length.
std::size_t format_json(char* buf, std::string_view id, const HeldAircraft& h);
std::size_t json_bound(std::string_view id, const HeldAircraft& h);

std::optional<AircraftEmergencyCandidate> emergency_candidate(std::int64_t now_ms, std::string_view id,
                                                              const HeldAircraft& h);

}  // namespace vx::aircraft
