#include "recording/keep_awake.hpp"

namespace vx::recording {

std::atomic<bool> keep_awake_shutdown{false};
std::atomic<bool> keep_awake_holding{false};
constinit KeepAwakeHandle keep_awake_handle;

bool Parker::park_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool woken = cv_.wait_for(lock, timeout, [this] { return token_; });
    token_ = false;
    return woken;
}

void Parker::unpark() {
    {
        std::lock_guard lock(mutex_);
        token_ = true;
    }
    cv_.notify_one();
}

bool KeepAwakeHandle::set(std::shared_ptr<Parker> parker) {
    std::lock_guard lock(mutex_);
    if (parker_ || !parker) return false;
    parker_ = std::move(parker);
    return true;
}

bool KeepAwakeHandle::is_set() const {
    std::lock_guard lock(mutex_);
    return parker_ != nullptr;
}

bool KeepAwakeHandle::unpark() const {
    std::shared_ptr<Parker> parker;
    {
        std::lock_guard lock(mutex_);
        parker = parker_;
    }
    if (!parker) return false;
    parker->unpark();
    return true;
}

}  // namespace vx::recording
