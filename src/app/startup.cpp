#include "app/startup.hpp"

#include "base/log.hpp"

namespace vx::app {

int run(int, char**) {
    log::line("webview", "start-up is not wired yet");
    return 0;
}

}  // namespace vx::app
