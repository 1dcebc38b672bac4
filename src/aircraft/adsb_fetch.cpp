/*
 * Fetches one feed and hands its body to the decoder. Transport errors, refused statuses,
 * oversized bodies and decoding errors all come back as an error Result, and a successful decode
 * that had to drop or mend something suspicious also leaves a log line.
 */
#include "aircraft/adsb_fetch.hpp"

#include <fmt/format.h>

#include "aircraft/adsb_decode.hpp"
#include "base/log.hpp"

namespace vx::aircraft {

namespace {
HttpRequestOptions request_options() {
    HttpRequestOptions o;
    o.headers.emplace_back("User-Agent", std::string(kAggregatorUserAgent));
    o.max_body_bytes = kMaxAnswerBytes;
    return o;
}

// The URL without its query, for log lines.
std::string_view url_for_log(std::string_view url) { return url.substr(0, url.find('?')); }
}  // namespace

asio::awaitable<Result<std::vector<AircraftState>>> fetch_adsb_feed(AdsbFetch io, std::string feed_url,
                                                                   std::size_t max_records) {
    auto reply = co_await io.http.get(feed_url, request_options());
    if (!reply) co_return std::move(reply).take_error();
    // The second reply replaces the first and passes through the same status check, so a repeated
    // 429 ends as an HTTP error instead of another wait.
    if (reply->status == 429) {
        co_await io.sleeper.sleep(kRateRetryDelay);
        reply = co_await io.http.get(feed_url, request_options());
        if (!reply) co_return std::move(reply).take_error();
    }
    if (reply->status < 200 || reply->status > 299) {
        co_return err(fmt::format("HTTP {}", status_line(reply->status)));
    }
    if (reply->body.size() > kMaxAnswerBytes) {
        co_return err(fmt::format("answer of {} bytes is over the {} byte limit", reply->body.size(),
                                  kMaxAnswerBytes));
    }
    // Read after the body has arrived, since the ages in it are subtracted from this time; one
    // reading serves the whole answer.
    const double doc_time = static_cast<double>(io.clock.unix_s());
    AdsbDecodeReport report;
    auto states = decode_adsb_response(reply->body, doc_time, &report, max_records);
    // Records that merely lack a position do not make a report hostile, so ordinary answers log
    // nothing here.
    if (states && report.hostile()) {
        log::info("adsb",
                  "{}: kept {} of {} aircraft; left out {} with a bad id, {} off the globe, {} with an "
                  "impossible age, {} over the {} limit; mended {} texts and {} negative ages; dropped {} "
                  "impossible altitudes, speeds or headings",
                  url_for_log(feed_url), states->size(), report.records, report.bad_id,
                  report.out_of_range, report.bad_time, report.over_limit, kMaxRecordsPerAnswer,
                  report.texts_mended, report.negative_seen, report.values_out_of_range);
    }
    co_return states;
}

}  // namespace vx::aircraft
