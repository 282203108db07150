// Clicks through the install window of another process as a user would:
// the consent option, the custom card through the expand button, then the
// install button. A PNG of each card it sees is written to the screenshot
// folder and its path printed.
//
//   install_window_driver --shots DIR [--timeout-s SECONDS]
//
// The window is the one of class velmars_install on $DISPLAY. Exit status:
// 0 when the installing card showed, 1 when a step did not happen in time,
// 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/installer_program.h"
#include "support/ui/published_window.h"
#include "support/ui/ui_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr, "usage: install_window_driver --shots DIR [--timeout-s SECONDS]\n");
  return 2;
}

int Fail(const std::string& what, const ui_testing::PublishedWindow* window = nullptr) {
  std::fprintf(stderr, "install_window_driver: %s\n", what.c_str());
  if (window) std::fprintf(stderr, "  the window shows card \"%s\"\n", window->Card().c_str());
  return 1;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path shots;
  long timeout_s = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--shots" && i + 1 < argc) {
      shots = argv[++i];
    } else if (arg == "--timeout-s" && i + 1 < argc) {
      char* end = nullptr;
      timeout_s = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || timeout_s <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (shots.empty()) return Usage();
  const std::chrono::milliseconds limit = std::chrono::seconds(timeout_s);

  auto handle = ui_testing::WaitForWindow("velmars_install", limit);
  if (!handle) return Fail("no window of class velmars_install appeared");
  const ui_testing::PublishedWindow window(*handle);
  Say("window " + std::to_string(*handle) + " (class velmars_install)");
  auto shoot = [&](const std::string& name) {
    const fs::path file = shots / (name + ".png");
    if (!window.Screenshot(file)) return false;
    Say("screenshot of the " + name + ": " + file.string());
    return true;
  };
  auto click = [&](const std::string& control) {
    if (!window.Click(control)) return false;
    Say("clicked " + control);
    return true;
  };

  if (!window.WaitCard("install_start_card", limit)) return Fail("the start card did not show", &window);
  if (!shoot("start_card")) return Fail("no screenshot of the start card");
  if (!window.Control("authorize_option").value("checked", false) && !click("authorize_option")) {
    return Fail("cannot click the consent option", &window);
  }
  if (!window.WaitEnabled("install_btn", limit)) return Fail("the install button stayed disabled", &window);
  if (!click("expand_btn")) return Fail("cannot click the expand button", &window);
  if (!window.WaitCard("custom_install_card", limit)) return Fail("the custom card did not show", &window);
  if (!shoot("custom_card")) return Fail("no screenshot of the custom card");
  if (!click("install_btn")) return Fail("cannot click the install button", &window);
  if (!window.WaitCard("installing_card", limit)) return Fail("the installing card did not show", &window);
  // A progress line makes a more telling picture; the card is shot either way.
  testing_support::WaitUntil(
      [&] { return window.Control("installing_precent_label").value("text", "").find('%') != std::string::npos; },
      15s);
  if (!shoot("installing_card")) return Fail("no screenshot of the installing card");
  return 0;
}
