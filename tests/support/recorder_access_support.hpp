// A stand-in recorder for the session and reconcile tests: a recordings folder and an active
// session behind a lock of its own, in place of the recorder's state for the object's life.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>

#include "recording/recorder_access.hpp"

namespace vx::recording {
void set_recorder_access_for_tests(const RecorderAccess* access);
}  // namespace vx::recording

namespace vx::test {

class FakeRecorder {
public:
    explicit FakeRecorder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
        access_.base_dir = [this] {
            std::lock_guard l(mutex_);
            return folder_;
        };
        access_.active = [this] {
            std::lock_guard l(mutex_);
            return active_;
        };
        access_.update_active = [this](const std::function<void(recording::Session&)>& change) {
            std::lock_guard l(mutex_);
            if (!active_) return false;
            change(*active_);
            return true;
        };
        recording::set_recorder_access_for_tests(&access_);
    }
    ~FakeRecorder() { recording::set_recorder_access_for_tests(nullptr); }
    FakeRecorder(const FakeRecorder&) = delete;
    FakeRecorder& operator=(const FakeRecorder&) = delete;

    void set_active(std::optional<recording::Session> s) {
        std::lock_guard l(mutex_);
        active_ = std::move(s);
    }
    std::optional<recording::Session> active() const {
        std::lock_guard l(mutex_);
        return active_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    std::optional<recording::Session> active_;
    recording::RecorderAccess access_;
};

}  // namespace vx::test
