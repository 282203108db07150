// A window over an in-memory skin that records what it is told.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace ui_testing {

// One recorded notification: its type, the sender's name (empty when the notification has no
// sender) and its wparam.
struct Seen {
  std::string type;
  std::string sender;
  int64_t wparam;
};

// Each override either records what arrives or hands it to the matching callback when one is set,
// so a test can both inspect and steer the window.
class RecordingWindow : public ui::Window {
 public:
  using ui::Window::Window;
  std::vector<Seen> seen;
  std::function<void(const ui::Notification&)> on_notify;
  std::function<void(ui::PostedMessage&)> on_posted;
  std::function<bool()> on_close_request;
  std::vector<std::tuple<uint32_t, int64_t, int64_t>> cross_process;
  std::string card;
  using ui::Window::SendNotify;

 protected:
  void Notify(const ui::Notification& n) override {
    seen.push_back({std::string(n.type), n.sender ? n.sender->name() : "", n.wparam});
    if (on_notify) on_notify(n);
  }
  void OnPosted(ui::PostedMessage& m) override {
    if (on_posted) on_posted(m);
  }
  // With no callback set, every close request is accepted.
  bool OnCloseRequest() override { return on_close_request ? on_close_request() : true; }
  void OnCrossProcessMessage(uint32_t msg, int64_t w, int64_t l) override { cross_process.emplace_back(msg, w, l); }
  std::string CurrentCard() const override { return card; }
};

// Builds a one-file skin whose only file wraps body in a Window element carrying window_attrs.
inline std::shared_ptr<ui::Skin> SkinOf(const std::string& name, const std::string& body,
                                        const std::string& window_attrs = "size=\"200,100\"") {
  return ui::Skin::FromFiles({{name, "<Window " + window_attrs + ">" + body + "</Window>"}});
}

}  // namespace ui_testing
