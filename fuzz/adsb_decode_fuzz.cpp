// The community aggregators' answers are outside input: any bytes must decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aircraft/adsb_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    vx::aircraft::AdsbDecodeReport report;
    auto decoded = vx::aircraft::decode_adsb_response(body, 1'700'000'000.0, &report, 1000);
    if (decoded) {
        for (const auto& a : decoded.value()) {
            if (!(a.lat >= -90 && a.lat <= 90 && a.lon >= -180 && a.lon <= 180)) __builtin_trap();
        }
    }
    return 0;
}
