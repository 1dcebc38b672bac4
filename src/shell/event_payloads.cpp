/*
 * Keeps event texts in a queue under random paths until their page fetches them. put appends an
 * entry and drops the oldest to stay within the capacity; take removes the entry it finds and
 * hands its text over, so a second fetch gets null. One mutex guards the queue for both.
 */
#include "shell/event_payloads.hpp"

#include <openssl/rand.h>

#include <atomic>

#include <fmt/format.h>

namespace vx::shell {
namespace {
// Unguessable, so that nothing but the notice's own page knows where its payload is.
std::string new_id() {
    static std::atomic<std::uint64_t> counter{0};
    unsigned char bytes[12] = {};
    RAND_bytes(bytes, sizeof bytes);
    std::string id = fmt::format("{}-", ++counter);
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}
}  // namespace

std::string EventPayloadStore::put(std::shared_ptr<const std::string> json) {
    std::string path = std::string(kPathPrefix) + new_id();
    std::lock_guard lock(mutex_);
    // With no room at all, the loop below would pop from an empty queue.
    if (capacity_ == 0) return path;
    while (entries_.size() >= capacity_) entries_.pop_front();
    entries_.emplace_back(path, std::move(json));
    return path;
}

std::shared_ptr<const std::string> EventPayloadStore::take(std::string_view path) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == path) {
            auto json = std::move(it->second);
            entries_.erase(it);
            return json;
        }
    }
    return nullptr;
}

}  // namespace vx::shell
