// Helpers for window tests: a pinned font set, golden-image comparison and
// clicking controls by name with xdotool (the Xvfb of each test is in
// support/xvfb.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ui/native_window.h"

namespace ui_testing {

// Points fontconfig at a private configuration that knows only
// fonts-wqy-microhei, with antialiasing on and hinting off, and a cache in a
// temporary folder. Call before the first text is drawn.
void PinFonts();

struct ImageDiff {
  bool same_size = false;
  int width = 0, height = 0;
  long differing = 0;   // pixels with a channel apart by more than the threshold
  int max_delta = 0;    // largest channel difference seen
};
ImageDiff ComparePngs(const std::filesystem::path& a, const std::filesystem::path& b, int threshold = 24);

// Compares `actual` with tests/<golden> of the source tree: the same size
// and at most `max_differing` pixels apart. With VELMARS_UPDATE_GOLDEN=1 it
// writes `actual` there instead. Adds a GoogleTest failure with both paths
// when they differ.
void ExpectMatchesGolden(const std::filesystem::path& actual, const std::string& golden, long max_differing = 40);

// Waits for a top-level window whose WM_CLASS is `window_class` and whose
// _VELMARS_CONTROLS property is published.
std::optional<ui::WindowHandle> WaitForWindow(const std::string& window_class,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The published control `name` of `controls` (the property's JSON), or null.
const nlohmann::json* FindPublished(const nlohmann::json& controls, const std::string& name);

// Asks `window` to close as a window manager does (WM_DELETE_WINDOW).
bool SendDeleteWindow(ui::WindowHandle window);

// "x,y" of `window` on the X server as xdotool reports it (its output when
// it reports no position).
std::string WindowPosition(ui::WindowHandle window);

// Writes a PNG of `window` as the X server shows it (ImageMagick's import).
// import asks for a click on a window once `window` is gone: it gets a few
// seconds, then fails.
bool CaptureWindow(ui::WindowHandle window, const std::filesystem::path& png);

// Runs `drive`, which returns "" when every step went well. When it failed,
// every window of `window_class` is asked to close, so that the modal loop it
// was driving ends and the test reports the failure instead of hanging.
std::string DriveOrClose(const std::string& window_class, const std::function<std::string()>& drive);

// Moves the pointer to the centre of the control `name` of `window` (from
// its published tree) and clicks with xdotool. False when the control is
// not published or xdotool fails.
bool ClickByName(ui::WindowHandle window, const std::string& name);

}  // namespace ui_testing
