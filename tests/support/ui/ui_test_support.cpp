/*
 * Window-test helpers. PinFonts writes a private fontconfig file once per process and points
 * FONTCONFIG_FILE at it. ComparePngs decodes two PNGs with cairo and counts the pixels whose worst
 * channel differs by more than a threshold, and ExpectMatchesGolden turns that count into
 * GoogleTest expectations or rewrites the golden. The other helpers find windows by WM_CLASS, read
 * the published controls JSON and drive xdotool and ImageMagick's import through RunProgram.
 */
#include "support/ui/ui_test_support.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/ui/window_tools.h"
#include "support/test_sysroot.h"

namespace ui_testing {

namespace {

// The private font configuration's folder, removed when the test program ends.
struct FontFolder {
  // Held as a static in PinFonts, so its destructor removes the folder at program exit.
  std::filesystem::path path;
  ~FontFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

void PinFonts() {
  static FontFolder folder;
  // Later calls keep the first configuration.
  if (!folder.path.empty()) return;
  char tmpl[] = "/tmp/velmars-fonts-XXXXXX";
  folder.path = ::mkdtemp(tmpl);
  const std::filesystem::path& dir = folder.path;
  std::ofstream conf(dir / "fonts.conf");
  // Only the wqy folder is listed, with a cache inside the temp folder, so other installed fonts
  // and the user's font cache play no part in rendering.
  conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
       << "  <dir>/usr/share/fonts/truetype/wqy</dir>\n"
       << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n"
       << "  <match target=\"font\">\n"
       << "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
       << "    <edit name=\"hinting\" mode=\"assign\"><bool>false</bool></edit>\n"
       << "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintnone</const></edit>\n"
       << "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
       << "    <edit name=\"embeddedbitmap\" mode=\"assign\"><bool>false</bool></edit>\n"
       << "  </match>\n</fontconfig>\n";
  // Closed before FONTCONFIG_FILE is set, so the file is complete on disk before it is named.
  conf.close();
  ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
}

ImageDiff ComparePngs(const std::filesystem::path& a, const std::filesystem::path& b, int threshold) {
  ImageDiff diff;
  cairo_surface_t* sa = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* sb = cairo_image_surface_create_from_png(b.c_str());
  // When either file fails to decode, same_size stays false, so a golden check fails instead of
  // passing.
  if (cairo_surface_status(sa) == CAIRO_STATUS_SUCCESS && cairo_surface_status(sb) == CAIRO_STATUS_SUCCESS) {
    // Both as ARGB32, whatever format each file decoded to.
    auto to_argb = [](cairo_surface_t* s) {
      int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
      cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(out);
      cairo_set_source_surface(cr, s, 0, 0);
      // SOURCE copies each pixel, alpha included, instead of blending it onto the new surface.
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairo_surface_flush(out);
      return out;
    };
    cairo_surface_t* ca = to_argb(sa);
    cairo_surface_t* cb = to_argb(sb);
    diff.width = cairo_image_surface_get_width(ca);
    diff.height = cairo_image_surface_get_height(ca);
    // Images of different sizes skip the pixel loop, so they report differing 0 with same_size
    // false.
    diff.same_size = diff.width == cairo_image_surface_get_width(cb) && diff.height == cairo_image_surface_get_height(cb);
    if (diff.same_size) {
      // A stride can exceed width*4 because of row padding, so each surface's own stride locates
      // its rows.
      int stride_a = cairo_image_surface_get_stride(ca), stride_b = cairo_image_surface_get_stride(cb);
      const unsigned char* pa = cairo_image_surface_get_data(ca);
      const unsigned char* pb = cairo_image_surface_get_data(cb);
      for (int y = 0; y < diff.height; ++y) {
        for (int x = 0; x < diff.width; ++x) {
          int worst = 0;
          for (int ch = 0; ch < 4; ++ch) {
            // All four bytes of each ARGB32 pixel are compared, so their order in memory does not
            // matter.
            int d = std::abs(pa[y * stride_a + x * 4 + ch] - pb[y * stride_b + x * 4 + ch]);
            worst = std::max(worst, d);
          }
          diff.max_delta = std::max(diff.max_delta, worst);
          // A pixel counts once however many channels differ: with threshold 24, channel deltas
          // 10, 30, 0 and 25 give worst 30 and one differing pixel.
          if (worst > threshold) ++diff.differing;
        }
      }
    }
    cairo_surface_destroy(ca);
    cairo_surface_destroy(cb);
  }
  // cairo gives an error surface instead of null when decoding fails, so both are destroyed on
  // every path.
  cairo_surface_destroy(sa);
  cairo_surface_destroy(sb);
  return diff;
}

void ExpectMatchesGolden(const std::filesystem::path& actual, const std::string& golden, long max_differing) {
  std::filesystem::path golden_path = testing_support::SourceDir() / "tests" / golden;
  const char* update = std::getenv("VELMARS_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the golden; the call then returns without comparing.
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(golden_path.parent_path());
    std::filesystem::copy_file(actual, golden_path, std::filesystem::copy_options::overwrite_existing);
    return;
  }
  // ASSERT_TRUE returns from this function on failure, so no comparison runs against a missing
  // file.
  ASSERT_TRUE(std::filesystem::exists(golden_path)) << golden_path;
  ImageDiff diff = ComparePngs(actual, golden_path);
  EXPECT_TRUE(diff.same_size) << actual << " vs " << golden_path;
  // A size mismatch leaves differing at 0, so then only the size expectation fails.
  EXPECT_LE(diff.differing, max_differing)
      << actual << " vs " << golden_path << ": " << diff.differing << " pixels differ (max delta " << diff.max_delta << ")";
}

bool SendDeleteWindow(ui::WindowHandle window) { return ui::RequestClose(window); }

std::optional<ui::WindowHandle> WaitForWindow(const std::string& window_class, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 50 ms; a matching window with no controls property yet is skipped, so the caller
  // gets one it can already query.
  while (std::chrono::steady_clock::now() < deadline) {
    for (ui::WindowHandle w : ui::FindWindowsByClass(window_class)) {
      if (!ui::ReadControlsProperty(w).empty()) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

const nlohmann::json* FindPublished(const nlohmann::json& controls, const std::string& name) {
  if (!controls.contains("controls")) return nullptr;
  // The first control whose name matches wins; a control with no name compares as "".
  for (const auto& c : controls["controls"]) {
    if (c.value("name", "") == name) return &c;
  }
  return nullptr;
}

std::string WindowPosition(ui::WindowHandle window) {
  std::string out;
  testing_support::RunProgram({"xdotool", "getwindowgeometry", std::to_string(window)}, &out);
  const std::string key = "Position: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return out;
  const size_t from = at + key.size();
  // For "Position: 100,200 (screen: 0)" the text up to the next space is kept, giving "100,200";
  // with no space after it, npos makes substr take the rest.
  return out.substr(from, out.find(' ', from) - from);
}

bool CaptureWindow(ui::WindowHandle window, const std::filesystem::path& png) {
  // timeout stops import after 10 seconds with a non-zero status, so a window that vanished cannot
  // leave import waiting for a click.
  return testing_support::RunProgram({"timeout", "10", "import", "-window", std::to_string(window), png.string()}) == 0;
}

std::string DriveOrClose(const std::string& window_class, const std::function<std::string()>& drive) {
  std::string result = drive();
  if (!result.empty()) {
    // Only on failure: every window of the class is asked to close, ending the modal loop being
    // driven.
    for (ui::WindowHandle w : ui::FindWindowsByClass(window_class)) SendDeleteWindow(w);
  }
  return result;
}

bool ClickByName(ui::WindowHandle window, const std::string& name) {
  nlohmann::json tree = nlohmann::json::parse(ui::ReadControlsProperty(window), nullptr, false);
  const nlohmann::json* c = FindPublished(tree, name);
  // A control that is unpublished or not visible gives false without moving the pointer.
  if (!c || !(*c)["visible"].get<bool>()) return false;
  // The centre in window coordinates: x 20 and w 101 give 20 + 50 = 70.
  int x = (*c)["x"].get<int>() + (*c)["w"].get<int>() / 2;
  int y = (*c)["y"].get<int>() + (*c)["h"].get<int>() / 2;
  std::string id = std::to_string(window);
  // --window makes the coordinates relative to the window, and --sync waits for the pointer to
  // arrive before clicking.
  return testing_support::RunProgram({"xdotool", "mousemove", "--sync", "--window", id, std::to_string(x),
                                      std::to_string(y), "click", "1"}) == 0;
}

}  // namespace ui_testing
