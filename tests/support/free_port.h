// Ports for the test servers of one machine, where many test processes
// start servers at once.
#pragma once

namespace testing_support {

// A TCP port on 127.0.0.1 that nothing listens on right now and that no
// other test process on this machine is handed until this process ends.
// Ports come from below the kernel's ephemeral range (above it when that
// starts too low), so no outgoing connection and no bind to port 0 takes
// one while the server meant for it is still starting. Throws
// std::runtime_error when the range has no free port left.
int FreePort();

}  // namespace testing_support
