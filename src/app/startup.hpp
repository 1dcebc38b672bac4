// The process from its entry point to its end.
#pragma once

namespace vx::app {

// Prepares the environment, creates the shared state, builds the shell and runs its event loop.
// Returns the process exit code.
int run(int argc, char** argv);

}  // namespace vx::app
