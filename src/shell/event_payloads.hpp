// Large event payloads waiting for their page to fetch them from the application scheme. Handing
// a page tens of megabytes as script text stalls it for seconds; a short notice that makes the
// page fetch the JSON and parse it does not.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vx::shell {

class EventPayloadStore {
public:
    static constexpr std::string_view kPathPrefix = "/__vantorix/event/";

    // Keeps at most `capacity` payloads; the oldest goes when a page never comes for it.
    explicit EventPayloadStore(std::size_t capacity = 32) : capacity_(capacity) {}

    // Keeps the payload for exactly one fetch and returns the path to fetch it from.
    std::string put(std::shared_ptr<const std::string> json);
    // The payload kept under this path, handed out once; none for an unknown, fetched or
    // dropped one.
    std::shared_ptr<const std::string> take(std::string_view path);

    static bool is_payload_path(std::string_view path) { return path.starts_with(kPathPrefix); }

private:
    std::mutex mutex_;
    std::size_t capacity_;
    std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;
};

}  // namespace vx::shell
