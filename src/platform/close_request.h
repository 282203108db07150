// A request to close the program from outside (SIGTERM, SIGINT, SIGHUP), as
// closing a window would: the main loop waits for it and then runs the
// normal exit path instead of dying in the signal.
#pragma once

namespace platform {

// Installs the handlers (once). Signals that arrive later are remembered.
void InstallCloseRequestHandler();

// Blocks until a close request arrives (at once when one already has).
void WaitForCloseRequest();

// True once a close request has arrived; never waits. False while the
// handlers are not installed.
bool CloseRequested();

}  // namespace platform
