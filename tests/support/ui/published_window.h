// Another process's window seen through the controls it publishes
// (_VELMARS_CONTROLS): the card on show, one control's state, clicks by
// control name and screenshots. Shared by the window tests and the demo's
// window driver.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ui/native_window.h"

namespace ui_testing {

class PublishedWindow {
 public:
  explicit PublishedWindow(ui::WindowHandle window) : window_(window) {}

  ui::WindowHandle window() const { return window_; }
  // The whole published document (discarded JSON when it cannot be read).
  nlohmann::json Doc() const;
  // The "card" the window says it shows; "" when unknown.
  std::string Card() const;
  // The published control `name`; an empty object when it is not published.
  nlohmann::json Control(const std::string& name) const;
  // Waits, polling, until the window shows `card`; false after `limit`.
  bool WaitCard(const std::string& card, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until the control `name` is published enabled.
  bool WaitEnabled(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Clicks the centre of the control `name` with xdotool (see ClickByName).
  bool Click(const std::string& name) const;
  // Writes a PNG of the window to `file` (ImageMagick's import), creating
  // its folder; it waits a moment first, for the frame after the last
  // layout. False when import fails.
  bool Screenshot(const std::filesystem::path& file) const;

 private:
  ui::WindowHandle window_;
};

}  // namespace ui_testing
