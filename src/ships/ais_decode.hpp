// Decoding of the AIS stream's JSON messages: position reports become "live" rows through the
// sanity gate, static reports update the static-data cache (and the same fields of a row the
// table already holds). Every other message type is ignored without a trace.
#pragma once
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ships/ship_table.hpp"

namespace vx::ships {

struct StreamBox {
    double min_lat = -90, min_lon = -180, max_lat = 90, max_lon = 180;
};

// {"APIKey": key, "BoundingBoxes": [[[minLat, minLon], [maxLat, maxLon]]]}, keys in that order.
boost::json::value aisstream_subscription(std::string_view key, const StreamBox& box);
// The same as compact text, floats always with a decimal point ("-90.0").
std::string aisstream_subscription_text(std::string_view key, const StreamBox& box);

// "MM-DD HH:MM UTC" from the message's Eta object, or none for an unusable month or day.
std::optional<std::string> parse_ais_eta(const boost::json::value& eta);

void apply_ais_message(const boost::json::value& message, ShipTable& table, ShipStaticCache& statics,
                       const Clock& clock = system_clock());

// Parses stream messages one at a time with no heap use: one reused parser over a fixed arena.
// The value handed to `use` lives until the next message is parsed. Not thread-safe.
class AisMessageParser {
public:
    AisMessageParser() : parser_({}, options(), stack_, sizeof stack_) {}

    // Calls use(value) when text is one JSON document; skips it otherwise.
    template <class Use>
    void parse(std::string_view text, Use&& use) {
        boost::json::monotonic_resource mr(arena_, sizeof arena_);
        parser_.reset(&mr);
        boost::system::error_code ec;
        parser_.write(text.data(), text.size(), ec);
        if (!ec) parser_.finish(ec);
        if (ec) return;
        const boost::json::value v = parser_.release();
        use(v);
    }

private:
    static boost::json::parse_options options() {
        boost::json::parse_options o;
        o.max_depth = 32;
        return o;
    }
    unsigned char stack_[4096];
    alignas(16) unsigned char arena_[64 * 1024];
    boost::json::stream_parser parser_;
};

}  // namespace vx::ships
