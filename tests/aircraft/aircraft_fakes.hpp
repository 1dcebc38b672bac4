// Stand-ins for the aircraft pipeline's seams: the shell's application handle (records emitted
// events), the recording hand-off, the HTTP client (answers per URL, counts requests in flight)
// and the sleeper (records waits and moves a FakeClock).
#pragma once
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aircraft/aggregator_http.hpp"
#include "aircraft/aircraft_handoff.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "shell/shell.hpp"

#include "support/log_capture.hpp"
#include "support/null_app.hpp"

namespace vx::aircraft::testing {

using test::LogCapture;

// Records the events it is given.
class FakeApp : public test::NullApp {
public:
    struct Event {
        std::string name;
        boost::json::value payload;
    };
    std::vector<Event> events;

    bool has_window(std::string_view) override { return true; }
    Result<void> emit(std::string_view event, const boost::json::value& payload) override {
        std::lock_guard lock(mutex_);
        events.push_back({std::string(event), payload});
        return ok();
    }

private:
    std::mutex mutex_;
};

class FakeHandoff : public AircraftHandoff {
public:
    std::vector<std::string> tracked;
    std::vector<boost::json::value> snapshots;
    std::vector<std::vector<AircraftEmergencyCandidate>> auto_records;
    std::vector<AircraftUpdate> recorded;

    std::vector<std::string> tracked_ids_for_domain(std::string_view domain) override {
        return domain == "aircraft" ? tracked : std::vector<std::string>{};
    }
    void ingest_tracked_snapshot(std::string_view, const boost::json::value& v, std::int64_t) override {
        snapshots.push_back(v);
    }
    void auto_record(shell::AppHandle&, std::string_view,
                     const std::vector<AircraftEmergencyCandidate>& c) override {
        auto_records.push_back(c);
    }
    void record_aircraft_frame(const AircraftUpdate& u) override { recorded.push_back(u); }
};

// Answers by URL: a queue of replies per URL (the last one repeats), or a default. Each request
// takes `delay_steps` trips through the executor before it answers, so that requests overlap.
class FakeHttp : public AggregatorHttp {
public:
    std::map<std::string, std::deque<Result<HttpReply>>> answers;
    std::function<Result<HttpReply>(const std::string&)> fallback = [](const std::string&) {
        return Result<HttpReply>(HttpReply{200, R"({"ac":[]})"});
    };
    std::function<int(const std::string&)> delay_steps = [](const std::string&) { return 1; };
    std::vector<std::string> requests;
    std::vector<std::string> user_agents;
    std::map<std::string, std::size_t> max_in_flight_by_prefix;
    std::map<std::string, std::size_t> in_flight_by_prefix;

    void answer(const std::string& url, int status, std::string body) {
        answers[url].push_back(HttpReply{status, std::move(body)});
    }

    asio::awaitable<Result<HttpReply>> get(std::string url, HttpRequestOptions options) override {
        requests.push_back(url);
        for (const auto& [k, v] : options.headers) {
            if (k == "User-Agent") user_agents.push_back(v);
        }
        const std::string prefix = url.substr(0, url.find('/', 8));
        auto& now = in_flight_by_prefix[prefix];
        ++now;
        max_in_flight_by_prefix[prefix] = std::max(max_in_flight_by_prefix[prefix], now);
        for (int i = delay_steps(url); i > 0; --i) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        --in_flight_by_prefix[prefix];
        auto it = answers.find(url);
        if (it == answers.end() || it->second.empty()) co_return fallback(url);
        Result<HttpReply> r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        co_return r;
    }
};

class FakeSleeper : public Sleeper {
public:
    explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
    std::vector<std::chrono::milliseconds> waits;
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        waits.push_back(d);
        clock_.advance(d);
        co_return;
    }

private:
    FakeClock& clock_;
};

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> aw, std::optional<T>* out) {
    out->emplace(co_await std::move(aw));
}

// Runs a coroutine to completion on a fresh single-threaded io_context.
template <class T>
T run_sync(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, store_result(std::move(aw), &out), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// The same for a coroutine that returns nothing.
inline void run_sync(asio::awaitable<void> aw) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vx::aircraft::testing
