/*
 * Gathers the state of the four live domains into one report and turns that report into JSON.
 * get_status copies each domain's status out of the shared state; value_from on the result then
 * reaches the overloads here, which nest one object per domain.
 */
#include "core/status.hpp"

#include <boost/json.hpp>

#include <shared_mutex>

#include "core/domain_signals.hpp"

namespace vx::core {
namespace bj = boost::json;

void tag_invoke(bj::value_from_tag, bj::value& jv, const DomainStatus& s) {
    bj::object o;
    o["count"] = s.count;
    o["fetchedAt"] = s.fetched_at;
    o["source"] = s.source;
    o["blocked"] = s.blocked;
    o["note"] = s.note;
    jv = std::move(o);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const StatusReport& r) {
    bj::object o;
    o["aircraft"] = bj::value_from(r.aircraft);
    o["ships"] = bj::value_from(r.ships);
    o["satellites"] = bj::value_from(r.satellites);
    o["ground"] = bj::value_from(r.ground);
    jv = std::move(o);
}

StatusReport get_status(const AppState& state) {
    StatusReport report;
    // Status and snapshot are read separately, so the note and the count can stem from different
    // moments. With no snapshot, count and fetched_at stay 0.
    state.satellites_status.read([&](const SatelliteSourceStatus& s) {
        report.satellites.source = s.source;
        report.satellites.note = s.note;
        report.satellites.blocked = s.blocked;
    });
    state.satellites_snapshot.read([&](const std::optional<satellites::SatellitesSnapshot>& snap) {
        if (snap) {
            report.satellites.count = snap->tles.size();
            report.satellites.fetched_at = snap->fetched_at;
        }
    });

    std::shared_lock aircraft_lock(state.aircraft_status.mutex());
    std::shared_lock ships_lock(state.ships_status.mutex());
    std::shared_lock ground_lock(state.ground_status.mutex());
    report.aircraft = state.aircraft_status.unsafe_ref();
    report.ships = state.ships_status.unsafe_ref();
    // Must follow the copy above, which would otherwise overwrite these values with the stored
    // ones.
    const auto& live = ships::ships_feed_counters;
    report.ships.last_message_at = live.last_message_at_ms.load();
    report.ships.messages_received = live.messages_received.load();
    report.ships.connected_at = live.connected_at_ms.load();
    report.ships.dropped_messages = live.dropped_messages.load();
    const std::uint64_t before = live.received_before_connection.load();
    // The loads are separate, so the baseline may have moved past the total read earlier, and
    // unsigned subtraction would wrap. 120 received with 100 before gives 20; 100 with 120 gives
    // 0.
    report.ships.messages_this_connection =
        report.ships.messages_received > before ? report.ships.messages_received - before : 0;
    report.ground = state.ground_status.unsafe_ref();
    ground_lock.unlock();
    ships_lock.unlock();
    aircraft_lock.unlock();
    return report;
}

}  // namespace vx::core
