/*
 * Gives the test process a private home: EnterTestHome either adopts the folder that a parent test
 * process already recorded in both VELMARS_TEST_HOME and HOME, or makes a fresh one under the temp
 * folder, then points HOME and the four XDG folders at it. The choice is kept in a function-local
 * static, so repeated calls do nothing, and LeaveTestHome uses it to learn whether this process
 * made the folder and may remove it.
 */
#include "support/test_home.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {
namespace {

// Put into the environment so that child processes can tell an inherited test home from an
// ordinary HOME.
constexpr const char* kMarker = "VELMARS_TEST_HOME";

struct HomeState {
  std::filesystem::path path;
  bool owned = false;
};

HomeState& State() {
  static HomeState state;
  return state;
}

}  // namespace

void EnterTestHome() {
  HomeState& state = State();
  if (!state.path.empty()) return;
  const char* marker = std::getenv(kMarker);
  const char* home = std::getenv("HOME");
  // A marker that no longer equals HOME, or that names no folder, is ignored and a new home is
  // made.
  if (marker && home && std::string(marker) == home && std::filesystem::is_directory(marker)) {
    state.path = marker;
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmars-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a test home under " + tmpl);
    state.path = tmpl;
    // Only a home this process made is removed by LeaveTestHome; an adopted one belongs to the
    // process that made it.
    state.owned = true;
  }
  const std::filesystem::path& h = state.path;
  ::setenv(kMarker, h.c_str(), 1);
  ::setenv("HOME", h.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (h / ".local/state").c_str(), 1);
  // A sysroot named by the caller's shell is a real machine, not a test's.
  ::unsetenv("VELMARS_SYSROOT");
}

void LeaveTestHome() {
  HomeState& state = State();
  if (!state.owned || std::getenv("VELMARS_KEEP_TEST_SYSROOT")) return;
  // A program a test started may still be writing there: tried again after
  // such a late write.
  std::error_code ec;
  // At most five tries, 50 ms apart; errors go to ec instead of throwing.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::remove_all(state.path, ec);
    if (!std::filesystem::exists(state.path, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Cleared even when removal kept failing, so a second call does nothing.
  state.owned = false;
}

const std::filesystem::path& TestHomePath() { return State().path; }

}  // namespace testing_support
