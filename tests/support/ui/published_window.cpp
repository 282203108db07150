/*
 * Reads another process's window state from the JSON in its controls property, parsing it again on
 * each call, so every query sees what is published at that moment. WaitCard and WaitEnabled poll
 * Card and Control through WaitUntil; Click and Screenshot hand off to ClickByName and
 * CaptureWindow.
 */
#include "support/ui/published_window.h"

#include <thread>

#include "platform/ui/window_tools.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"

namespace ui_testing {

nlohmann::json PublishedWindow::Doc() const {
  // With allow_exceptions false, an empty or broken property gives a discarded value instead of
  // throwing.
  return nlohmann::json::parse(ui::ReadControlsProperty(window_), nullptr, false);
}

std::string PublishedWindow::Card() const {
  nlohmann::json doc = Doc();
  if (!doc.is_object() || !doc.contains("card") || !doc["card"].is_string()) return "";
  return doc["card"].get<std::string>();
}

nlohmann::json PublishedWindow::Control(const std::string& name) const {
  nlohmann::json doc = Doc();
  // FindPublished is reached only with an object, so a discarded document yields the empty object.
  const nlohmann::json* c = doc.is_object() ? FindPublished(doc, name) : nullptr;
  return c ? *c : nlohmann::json::object();
}

bool PublishedWindow::WaitCard(const std::string& card, std::chrono::milliseconds limit) const {
  return testing_support::WaitUntil([&] { return Card() == card; }, limit);
}

bool PublishedWindow::WaitEnabled(const std::string& name, std::chrono::milliseconds limit) const {
  // A missing control, or one without "enabled", counts as disabled.
  return testing_support::WaitUntil([&] { return Control(name).value("enabled", false); }, limit);
}

bool PublishedWindow::Click(const std::string& name) const { return ClickByName(window_, name); }

bool PublishedWindow::Screenshot(const std::filesystem::path& file) const {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // A fixed 300 ms pause lets the window draw before it is captured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return ui_testing::CaptureWindow(window_, file);
}

}  // namespace ui_testing
