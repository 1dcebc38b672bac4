/*
 * Passes the arguments to vx::app::run and returns its result as exit status.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return vx::app::run(argc, argv); }
