// OpenSky's answers are outside input: any bytes must decode or fail cleanly, the fast scanner must
// agree with the event parser on every document (the same states, the same error text), and both
// with the value tree read of the same text.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aircraft/opensky.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vx::aircraft;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto decoded = decode_opensky_states(body);
    const auto strict = decode_opensky_states_strict(body);
    if (decoded.ok() != strict.ok()) __builtin_trap();
    boost::system::error_code ec;
    const boost::json::value tree = boost::json::parse(body, ec);
    if (!decoded) {
        if (decoded.error() != strict.error() || !ec || decoded.error() != ec.message()) __builtin_trap();
        return 0;
    }
    if (ec || decoded.value() != strict.value() || decoded.value() != parse_opensky_states(tree)) __builtin_trap();
    for (const auto& a : decoded.value()) {
        if (!(a.lat >= -90 && a.lat <= 90 && a.lon >= -180 && a.lon <= 180) || a.id.empty()) __builtin_trap();
    }
    return 0;
}
