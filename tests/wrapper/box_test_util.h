// Shared by the box tests: services that record what the boxes asked for
// (reports still go to the reporter, the cancel state still goes out), and
// a way to reach the box that a Show function opened.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/loop.h"
#include "platform/ui/window.h"
#include "telemetry/reporter.h"
#include "boot/front_end.h"
#include "wrapper/box_services.h"

namespace box_testing {

class RecordingServices : public BoxServices {
 public:
  std::vector<std::string> calls;
  void OpenFeedbackLink(const std::string& link, bool with_diagnosis) override {
    calls.push_back("link " + link + (with_diagnosis ? " diagnosis" : " plain"));
  }
  void OpenFeedbackPage(bool with_diagnosis) override {
    calls.push_back(std::string("page") + (with_diagnosis ? " diagnosis" : " plain"));
  }
  void SendCancelInstallState() override {
    calls.push_back("cancel_install");
    BoxServices::SendCancelInstallState();
  }
};

// The quit confirmation as the window base opens it.
inline TinyMessageBoxParams QuitBox() {
  TinyMessageBoxParams p;
  p.title = "退出安装";
  p.content = "确定要退出安装科文掌玩云舟程序吗？";
  p.confirm_text = "退出";
  p.cancel_text = "取消";
  p.card_id = "quit_install_card";
  p.source_card_id = "installing_card";
  p.feedback_number = "123456789";
  p.feedback_link = "https://chirp.example/join?g=123456789";
  return p;
}

// The open window of `window_class` on this thread's loop, or null.
inline ui::Window* OpenWindow(const std::string& window_class) {
  for (ui::Window* w : ui::Loop::Current().windows()) {
    if (w->window_class() == window_class && w->is_open()) return w;
  }
  return nullptr;
}

// Events of `name` reported so far, each as its parameter map.
inline std::vector<velmars_report::ParamMap> Events(const std::string& name) {
  std::vector<velmars_report::ParamMap> out;
  for (const auto& e : velmars_report::Reporter::GetInstance().RecentEvents()) {
    if (e.name == name) out.push_back(e.params);
  }
  return out;
}

inline std::vector<std::string> Elements(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& p : Events(name)) out.push_back(p.at("element_id"));
  return out;
}

}  // namespace box_testing
