/*
 * Keeps the ship table supplied from the gateway's static ships tree, as one long-running
 * coroutine. run() repeats cycle(), which settles the mode and, when online and due, calls
 * attempt(); that takes manifest_road, ending in a full import or a chain of deltas, or
 * legacy_road once enough strikes have gathered. The steps share `state`: held_generation is what
 * the next delta must build on, strikes and next_attempt_ms carry failures over to later cycles,
 * and ETags are stored after success so that a failed import is fetched again. Decoding runs on
 * the blocking pool through off_the_loop.
 */
#include "ships/snapshot_importer.hpp"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/domain_signals.hpp"
#include "core/runtime.hpp"
#include "net/endpoints.hpp"
#include "net/gateway_client.hpp"
#include "ships/ships_handoff.hpp"
#include "ships/ships_signals.hpp"

namespace vx::ships {
namespace {

constexpr std::string_view kTag = "ships-snap";

std::optional<std::string> usable_header(const net::HttpResponse& r, std::string_view name) {
    auto v = r.headers.get(name);
    if (!v || !is_visible_header_value(*v)) return std::nullopt;
    return std::string(*v);
}

std::string body_too_large_text(std::string_view url, const net::HttpError& e, std::size_t ceiling) {
    if (e.declared_length)
        return fmt::format("{}: body is {} bytes, over the {} byte ceiling - refused unread", url, *e.declared_length,
                           ceiling);
    return fmt::format("{}: body is more than {} bytes, over the {} byte ceiling", url, ceiling, ceiling);
}

// Blocking work on the runtime's pool; an exception there becomes the text of `what`.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F>>> off_the_loop(F f) {
    using R = std::invoke_result_t<F>;
    try {
        // Wrapped: the pool hands back a default-constructed value when the job throws.
        auto job = [f = std::move(f)]() mutable { return std::optional<R>(f()); };
        auto pending = runtime().run_blocking(std::move(job));
        std::optional<R> out = co_await std::move(pending);
        if (!out) co_return err(std::string("the job ended without a result"));
        co_return std::move(*out);
    } catch (const std::exception& e) {
        co_return err(std::string(e.what()));
    }
}

}  // namespace

// Turns one GET into a FetchOutcome; HTTP and transport errors come back as values. url is taken
// by value because the coroutine's frame must own it across the suspension, while client is a
// reference and has to outlive the call.
asio::awaitable<FetchOutcome> snapshot_conditional_get(const net::HttpClient& client, std::string url,
                                                       std::size_t ceiling, std::optional<std::string> etag) {
    auto request = snapshot_request(url, etag);
    if (!request) co_return FetchFailed{request.error()};
    request->body_limit = ceiling;
    request->declared_limit = ceiling;
    auto send = client.send(std::move(*request));
    auto result = co_await std::move(send);
    if (!result) {
        const auto& e = result.error();
        if (e.kind == net::HttpErrorKind::BodyTooLarge) co_return FetchFailed{body_too_large_text(url, e, ceiling)};
        if (e.headers_received) co_return FetchFailed{fmt::format("{}: body: {}", url, e.message)};
        co_return FetchFailed{fmt::format("fetch {}: {}", url, e.message)};
    }
    auto& response = result.response();
    if (response.status == 200) {
        // The client was given the same ceiling. Both sizes are checked again here, so that no
        // larger body is passed on whatever the client enforced.
        if (auto len = response.content_length(); len && *len > ceiling)
            co_return FetchFailed{fmt::format("{}: body is {} bytes, over the {} byte ceiling - refused unread", url,
                                              *len, ceiling)};
        if (response.body.size() > ceiling)
            co_return FetchFailed{
                fmt::format("{}: body is {} bytes, over the {} byte ceiling", url, response.body.size(), ceiling)};
        co_return FetchBody{std::move(response.body), usable_header(response, "etag")};
    }
    if (response.status == 304) co_return FetchNotModified{};
    auto classified = snapshot_http_error(static_cast<std::uint16_t>(response.status), url,
                                          usable_header(response, "retry-after"));
    if (auto* r = std::get_if<FetchRetryAfter>(&classified)) co_return FetchStatusError{r->message, r->delay_s};
    co_return std::get<FetchFailed>(classified);
}

SnapshotImporterDeps default_snapshot_importer_deps() {
    SnapshotImporterDeps d;
    d.gateway_origin = [] { return net::endpoint("vantorix_gateway"); };
    d.client = [](std::chrono::nanoseconds t) { return net::build_gateway_client(t); };
    // The hooks are looked up at each call, so one installed after the importer was built is still
    // found. An unset hook means no token here, and online for the one below.
    d.token = []() -> std::optional<std::string> {
        const auto& hook = core::domain_hooks().gateway_session_token;
        return hook ? hook() : std::nullopt;
    };
    d.offline = [] {
        const auto& hook = core::domain_hooks().connectivity_offline;
        return hook && hook();
    };
    d.ship_tracked = [] { return !ships_handoff()->list_tracked_ships().empty(); };
    d.clear_ships = [] { clear_ships_state(); };
    d.ships_enabled = &ships_enabled;
    d.random = []() -> std::optional<std::uint32_t> {
        std::uint32_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
        return v;
    };
    return d;
}

// waits, clock, client and gateway_origin are used without a check and must be set; the other
// dependencies may be left empty, and the code then goes on without them.
SnapshotImporter::SnapshotImporter(std::string secret, ShipTablePtr table, core::AppStatePtr app_state,
                                   SnapshotImporterDeps deps)
    : secret_(std::move(secret)), table_(std::move(table)), app_state_(std::move(app_state)), deps_(std::move(deps)) {}

asio::awaitable<void> SnapshotImporter::run() {
    co_await deps_.waits->sleep(kStartDelay);
    auto client = deps_.client(kClientTimeout);
    // A client that cannot be built ends the coroutine; the loop below is not entered and nothing
    // here starts it again.
    if (!client) {
        log::info(kTag, "inactive: {}", client.error());
        co_return;
    }
    for (;;) {
        const auto wait = co_await cycle(*client);
        co_await deps_.waits->sleep(wait);
    }
}

asio::awaitable<std::chrono::seconds> SnapshotImporter::cycle(const net::HttpClient& client) {
    using Mode = SnapshotImportState::Mode;
    const bool enabled = deps_.ships_enabled && deps_.ships_enabled->load();
    state.mode = enabled ? Mode::enabled : (deps_.ship_tracked && deps_.ship_tracked() ? Mode::tracked_only : Mode::off);
    if (state.mode == Mode::off) {
        state.primed = false;
        co_return kIdlePoll;
    }
    if (state.mode == Mode::tracked_only) state.primed = false;
    if (state.mode == Mode::enabled && !state.primed) {
        // The first import after (re-)enabling is always a full one.
        state.manifest_etag.reset();
        // The ETag has to go together with the generation: if it were kept, an unchanged manifest
        // would answer 304 and attempt() would take that for success with nothing imported.
        state.held_generation = 0;
        state.primed = true;
    }
    const std::int64_t now = deps_.clock->unix_ms();
    const bool offline = deps_.offline && deps_.offline();
    if (!offline && now >= state.next_attempt_ms) co_await attempt(client);
    co_return cycle_end();
}

std::chrono::seconds SnapshotImporter::cycle_end() {
    // Tracked-only mode clears the ships after each cycle, even one that fetched nothing. Deltas
    // then have nothing to build on, so the generation is dropped and the next changed manifest
    // leads to a full import.
    if (state.mode == SnapshotImportState::Mode::tracked_only) {
        if (deps_.clear_ships) deps_.clear_ships();
        state.held_generation = 0;
    }
    // The pause is 600 to 660 s: a random 125 gives 125 % 61 = 3, so 603 s. Without a random
    // number it is 600.
    std::int64_t jitter = 600;
    if (deps_.random) {
        if (auto r = deps_.random()) jitter = 600 + static_cast<std::int64_t>(*r % 61);
    }
    const std::int64_t left_ms = std::max<std::int64_t>(0, state.next_attempt_ms - deps_.clock->unix_ms());
    // Rounded up, as waking early would find the attempt not yet due and cost a whole further
    // pause: 1500 ms left becomes 2 s. The larger value wins, so a backoff can lengthen the pause
    // but not shorten it.
    const std::int64_t left_s = (left_ms + 999) / 1000;
    return std::chrono::seconds(std::max(jitter, left_s));
}

asio::awaitable<void> SnapshotImporter::attempt(const net::HttpClient& client) {
    // Capping strikes at one below the limit makes the two roads alternate while the trouble
    // lasts: after a legacy try the manifest gets its turn, and one more failure is enough to
    // reach the limit again. A success on the manifest road sets the count back to 0.
    state.legacy_pending = state.strikes >= kStrikesForLegacy;
    state.strikes = std::min<std::uint32_t>(state.strikes, kStrikesForLegacy - 1);
    if (state.legacy_pending) {
        co_await legacy_road(client);
        co_return;
    }
    const std::int64_t now = deps_.clock->unix_ms();
    auto failure = co_await manifest_road(client);
    if (!failure) {
        state.strikes = 0;
        co_return;
    }
    ++state.strikes;
    state.next_attempt_ms = now + static_cast<std::int64_t>(failure->backoff_s) * 1000;
    log::info(kTag, "{} - strike {}/{}, next attempt in {} s", failure->message, state.strikes, kStrikesForLegacy,
              failure->backoff_s);
}

// An empty result means success, including the case of nothing new, and makes attempt() clear the
// strikes. A Failure given just a message keeps the struct's own default for backoff_s.
asio::awaitable<std::optional<SnapshotImporter::Failure>> SnapshotImporter::manifest_road(const net::HttpClient& client) {
    const std::string url = deps_.gateway_origin() + "/static/ships/manifest.json";
    // Every awaitable below is named first: g++ 12 mishandles temporaries inside a co_await.
    auto get = snapshot_conditional_get(client, url, kManifestCeiling, state.manifest_etag);
    auto outcome = co_await std::move(get);
    if (std::holds_alternative<FetchNotModified>(outcome)) co_return std::nullopt;
    if (auto* s = std::get_if<FetchStatusError>(&outcome)) co_return Failure{s->message, s->backoff_s};
    if (auto* f = std::get_if<FetchFailed>(&outcome)) co_return Failure{f->message};
    auto& body = std::get<FetchBody>(outcome);
    auto manifest = parse_manifest(body.bytes);
    if (!manifest) co_return Failure{fmt::format("manifest is not JSON we understand: {}", manifest.error())};
    if (manifest->v != 1)
        co_return Failure{fmt::format("manifest version {} is newer than this build understands", manifest->v)};
    const std::int64_t now = deps_.clock->unix_ms();
    // A full is due when no generation is held, no full has been recorded, or the last one is at
    // least kFullImportEveryMs old. This is weighed after a 200; an unchanged manifest has already
    // returned above.
    const bool full_due = state.held_generation < 1 || state.last_full_ms < 1 ||
                          now - state.last_full_ms >= kFullImportEveryMs;
    const SnapshotPlan plan = plan_snapshot_update(*manifest, state.held_generation, full_due);
    if (std::holds_alternative<PlanUpToDate>(plan)) {
        state.manifest_etag = std::move(body.etag);
        co_return std::nullopt;
    }
    // Counts as a failure and leaves held_generation and the ETag alone, so strikes build up
    // towards the legacy road if it persists.
    if (std::holds_alternative<PlanManifestBehind>(plan)) {
        co_return Failure{fmt::format("manifest generation {} is BEHIND the {} we already hold - a server rollback, a "
                                      "dead cron leaving a frozen manifest, or a stale mirror",
                                      manifest->generated, state.held_generation)};
    }
    if (std::holds_alternative<PlanNeedFull>(plan)) {
        // full_import and delta_chain take the manifest and the chain by reference. Both live in
        // this frame, which stays until the awaited import has ended.
        auto full = full_import(client, *manifest, std::move(body.etag), now);
        co_return co_await std::move(full);
    }
    auto chain = delta_chain(client, std::get<PlanChain>(plan), std::move(body.etag), now);
    co_return co_await std::move(chain);
}

asio::awaitable<std::optional<SnapshotImporter::Failure>> SnapshotImporter::full_import(
    const net::HttpClient& client, const Manifest& manifest, std::optional<std::string> etag, std::int64_t now) {
    const std::int64_t target = manifest.full.to >= 1 ? manifest.full.to : manifest.generated;
    if (!is_plain_artifact_name(manifest.full.name)) {
        co_return Failure{fmt::format("manifest names no usable full snapshot (got {}) - a name must be a plain basename",
                                      log_quoted(manifest.full.name))};
    }
    auto fetch = fetch_snapshot_artifact(client, manifest.full);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return Failure{fetched.error()};
    const std::uint64_t accepted = apply_snapshot_rows(*table_, std::move(fetched->snapshot.ships), *deps_.clock);
    state.held_generation = fetched->snapshot.generated >= 1 ? fetched->snapshot.generated : target;
    state.last_full_ms = now;
    // Stored after the rows are in the table: set any earlier, the ETag would hide a failed import
    // behind the next 304.
    state.manifest_etag = std::move(etag);
    snapshot_import_summary(*app_state_, fetched->snapshot, accepted, fetched->kib, now, false, 0, "full");
    co_return std::nullopt;
}

asio::awaitable<std::optional<SnapshotImporter::Failure>> SnapshotImporter::delta_chain(
    const net::HttpClient& client, const PlanChain& chain, std::optional<std::string> etag, std::int64_t now) {
    std::uint64_t applied = 0, kib_total = 0;
    // A delta goes into the table as soon as it is opened and checked. If the chain is 100→200→300
    // and the second fetch fails, generation 200 stays held and, with the ETag unchanged, the next
    // manifest is planned from there.
    for (const Artifact& delta : chain.deltas) {
        auto fetch = fetch_snapshot_artifact(client, delta);
        auto fetched = co_await std::move(fetch);
        if (!fetched) co_return Failure{fetched.error()};
        const auto base = fetched->snapshot.base;
        // A delta fits on top of one exact generation: with 200 held, base 150 or a missing base
        // is refused before any of its rows is applied.
        if (!base || *base != state.held_generation || state.held_generation < 1) {
            const std::string shown = base ? fmt::format("Some({})", *base) : std::string("None");
            const std::int64_t held = state.held_generation;
            // Zero makes full_due true in manifest_road, so the next plan is asked for a full;
            // `held` saves the old value for the message.
            state.held_generation = 0;
            co_return Failure{fmt::format("{}: delta says base={} but we hold {} - REFUSING it; a full follows next cycle",
                                          delta.name, shown, held)};
        }
        const std::uint64_t accepted = apply_snapshot_rows(*table_, std::move(fetched->snapshot.ships), *deps_.clock);
        state.held_generation = fetched->snapshot.generated >= 1 ? fetched->snapshot.generated : delta.to;
        ++applied;
        kib_total += fetched->kib;
        const std::uint64_t current = app_state_->ships_status.read([](const auto& s) { return s.snapshot_count; });
        snapshot_import_summary(*app_state_, fetched->snapshot, accepted, fetched->kib, now, true,
                                fetched->snapshot.fleet.value_or(current),
                                fmt::format("delta {}→{}", delta.from, delta.to));
    }
    state.manifest_etag = std::move(etag);
    log::info(kTag, "chain complete: {} delta(s) · {} KB total · now at generation {}", applied, kib_total,
              state.held_generation);
    co_return std::nullopt;
}

asio::awaitable<Result<SnapshotImporter::Fetched>> SnapshotImporter::fetch_snapshot_artifact(
    const net::HttpClient& client, const Artifact& artifact) {
    // Names come from the gateway's manifest: only a plain base name is ever joined into a URL.
    if (!is_plain_artifact_name(artifact.name))
        co_return err(fmt::format("{}: not a plain basename - refused", log_quoted(artifact.name)));
    const std::string url = deps_.gateway_origin() + "/static/ships/" + artifact.name;
    // No ETag is sent, because the artifact is needed whole: a 304 would bring no body and is
    // treated as an error below.
    auto get = snapshot_conditional_get(client, url, kArtifactCeiling, std::nullopt);
    auto outcome = co_await std::move(get);
    if (std::holds_alternative<FetchNotModified>(outcome))
        co_return err(fmt::format("{}: unexpected 304 without a request ETag", artifact.name));
    if (auto* s = std::get_if<FetchStatusError>(&outcome)) co_return err(s->message);
    if (auto* f = std::get_if<FetchFailed>(&outcome)) co_return err(f->message);
    // The job owns what it works on: the body through a shared pointer, the name, hash and secret
    // as copies. It does not depend on this frame while it runs on the pool.
    auto body = std::make_shared<std::string>(std::move(std::get<FetchBody>(outcome).bytes));
    const std::uint64_t kib = body->size() / 1024;
    const std::int64_t now = deps_.clock->unix_ms();
    auto job = [body, name = artifact.name, sha = artifact.sha256, secret = secret_, now] {
        return import_snapshot_artifact(name, sha, *body, secret, now);
    };
    auto work = off_the_loop(std::move(job));
    auto decoded = co_await std::move(work);
    // There are two layers of failure: the outer one means the job did not finish, the inner one
    // carries the import's own verdict on the artifact.
    if (!decoded) co_return err(fmt::format("{}: open task failed: {}", artifact.name, decoded.error()));
    if (!*decoded) co_return err(decoded->error());
    co_return Fetched{std::move(**decoded), kib};
}

// The road taken with a bearer token when the manifest keeps failing; it asks for one whole
// snapshot. Failures are logged and not returned, so they add no strike, and the next attempt goes
// to the manifest either way, as attempt() has lowered the count. Without a token it ends at once.
asio::awaitable<void> SnapshotImporter::legacy_road(const net::HttpClient& client) {
    auto token = deps_.token ? deps_.token() : std::nullopt;
    if (!token) co_return;
    const std::string url = deps_.gateway_origin() + "/v1/ships-snapshot";
    auto request_with = [&](const std::string& bearer) {
        auto request = net::HttpRequest::get(url);
        request.bearer(bearer);
        request.header("User-Agent", net::product_user_agent());
        if (state.legacy_etag) request.header("If-None-Match", *state.legacy_etag);
        request.body_limit = kArtifactCeiling;
        request.declared_limit = kArtifactCeiling;
        return request;
    };
    auto send = client.send(request_with(*token));
    auto result = co_await std::move(send);
    // A 401 gets a single second try: after kRenewWait the token is asked for again, in case it
    // was renewed meanwhile. With no token the first answer stands and is reported below.
    if (result && result.response().status == 401) {
        co_await deps_.waits->sleep(kRenewWait);
        if (auto renewed = deps_.token ? deps_.token() : std::nullopt) {
            auto again = client.send(request_with(*renewed));
            result = co_await std::move(again);
        }
    }
    if (!result) {
        const auto& e = result.error();
        if (e.kind == net::HttpErrorKind::BodyTooLarge && e.declared_length) {
            log::info(kTag, "body is {} bytes, over the {} MB ceiling - refused unread", *e.declared_length,
                      kArtifactCeiling >> 20);
        } else if (e.kind == net::HttpErrorKind::BodyTooLarge) {
            log::info(kTag, "body is more than {} bytes, over the {} MB ceiling", kArtifactCeiling,
                      kArtifactCeiling >> 20);
        } else if (e.headers_received) {
            log::info(kTag, "body: {}", e.message);
        } else {
            log::info(kTag, "fetch: {}", e.message);
        }
        co_return;
    }
    auto& response = result.response();
    const int status = response.status;
    if (status == 304) co_return;
    if (status == 401 || status == 403) {
        log::info(kTag, "HTTP {} - the gateway refused this session", status);
        co_return;
    }
    if (status == 429 || status == 503) {
        // The delay is in seconds and next_attempt_ms in milliseconds: 120 puts the next attempt,
        // on either road, at least 120'000 ms ahead.
        const std::int64_t delay = parse_retry_after(usable_header(response, "retry-after"));
        state.next_attempt_ms = deps_.clock->unix_ms() + delay * 1000;
        log::info(kTag, "HTTP {} - next attempt in {} s", status, delay);
        co_return;
    }
    if (status != 200) {
        log::info(kTag, "HTTP {}", status);
        co_return;
    }
    if (auto len = response.content_length(); len && *len > kArtifactCeiling) {
        log::info(kTag, "body is {} bytes, over the {} MB ceiling - refused unread", *len, kArtifactCeiling >> 20);
        co_return;
    }
    if (response.body.size() > kArtifactCeiling) {
        log::info(kTag, "body is {} bytes, over the {} MB ceiling", response.body.size(), kArtifactCeiling >> 20);
        co_return;
    }
    auto etag = usable_header(response, "etag");
    auto body = std::make_shared<std::string>(std::move(response.body));
    const std::uint64_t kib = body->size() / 1024;
    const std::int64_t now = deps_.clock->unix_ms();
    // A plain pointer that the job uses on the pool, so the clock must outlive the job; the table
    // is held by a shared pointer. Unlike on the manifest road, applying the rows happens on the
    // pool here, together with the decoding.
    const Clock* clock = deps_.clock;
    auto job = [body, secret = secret_, table = table_, clock] {
        return decode_and_apply_snapshot(*body, secret, *table, *clock);
    };
    auto work = off_the_loop(std::move(job));
    auto done = co_await std::move(work);
    if (!done) {
        log::info(kTag, "import task failed: {}", done.error());
        co_return;
    }
    if (!*done) {
        log::info(kTag, "{}", done->error());
        co_return;
    }
    auto& applied = **done;
    state.legacy_etag = std::move(etag);
    // With the generation known, the manifest road can go on with deltas from this snapshot. A
    // payload without one leaves the held value as it was.
    if (applied.snapshot.generated >= 1) state.held_generation = applied.snapshot.generated;
    state.last_full_ms = now;
    snapshot_import_summary(*app_state_, applied.snapshot, applied.accepted, kib, now, false, 0, "legacy full");
}

bool start_ships_snapshot(std::string_view secret_text, const std::function<void(std::string key)>& spawn) {
    auto key = parse_snapshot_secret(secret_text);
    if (!key) {
        log::info(kTag,
                  "inactive: SNAPSHOT_SECRET is unset (paste the gateway's config `snapshot_secret` into "
                  "sources/ships_snapshot). Live AIS feeds are unaffected.");
        return false;
    }
    spawn(std::move(*key));
    return true;
}

void start_ships_snapshot(ShipTablePtr table, core::AppStatePtr state) {
    // The lambda may capture by reference and move from table and state because it runs during
    // this call and at most once.
    start_ships_snapshot(snapshot_secret_setting(), [&](std::string key) {
        auto importer = std::make_shared<SnapshotImporter>(std::move(key), std::move(table), std::move(state),
                                                           default_snapshot_importer_deps());
        // The closure holds a share of the importer, and co_spawn keeps the closure for as long as
        // the coroutine runs. This is what keeps the object behind run() alive once this function
        // has returned.
        asio::co_spawn(
            runtime().executor(), [importer]() -> asio::awaitable<void> { co_await importer->run(); }, asio::detached);
    });
}

}  // namespace vx::ships
