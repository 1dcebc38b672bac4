// NMEA lines from the AIS streams are outside input: any bytes must parse, assemble and decode or be
// refused, never crash, and whatever decodes must be on the globe.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ships/nmea_decode.hpp"

namespace nmea = vx::ships::nmea;

namespace {

void check(const nmea::DecodedAis& d) {
    if (const auto* p = std::get_if<nmea::NordicPosition>(&d)) {
        if (!(std::fabs(p->lat) <= 90 && std::fabs(p->lon) <= 180)) __builtin_trap();
        if (p->sog_valid && !(p->sog < 102.2)) __builtin_trap();
        if (p->heading_valid && !(p->heading < 360)) __builtin_trap();
    } else if (const auto* s = std::get_if<nmea::NordicStatic>(&d)) {
        for (const auto* t : {&s->name, &s->callsign, &s->destination}) {
            if (*t && ((*t)->view().empty() || (*t)->view().size() > nmea::AisText::kCapacity)) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    nmea::FragmentAssembler assembler;
    std::int64_t now = 1'700'000'000'000;
    std::size_t at = 0;
    while (at <= input.size()) {
        const auto nl = input.find('\n', at);
        const std::string_view line = input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? input.size() + 1 : nl + 1;
        // The first byte of a line moves the clock, forwards or back, so expiry is exercised too.
        if (!line.empty()) now += (static_cast<std::int8_t>(line.front()) * 97);
        check(nmea::decode_aivdm_payload(line));
        const auto s = nmea::parse_nmea_sentence(line);
        if (!s) continue;
        const auto payload = assembler.assemble(s->total, s->number, s->key, s->payload, now);
        if (assembler.pending() > nmea::FragmentAssembler::kMaxGroups) __builtin_trap();
        if (!payload) continue;
        if (payload->size() > nmea::FragmentAssembler::kMaxGroupChars + line.size()) __builtin_trap();
        check(nmea::decode_aivdm_payload(*payload));
        if (const auto bits = nmea::AisBits::from_payload(*payload); bits && size >= 2) {
            const std::size_t start = data[0], count = data[1] % 70;
            const auto v = nmea::read_ais_bits(*bits, start, count);
            if (v && count < 64 && (*v >> count) != 0) __builtin_trap();
            (void)nmea::decode_ais_sixbit_text(*bits, start, count * 3);
        }
    }
    return 0;
}
