// The process from its entry point to its end.
#pragma once

namespace vx::app {

// Prepares the environment, creates the shared state, builds the shell and runs its event loop.
// Returns the exit code when start-up fails; once the loop has run it ends the process itself
// (its background threads with it) instead of returning.
int run(int argc, char** argv);

}  // namespace vx::app
