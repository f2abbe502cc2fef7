// Start-up: assembles the shell with its services, the local-video scheme, the
// setup hook and the command handler, builds the application context on a
// thread of its own and runs the event loop.
#pragma once

namespace velmora::app {

// The process entry: the exit code of the event loop, or 101 after a fatal
// start-up failure (reported as one line on standard error).
int entry_point(int argc, char** argv);

}  // namespace velmora::app
