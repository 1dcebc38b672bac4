// Captures log lines for the life of the object instead of letting them reach stderr. Lines may
// arrive from any thread.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace vx::test {

class LogCapture {
public:
    LogCapture() {
        previous_ = log::set_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { log::set_sink(std::move(previous_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that contain part.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    // Every line, each followed by a line break.
    std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    log::Sink previous_;
};

}  // namespace vx::test
