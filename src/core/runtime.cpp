/*
 * Runs one io_context on a set of worker threads next to a separate blocking pool, and shuts both
 * down.
 */
#include "core/runtime.hpp"

#include <boost/asio.hpp>

namespace vx {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : blocking_(blocking_threads), worker_count_(workers) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    if (!workers_.empty()) return;
    // Without the guard, run() would return as soon as no work is queued.
    guard_.emplace(io_.get_executor());
    for (unsigned i = 0; i < worker_count_; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

void Runtime::stop() {
    guard_.reset();
    // Makes run() return even with handlers still queued; the joins below depend on it.
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    blocking_.stop();
    blocking_.join();
}

Runtime& runtime() {
    static Runtime* rt = [] {
        auto* r = new Runtime(3, 4);  // lives for the whole process; never destroyed
        r->start();
        return r;
    }();
    return *rt;
}

}  // namespace vx
