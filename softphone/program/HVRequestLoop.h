#pragma once

// The engine's main thread after start-up: brings the core up, answers one
// request at a time until the input closes, then brings the core down.
// Exceptions of the core's start-up and shutdown pass to the caller.
void mainloop();

// The engine program after its own set-up: the debug stop, the parent's pipes,
// then mainloop(). Returns the process exit code; a failure of the core is
// logged as FATAL.
int runEngine();
