/*
 * Keeps the in-memory satellite catalogue filled and passes it on to the page, the recorder and
 * tracking. One task publishes the disk cache or the seed, then loops: check() tells whether a
 * round is due, and run_round() asks the CelesTrak groups, merges in held records for the groups
 * that failed and, if fewer than 6,000 records result, turns to Space-Track and then to the
 * mirror. Every source ends in publish_satellites_snapshot, which swaps the shared snapshot under
 * its write lock and then serializes it under the read lock. The times of the last full round and
 * the last mirror attempt carry over between rounds and pace them. A second task reads the same
 * snapshot every 30 seconds for the tracked satellites.
 */
#include "satellites/catalog_feed.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "satellites/catalogue_text.hpp"
#include "satellites/satellite_signals.hpp"
#include "satellites/satellites_store.hpp"
#include "satellites/tle_catalog.hpp"

namespace vx::satellites {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Upper bound only: mirror() stops earlier at an empty page or an unsuccessful status. A run of
// all 45 pages spends 6.75 s in its 150 ms pauses alone.
constexpr std::size_t kMirrorPages = 45;
// Bounds the records kept from the mirror. Once it is reached, further pages are still requested
// but their records are skipped.
constexpr std::size_t kMirrorCap = 30000;
// Already percent-encoded (%3E is ">") and appended to the base URL as it stands. It selects
// objects without a decay date whose elements are at most 30 days old, as name plus two element
// lines.
constexpr std::string_view kSpaceTrackQuery =
    "/basicspacedata/query/class/gp/decay_date/null-val/epoch/%3Enow-30/orderby/norad_cat_id/format/3le";

constexpr std::string_view kPartialNote =
    "CelesTrak did not serve the full-catalogue group this round — showing a partial sky (mostly one "
    "constellation). Re-checking shortly.";
constexpr std::string_view kSpaceTrackBlockedNote =
    "CelesTrak is blocking this IP — serving satellites from your Space-Track account instead.";
constexpr std::string_view kSpaceTrackNote = "CelesTrak unavailable — serving from your Space-Track account.";
// The placeholder takes the number of records the mirror offered, not the number held. It is
// formatted through fmt::runtime, so the compiler does not check it: a second placeholder would
// throw when the note is built.
constexpr std::string_view kMirrorNote =
    "CelesTrak is blocking this IP. Showing a limited backup set (~{} satellites). For the FULL catalogue: "
    "refresh your IP (restart modem / ask your ISP), use a VPN or mobile hotspot, or add a free Space-Track "
    "account in Settings → API Keys.";
constexpr std::string_view kBlockedNote =
    "CelesTrak is blocking this IP and no backup source is available right now. Refresh your IP (restart "
    "modem / ask your ISP), use a VPN or mobile hotspot, or add a free Space-Track account in Settings → API "
    "Keys. Showing the last cached/seed catalogue.";
constexpr std::string_view kUnreachableNote =
    "Couldn't reach any satellite (TLE) source. Showing the last cached/seed catalogue.";

void warn(std::string_view text) { log::line("sat", text); }

// The buffers of the published catalogue text: one comes back for the next publish once the
// shells, the cache file and the page let go of it.
json::SharedTextPool& catalogue_texts() {
    // Created on first use and never destroyed, so a text let go of late in shutdown does not meet
    // a destroyed pool.
    static auto* pool = new json::SharedTextPool(1);
    return *pool;
}

// A round that kept the larger catalogue says so, so that the user is not told a smaller fetch
// is what the map shows.
// The status note, and how many element lines this round refused for their checksum.
std::string with_refused(std::string note, std::size_t refused) {
    // With nothing refused the note passes through unchanged, so a full round that passes ""
    // reports an empty note. An empty note with 1 refused line gives "1 element line refused
    // (checksum mismatch)." without a leading space.
    if (refused == 0) return note;
    if (!note.empty()) note += ' ';
    note += fmt::format("{} element line{} refused (checksum mismatch).", refused, refused == 1 ? "" : "s");
    return note;
}

// Needs the result of the publish, so callers publish first and build the status note after. With
// 9,000 held and 6,500 offered under keep_larger, both numbers are appended; after a replacement
// the note stays as it was.
std::string note_for(std::string note, const PublishResult& r) {
    if (!r.kept_held) return note;
    if (!note.empty()) note += ' ';
    note += fmt::format("Still showing the {} satellites held before (this fetch had only {}).", r.held, r.offered);
    return note;
}

// Separates "could not reach the host" from an answer that was merely bad. A timeout counts as
// unreachable, and celestrak_groups() takes such a failure on its first request as a sign of
// blocking.
bool connect_failure(const net::HttpError& e) {
    return e.kind == net::HttpErrorKind::Connect || e.kind == net::HttpErrorKind::Resolve ||
           e.kind == net::HttpErrorKind::Timeout;
}

// Characters 3 to 7 of line 1 (up to five, untrimmed): the mirror keys its records by it.
std::string mirror_key(std::string_view l1) {
    // Counts UTF-8 characters while pos and start are byte offsets. For "1 25544U 98067A" start
    // becomes 2 and the loop ends with pos 7, giving "25544"; the short line "1 25" gives "25".
    std::size_t pos = 0, chars = 0, start = 0;
    while (pos < l1.size() && chars < 7) {
        if (chars == 2) start = pos;
        const unsigned char c = static_cast<unsigned char>(l1[pos]);
        // The lead byte gives the width of the character. A stray continuation or invalid byte
        // counts as one, so the loop moves forward on malformed text too.
        pos += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A multi-byte character cut off at the end of the line would carry pos past the end.
        pos = std::min(pos, l1.size());
        ++chars;
    }
    // With two characters or fewer start was never set, and the substring would wrongly begin at
    // the first character.
    if (chars <= 2) return {};
    return std::string(l1.substr(start, pos - start));
}

// An absent member and one that is not a string both give "". In mirror() that makes a missing
// element line fail the prefix test, while a missing name only leaves the record unnamed.
std::string trimmed_string(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return {};
    return std::string(trim_unicode(v->get_string()));
}

}  // namespace

FeedEndpoints FeedEndpoints::from_table() {
    return {net::endpoint("celestrak"), net::endpoint("space_track"), net::endpoint("tle_mirror")};
}

// For {"a=1; Path=/", "b=2; Secure"} the result is "a=1; b=2".
std::string cookie_from_set_cookies(const std::vector<std::string_view>& values) {
    std::string out;
    bool first = true;
    for (std::string_view v : values) {
        const bool printable = std::all_of(v.begin(), v.end(), [](char ch) {
            const unsigned char c = static_cast<unsigned char>(ch);
            return c == '\t' || (c >= 32 && c <= 126);
        });
        // The whole value is tested before the attributes are cut off, so a control byte in an
        // attribute drops the cookie as well. No line break can reach the Cookie header this way.
        if (!printable) continue;
        // Without a ";" find returns npos and substr takes the whole value.
        std::string_view part = trim_unicode(v.substr(0, v.find(';')));
        if (!first) out += "; ";
        first = false;
        out.append(part);
    }
    return out;
}

// The write lock is released before the read lock is taken, so another publish may come between
// them; the frame, the text and count then describe that newer catalogue. When the smaller offer
// is turned down, the held catalogue is still recorded and emitted again.
PublishResult publish_satellites_snapshot(shell::AppHandle& app, core::AppState& state, SatellitesSnapshot snapshot,
                                          std::string_view label, PublishMode mode, SatellitesHandoff& handoff,
                                          std::int64_t now) {
    PublishResult result;
    result.offered = snapshot.tles.size();
    std::optional<SatellitesSnapshot> replaced;  // freed after the lock
    state.satellites_snapshot.write([&](std::optional<SatellitesSnapshot>& held) {
        // Strictly smaller: an equal count replaces the held records, so newer element sets win a
        // tie. With nothing held, any snapshot is accepted, whatever its size.
        if (held && mode == PublishMode::keep_larger && snapshot.tles.size() < held->tles.size()) {
            result.kept_held = true;
            result.held = held->tles.size();
            return;
        }
        replaced = std::move(held);
        held = std::move(snapshot);
        result.held = held->tles.size();
    });
    replaced.reset();
    if (result.kept_held) {
        log::info("sat", "{} kept existing {} satellites (new fetch had only {})", label, result.held, result.offered);
    }
    // Everything below reads the held catalogue under its read lock, without a copy of it: the
    // recorder's frame, the tracked records and the event text, written with json::Writer straight
    // from the records into a buffer of an earlier publish.
    std::shared_ptr<std::string> text;
    std::optional<bj::value> tracked;
    // The hand-off is called inside the read lock, so its frame recording and id lookup must not
    // write satellites_snapshot.
    const std::size_t count = state.satellites_snapshot.read([&](const std::optional<SatellitesSnapshot>& held) {
        if (!held) return std::size_t{0};
        handoff.record_satellites_frame(*held);
        // Tracking takes the catalogue only while it follows a satellite (as on every tracked
        // pass): the document of 30,000 sets is some 15 MB.
        if (!handoff.tracked_ids_for_domain("satellites").empty()) tracked = serialize_satellites_snapshot(*held);
        text = catalogue_texts().acquire();
        append_snapshot_text(*text, *held);
        return held->tles.size();
    });
    if (!text) return result;
    // tracked owns its data, so tracking can take it in after the read lock is released.
    if (tracked) handoff.ingest_tracked_snapshot("satellites", *tracked, now);
    // Shared before the move below empties text. The caller therefore has the text for the cache
    // file even when the emit fails.
    result.text = text;
    auto emitted = app.emit_text(kSatellitesUpdateEvent, std::move(text));
    if (emitted) {
        log::info("sat", "{} emitted satellites-update ({} sats)", label, count);
    } else {
        log::info("sat", "{} emit FAILED: {}", label, emitted.error());
    }
    return result;
}

// Lives in the coroutine frame of run_round(), which awaits the source coroutines in turn, so the
// reference they take stays valid across their suspensions.
struct CatalogFeed::Round {
    net::HttpClient client;
    TleMap catalog;
    std::vector<std::string> failed;
    // Counts requests really sent to CelesTrak. Groups given up without a request are in failed
    // but not here.
    std::size_t attempted = 0;
    std::size_t connection_failures = 0;
    // Selects the wording and the flag of the status reports. The fallbacks depend on the
    // catalogue's size, not on this.
    bool blocked = false;
    // Set by a fallback once it has published, even if the larger held catalogue stayed. While it
    // is false, run_round() reports that no source was available.
    bool served = false;
    std::uint64_t next_sleep = kFullRoundInterval;
    std::size_t refused_lines = 0;  // element lines whose checksum failed
};

// clock_ and handoff_ are taken from the member env_, not from the moved-from parameter. Members
// are initialized in declaration order, so env_ must stay declared before both.
CatalogFeed::CatalogFeed(shell::AppHandle& app, core::AppStatePtr state, FeedEnv env)
    : app_(app), state_(std::move(state)), env_(std::move(env)),
      clock_(env_.clock ? env_.clock : &system_clock()),
      handoff_(env_.handoff ? env_.handoff : satellites_handoff()) {}

// Timer errors go into ec instead of being thrown, so a failed wait simply ends early.
asio::awaitable<void> CatalogFeed::sleep(std::chrono::milliseconds d) {
    if (env_.sleep) {
        co_await env_.sleep(d);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// malloc_trim belongs to glibc; building against another C library needs a replacement for that
// call. It runs last, when the replaced snapshot has already been freed.
PublishResult CatalogFeed::publish(SatellitesSnapshot s, std::string_view label, PublishMode mode) {
    PublishResult result = publish_satellites_snapshot(app_, *state_, std::move(s), label, mode, *handoff_, now());
    // Once the event is out: the catalogue replaced and its fetch leave tens of MB free in the
    // threads' arenas, which malloc keeps until asked. A publish comes every few hours.
    ::malloc_trim(0);
    return result;
}

// The seed is tried only when the cache yields nothing. If neither exists the snapshot stays
// empty, which check() treats as a reason for an immediate round.
void CatalogFeed::start() {
    if (auto cached = load_satellites_cache(*state_)) {
        state_->set_satellite_source_status("cache", false, "");
        log::info("sat", "loaded {} satellites from disk cache", cached->tles.size());
        publish(std::move(*cached), "cache", PublishMode::replace);
    } else if (auto seed = seed_tles()) {
        state_->set_satellite_source_status("seed", false, "");
        log::info("sat", "loaded {} satellites from bundled seed", seed->tles.size());
        publish(std::move(*seed), "seed", PublishMode::replace);
    }
    // Zero lies more than one interval before any real clock time, so the first round and its
    // mirror fallback are not held back.
    last_full_round_at_ = 0;
    last_mirror_at_ = 0;
}

std::chrono::seconds CatalogFeed::check() {
    // Returns before the credentials flag is read, so a change made while satellites are disabled
    // is still pending when they are enabled.
    if (!state_->satellites_enabled.load()) return 5s;
    round_started_at_ = now();
    const bool small = state_->satellites_snapshot.read([](const std::optional<SatellitesSnapshot>& held) {
        return !held || held->tles.size() < kMinFullCatalog;
    });
    // Reads and clears the flag in one step, so one change of credentials asks for one round. It
    // comes before the test below, so a round that is due anyway uses the request up too.
    const bool requested = space_track_credentials_changed.exchange(false);
    // With a last full round at 100,000, a check at 121,599 waits another 60 s and one at 121,600
    // starts a round. A held catalogue below 6,000 records is due at once, paced only by the sleep
    // run_round() returns.
    if (!requested && !small && round_started_at_ - last_full_round_at_ < kFullRoundInterval) return 60s;
    return 0s;
}

asio::awaitable<void> CatalogFeed::celestrak_groups(Round& r) {
    for (std::size_t i = 0; i < kCelestrakGroups.size(); ++i) {
        const std::string& group = kCelestrakGroups[i];
        if (i > 0) co_await sleep(700ms);
        ++r.attempted;
        const std::string url =
            env_.endpoints.celestrak + "/NORAD/elements/gp.php?GROUP=" + net::url_encode(group) + "&FORMAT=tle";
        net::HttpResult res = co_await r.client.send(net::HttpRequest::get(url));
        std::string reason;
        if (!res.ok()) {
            if (connect_failure(res.error())) {
                ++r.connection_failures;
                r.failed.push_back(group);
                warn(fmt::format("celestrak {}: connection failed (IP-blocked?)", group));
                // If the first group cannot be reached, the other six are marked failed unasked,
                // which spares a connect timeout of up to 8 s for each. A later connection failure
                // costs only its own group.
                if (i == 0) {
                    for (std::size_t j = 1; j < kCelestrakGroups.size(); ++j) r.failed.push_back(kCelestrakGroups[j]);
                    r.blocked = true;
                    co_return;
                }
                continue;
            }
            reason = res.error().message;
        } else if (!res.response().success()) {
            reason = "HTTP " + net::status_text(res.response().status);
        } else {
            const std::string& body = res.response().body;
            // An HTML page can arrive with a success status, so the body decides. A "<" alone is
            // not enough to reject it; it only makes the two longer searches worthwhile.
            if (body.find('<') != std::string::npos &&
                (body.find("<html") != std::string::npos || body.find("<!DOCTYPE") != std::string::npos)) {
                reason = "HTML page (throttled?)";
            } else {
                // The group stays out of r.failed, so the merge in run_round() is not asked to
                // bring back its held records.
                dedupe_tles(r.catalog, parse_tle_text(body, group, &r.refused_lines));
                continue;
            }
        }
        // Reached by errors other than connection failures, by unsuccessful statuses and by HTML
        // pages. None of these adds to connection_failures.
        r.failed.push_back(group);
        warn(fmt::format("celestrak {} failed: {}", group, reason));
    }
    r.blocked = r.attempted > 0 && r.connection_failures == r.attempted;
}

asio::awaitable<bool> CatalogFeed::space_track(Round& r) {
    const core::Credentials creds = state_->active_credentials.get();
    const std::string identity(trim_unicode(creds.space_track_user));
    const std::string password(trim_unicode(creds.space_track_pass));
    // Without a user name no request is sent and nothing is logged; run_round() goes straight on
    // to the mirror.
    if (identity.empty()) co_return false;

    auto client = net::HttpClient::builder().user_agent(std::string(kCatalogUserAgent)).timeout(90s);
    if (env_.transport) client.transport(env_.transport);
    auto built = client.build();
    std::string failure;
    std::size_t count = 0;
    TleMap map;
    if (!built) {
        failure = built.error();
    } else {
        // The password travels only in the form body, which the client never logs, and no text
        // below quotes the request.
        auto login = net::HttpRequest::post(env_.endpoints.space_track + "/ajaxauth/login",
                                            net::form_encode({{"identity", identity}, {"password", password}}),
                                            "application/x-www-form-urlencoded");
        net::HttpResult res = co_await built->send(std::move(login));
        if (!res.ok()) {
            failure = res.error().message;
        } else if (!res.response().success()) {
            failure = "space-track login HTTP " + net::status_text(res.response().status);
        } else {
            const std::string cookie = cookie_from_set_cookies(res.response().headers.get_all("Set-Cookie"));
            auto query = net::HttpRequest::get(env_.endpoints.space_track + std::string(kSpaceTrackQuery));
            query.sensitive_header("Cookie", cookie);
            net::HttpResult q = co_await built->send(std::move(query));
            if (!q.ok()) {
                failure = q.error().message;
            } else if (!q.response().success()) {
                failure = "space-track query HTTP " + net::status_text(q.response().status);
            } else {
                dedupe_tles(map, parse_tle_text(q.response().body, "spacetrack", &r.refused_lines));
                count = map.size();
            }
        }
    }
    if (!failure.empty()) {
        warn(fmt::format("space-track failed: {}", failure));
        co_return false;
    }
    // An answer of 5,999 records is turned down before it is published, and the false result lets
    // the mirror have its turn.
    if (count < kMinFullCatalog) {
        warn(fmt::format("space-track returned only {} sats", count));
        co_return false;
    }
    auto result = publish(SatellitesSnapshot{now(), tles_of_map(std::move(map))}, "spacetrack", PublishMode::keep_larger);
    state_->set_satellite_source_status("spacetrack", r.blocked,
                                        with_refused(note_for(std::string(r.blocked ? kSpaceTrackBlockedNote : kSpaceTrackNote), result),
                                                     r.refused_lines));
    // Stamped with the start of the round, so the time the download took does not shift the
    // schedule. run_round() still returns the 30-minute sleep, but with 6,000 or more records held
    // check() then waits until 6 hours after that start.
    last_full_round_at_ = round_started_at_;
    r.served = true;
    co_return true;
}

asio::awaitable<bool> CatalogFeed::mirror(Round& r) {
    // Retry rounds come every 30 minutes; this keeps them from walking up to 45 pages each time.
    if (round_started_at_ - last_mirror_at_ < kFullRoundInterval) co_return false;
    // Set before the first request, so a failed attempt also uses up the six hours.
    last_mirror_at_ = round_started_at_;
    std::unordered_map<std::string, Tle> map;
    std::vector<std::string> order;  // first-seen order, so the published list is stable
    std::string failure;
    for (std::size_t page = 1; page <= kMirrorPages; ++page) {
        const std::string url = env_.endpoints.tle_mirror + "/api/tle/?page=" + std::to_string(page);
        net::HttpResult res = co_await r.client.send(net::HttpRequest::get(url));
        if (!res.ok()) {
            failure = res.error().message;
            break;
        }
        // Ends the listing without a failure, so the pages gathered so far are published: if page
        // 31 answers 404, the first 30 count. A transport or parse error sets failure instead and
        // discards them all.
        if (!res.response().success()) break;
        auto doc = json::parse(res.response().body);
        if (!doc) {
            failure = doc.error();
            break;
        }
        const bj::object* top = doc->if_object();
        const bj::value* member = top ? top->if_contains("member") : nullptr;
        if (!member || !member->is_array() || member->get_array().empty()) break;
        for (const bj::value& m : member->get_array()) {
            const bj::object* o = m.if_object();
            if (!o) continue;
            std::string l1 = trimmed_string(*o, "line1"), l2 = trimmed_string(*o, "line2");
            if (!l1.starts_with("1 ") || !l2.starts_with("2 ") || map.size() >= kMirrorCap) continue;
            std::string key = mirror_key(l1);
            // The first record with a key wins; later ones are dropped even if their elements
            // differ.
            if (map.contains(key)) continue;
            // Copies the key, and must come before the line below moves it into the map.
            order.push_back(key);
            map.emplace(std::move(key), Tle{trimmed_string(*o, "name"), std::move(l1), std::move(l2), "tlemirror"});
        }
        co_await sleep(150ms);
    }
    if (!failure.empty()) {
        warn(fmt::format("tlemirror failed: {}", failure));
        co_return false;
    }
    if (map.empty()) co_return false;
    SatellitesSnapshot s{now(), {}};
    s.tles.reserve(order.size());
    // order holds each key of the map exactly once, so no record is moved from twice and
    // operator[] never creates an empty one.
    for (const std::string& k : order) s.tles.push_back(std::move(map[k]));
    const std::size_t n = s.tles.size();
    // There is no minimum size here, unlike for Space-Track; keep_larger is what protects a bigger
    // held catalogue. last_full_round_at_ stays untouched, so a full round remains due.
    auto result = publish(std::move(s), "tlemirror", PublishMode::keep_larger);
    state_->set_satellite_source_status("tlemirror", r.blocked, note_for(fmt::format(fmt::runtime(kMirrorNote), n), result));
    r.served = true;
    co_return true;
}

asio::awaitable<std::uint64_t> CatalogFeed::run_round() {
    round_started_at_ = now();
    auto builder = net::HttpClient::builder().user_agent(std::string(kCatalogUserAgent)).timeout(45s).connect_timeout(8s);
    if (env_.transport) builder.transport(env_.transport);
    auto built = builder.build();
    // The fixed settings above always build; the defaults stand in should they ever not.
    Round r{built ? std::move(*built) : net::HttpClient()};

    co_await celestrak_groups(r);

    if (!r.failed.empty()) {
        // Copies the records out so that the merge runs without holding the lock.
        const std::vector<Tle> held = state_->satellites_snapshot.read([](const std::optional<SatellitesSnapshot>& h) {
            return h ? h->tles : std::vector<Tle>{};
        });
        const std::size_t before = r.catalog.size();
        r.catalog = merge_group_results(held, std::move(r.catalog), r.failed);
        std::string names;
        for (const std::string& g : r.failed) names += (names.empty() ? "" : ", ") + g;
        // The sizes are unsigned: 300 before and 9,300 after gives 9,000 kept, while a merged
        // catalogue that is no larger gives 0 instead of wrapping round.
        log::info("sat", "celestrak: {} group(s) not re-served ({}) — kept {} previously-held satellites",
                  r.failed.size(), names, r.catalog.size() > before ? r.catalog.size() - before : 0);
    }
    const bool active_failed = std::find(r.failed.begin(), r.failed.end(), "active") != r.failed.end();
    // A failed "active" group alone does not make the round partial: if the merge brought back
    // held records of that group, the round counts as full. This must be worked out before
    // r.catalog is moved from below.
    const bool backbone_missing =
        active_failed && std::none_of(r.catalog.begin(), r.catalog.end(),
                                      [](const Tle& t) { return t.group == "active"; });
    log::info("sat", "celestrak: {} sats (blocked={}, backbone_missing={})", r.catalog.size(), r.blocked,
              backbone_missing);

    // The size is taken after the merge, so records brought back from the held catalogue count
    // towards the 6,000.
    if (r.catalog.size() >= kMinFullCatalog) {
        SatellitesSnapshot s{now(), tles_of_map(std::move(r.catalog))};
        if (backbone_missing) {
            auto result = publish(std::move(s), "celestrak-partial", PublishMode::keep_larger);
            state_->set_satellite_source_status("celestrak", false,
                                                with_refused(note_for(std::string(kPartialNote), result), r.refused_lines));
            // result.text is the text of the catalogue held after the publish, so a smaller
            // partial fetch that was turned down does not overwrite the cache with itself.
            save_satellites_cache(*state_, result.text);
            // last_full_round_at_ is left alone, so the check after this 30-minute sleep finds a
            // round due.
            co_return kRetrySleep;
        }
        // A full round is the catalogue as it stands now, smaller or not: keeping an older, larger
        // one would let its element sets age without end.
        auto result = publish(std::move(s), "celestrak", PublishMode::replace);
        state_->set_satellite_source_status("celestrak", false, with_refused("", r.refused_lines));
        save_satellites_cache(*state_, result.text);
        if (r.refused_lines > 0) log::info("sat", "celestrak: {} element line(s) refused for their checksum", r.refused_lines);
        last_full_round_at_ = round_started_at_;
        co_return kFullRoundInterval;
    }

    // The mirror is asked only when Space-Track returned false. What either of them publishes is
    // not written to the disk cache here.
    if (!co_await space_track(r)) co_await mirror(r);
    if (!r.served) {
        state_->set_satellite_source_status("blocked", r.blocked,
                                            std::string(r.blocked ? kBlockedNote : kUnreachableNote));
    }
    co_return kRetrySleep;
}

// Does not return. start() must come first, since it puts the stored catalogue in place and clears
// the times that check() compares against.
asio::awaitable<void> CatalogFeed::run() {
    start();
    for (;;) {
        const std::chrono::seconds wait = check();
        if (wait.count() > 0) {
            co_await sleep(wait);
            continue;
        }
        const std::uint64_t secs = co_await run_round();
        co_await sleep(std::chrono::seconds(secs));
    }
}

void tracked_satellites_pass(core::AppState& state, SatellitesHandoff& handoff, std::int64_t now) {
    // Captures state by reference, so the resolver must not be kept beyond this pass.
    NameResolver resolver = [&state](std::string_view name) { return norad_ids_for_name(state, name); };
    // Runs before the ids are read, so that a session re-keyed here is served in this same pass.
    handoff.migrate_satellite_tracking(resolver);
    const std::vector<std::string> ids = handoff.tracked_ids_for_domain("satellites");
    if (ids.empty()) return;
    // The selected records are built under the read lock and handed over after it. With nothing
    // held there is no value, and tracking is not called.
    std::optional<bj::value> value = state.satellites_snapshot.read(
        [&](const std::optional<SatellitesSnapshot>& held) -> std::optional<bj::value> {
            if (!held) return std::nullopt;
            return select_tracked_tles(held->tles, ids, now);
        });
    if (value) handoff.ingest_tracked_snapshot("satellites", *value, now);
}

// The shared pointers and the sleeper are taken by value because the coroutine outlives the call
// that starts it. clock is a raw pointer and must live as long as the task.
asio::awaitable<void> feed_tracked_satellites(core::AppStatePtr state, SleepFn sleep, Clock* clock,
                                              std::shared_ptr<SatellitesHandoff> handoff) {
    for (;;) {
        if (sleep) {
            co_await sleep(30s);
        } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // Without a given hand-off the process-wide one is looked up on each pass, whereas
        // CatalogFeed looks it up once in its constructor.
        auto h = handoff ? handoff : satellites_handoff();
        tracked_satellites_pass(*state, *h, (clock ? clock : &system_clock())->unix_s());
    }
}

}  // namespace vx::satellites
