// One request to a community aggregator and the decoding of its answer. A rate refusal (429) is
// retried once after 0.7 s; any other status outside 2xx fails with "HTTP {status line}".
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/adsb_decode.hpp"
#include "aircraft/aggregator_http.hpp"
#include "aircraft/aircraft_state.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace vx::aircraft {

inline constexpr std::string_view kAggregatorUserAgent = "vantorix/0.1 (brelkin)";
inline constexpr std::chrono::milliseconds kRateRetryDelay{700};
// Real answers are a few MB at most; a larger body is refused before it is buffered.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

struct AdsbFetch {
    AggregatorHttp& http;
    Sleeper& sleeper;
    const Clock& clock;
};

// max_records: the most records kept from the answer (the rest are read, checked and dropped).
asio::awaitable<Result<std::vector<AircraftState>>> fetch_adsb_feed(AdsbFetch io, std::string feed_url,
                                                                   std::size_t max_records = kMaxRecordsPerAnswer);

}  // namespace vx::aircraft
