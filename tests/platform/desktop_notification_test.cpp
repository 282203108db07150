/*
 * Checks OwnSessionBusAddress, which takes a session bus address from DBUS_SESSION_BUS_ADDRESS, or
 * else from a bus socket inside XDG_RUNTIME_DIR. The test expects the address only when every
 * entry names a socket this process's user owns, or an abstract socket. One table of environment
 * cases runs in a single loop. Each case sets or unsets both variables before the call, so no
 * result depends on the case before it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/desktop_notification.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;

// A listening Unix socket at `path`, left open for the test's life.
bool MakeSocket(const fs::path& path) {
  // The descriptor is never closed, so the socket keeps existing and listening until the test
  // process ends.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 1) == 0;
}

TEST(DesktopNotificationTest, OnlyTheProcessesOwnExistingBusCounts) {
  testing_support::TestSysroot sysroot;
  const fs::path dir = sysroot.path();
  fs::create_directories(dir / "run" / "own");
  fs::create_directories(dir / "run" / "file");
  fs::create_directories(dir / "run" / "empty");
  ASSERT_TRUE(MakeSocket(dir / "own.sock"));
  ASSERT_TRUE(MakeSocket(dir / "run" / "own" / "bus"));
  ASSERT_TRUE(MakeSocket(dir / "foreign.sock"));
  // Giving the socket to uid 65534 needs root, and the ASSERT stops the test when chown fails.
  ASSERT_EQ(::chown((dir / "foreign.sock").c_str(), 65534, 65534), 0);  // nobody's
  // A regular file sits where the runtime bus socket would be, to check that only sockets are
  // accepted.
  std::ofstream(dir / "run" / "file" / "bus") << "not a socket";

  const std::string own = "unix:path=" + (dir / "own.sock").string();
  struct Case {
    const char* name;
    std::optional<std::string> address;  // DBUS_SESSION_BUS_ADDRESS; nullopt: unset
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR; nullopt: unset
    std::optional<std::string> expected;
  };
  // An empty address that is set still wins over XDG_RUNTIME_DIR. An abstract socket passes
  // because there is no file to check. One autolaunch entry after an acceptable one rejects the
  // whole list.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"own socket", own, std::nullopt, own},
      {"own socket, key after the path", own + ",guid=0123", std::nullopt, own + ",guid=0123"},
      {"missing socket", "unix:path=" + (dir / "gone.sock").string(), std::nullopt, std::nullopt},
      {"another user's socket", "unix:path=" + (dir / "foreign.sock").string(), std::nullopt, std::nullopt},
      {"autolaunch", "autolaunch:", std::nullopt, std::nullopt},
      {"own socket then autolaunch", own + ";autolaunch:", std::nullopt, std::nullopt},
      {"abstract socket", "unix:abstract=/tmp/dbus-x", std::nullopt, "unix:abstract=/tmp/dbus-x"},
      {"empty address beats the runtime bus", "", (dir / "run" / "own").string(), std::nullopt},
      {"runtime bus", std::nullopt, (dir / "run" / "own").string(), "unix:path=" + (dir / "run/own/bus").string()},
      {"runtime bus is a file", std::nullopt, (dir / "run" / "file").string(), std::nullopt},
      {"runtime folder without bus", std::nullopt, (dir / "run" / "empty").string(), std::nullopt},
  };
  // Both variables are rewritten on each pass, so an earlier case's values never leak into the
  // next one.
  for (const Case& c : cases) {
    if (c.address) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The case name is streamed after the expectation, so a failure shows which row broke.
    EXPECT_EQ(platform::notification::OwnSessionBusAddress(), c.expected) << c.name;
  }
}

}  // namespace
