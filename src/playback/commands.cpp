/*
 * Binds the playback functions to command names and shapes their outcomes into replies. Loads
 * answer with a summary, list queries with an array and the frame query with finished JSON text.
 * Except in take_pending_kvex, which runs no playback function, the handlers catch std::exception,
 * and what the page then sees depends on the command: an error, an empty list or plain success.
 */
#include "playback/commands.hpp"

#include <boost/json.hpp>

#include <exception>

#include "base/log.hpp"
#include "playback/frames.hpp"
#include "playback/loaders.hpp"

namespace vx::playback {

using namespace core;

namespace {

// A load that throws (it should not) still answers, with the failure in the agreed form.
template <class F>
Result<bj::value> summary_reply(std::string_view panic_prefix, F&& load) {
    // The conversion to JSON is inside the try too, so a throw there is answered in the same form.
    try {
        auto r = load();
        if (!r) return std::move(r).take_error();
        return summary_to_json(*r);
    } catch (const std::exception& e) {
        return err(fmt::format("{}: {}", panic_prefix, e.what()));
    }
}

template <class F>
Result<bj::value> list_reply(F&& query) {
    bj::array out;
    try {
        for (auto& v : query()) out.emplace_back(std::move(v));
    } catch (const std::exception&) {
        // Drops a partly built list, so the page gets the whole list or an empty one. It cannot
        // tell a failure from having no data.
        out.clear();
    }
    return bj::value(std::move(out));
}

}  // namespace

void register_playback_commands(CommandRegistry& reg) {
    reg.blocking<Text>("open_kvex", 12, {"path"}, [](CommandContext&, std::string path) {
        // Capturing path by reference works because summary_reply runs the lambda before it
        // returns.
        return summary_reply("open task panicked", [&] { return load_container_for_playback(path); });
    });
    reg.blocking<Text>("load_recording", 12, {"path"}, [](CommandContext&, std::string path) {
        return summary_reply("load task panicked", [&] { return load_raw_file_for_playback(path); });
    });
    reg.blocking<Text>("load_recording_session", 12, {"id"}, [](CommandContext&, std::string id) {
        return summary_reply("load task panicked", [&] { return load_session_job(id); });
    });
    // Taken once: the first call empties it.
    reg.sync<>("take_pending_kvex", 12, {}, [](CommandContext& c) -> Result<bj::value> {
        // The swap leaves the shared value empty and hands the old one out as the callback's
        // result.
        std::optional<std::string> taken = c.state.pending_open_path.write([](std::optional<std::string>& v) {
            std::optional<std::string> out;
            out.swap(v);
            return out;
        });
        if (!taken) return bj::value(nullptr);
        // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
        return bj::value(lossy_utf8(*taken));
    });
    reg.blocking<Opt<TextList>>("playback_frame_times", 12, {"kinds"},
                                [](CommandContext&, std::optional<std::vector<std::string>> kinds) {
                                    return list_reply([&] { return playback_frame_times(kinds); });
                                });
    reg.blocking<Int, Opt<UInt>, Opt<Bool>>(
        "playback_frame_at", 12, {"ts", "satKey", "wantSat"},
        [](CommandContext&, std::int64_t ts, std::optional<std::uint64_t> sat_key,
           std::optional<bool> want_sat) -> Result<JsonText> {
            try {
                // The frame is already serialised, so it travels as text and is not built into a
                // JSON value first.
                return JsonText{frame_to_text(playback_frame_at(ts, sat_key, want_sat))};
            } catch (const std::exception& e) {
                return err(fmt::format("frame task panicked: {}", e.what()));
            }
        });
    reg.blocking<>("playback_camera_track", 12, {},
                   [](CommandContext&) { return list_reply([] { return playback_camera_track(); }); });
    // A throw is logged and still answered with success, so the page does not see an unload fail.
    reg.blocking<>("unload_recording", 12, {}, [](CommandContext&) -> Result<void> {
        try {
            unload_recording();
        } catch (const std::exception& e) {
            log::info("playback", "unload task panicked: {}", e.what());
        }
        return ok();
    });
}

}  // namespace vx::playback
