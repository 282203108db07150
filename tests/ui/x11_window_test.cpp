// Windows on a real X server (an own Xvfb per test): the properties the
// desktop and automation read, clicks by control name with xdotool,
// cross-process messages checked by class, and a lost display.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/ui/window_tools.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "support/ui/x11_settle.h"
#include "support/xvfb.h"
#include "test_window.h"

namespace {

using namespace std::chrono_literals;
using ui_testing::RecordingWindow;

const char* kWindowBody = R"(<VerticalLayout bkcolor="#FFFFFFFF">
  <Label name="title" height="30" text="标题"/>
  <HorizontalLayout height="40"><Button name="ok_btn" width="80" text="OK"/><Button name="off_btn" width="80" enabled="false"/></HorizontalLayout>
  <Option name="check" height="20"/>
</VerticalLayout>)";

std::string Prop(ui::WindowHandle w, const std::string& name) {
  std::string out;
  testing_support::RunProgram({"xprop", "-id", std::to_string(w), name}, &out);
  return out;
}

class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_testing::PinFonts();
    ASSERT_TRUE(xvfb_.ok());
    xvfb_.Export();
  }
  testing_support::Xvfb xvfb_;
};

TEST_F(X11WindowTest, PublishesPropertiesAndTakesClicksByName) {
  ui::Loop& loop = ui::Loop::Current();
  ASSERT_FALSE(loop.headless());
  RecordingWindow owner(loop);
  ASSERT_TRUE(owner.Create({.window_class = "velmars_test_owner", .title = "主窗口", .layout = "w.xml",
                            .skin = ui_testing::SkinOf("w.xml", kWindowBody, "size=\"300,120\"")}));
  owner.Show();
  RecordingWindow box(loop);
  ASSERT_TRUE(box.Create({.window_class = "velmars_test_box", .title = "提示", .layout = "w.xml",
                          .skin = ui_testing::SkinOf("w.xml", kWindowBody, "size=\"300,120\""), .parent = owner.handle(),
                          .dialog = true}));
  box.CentreOnParent();
  box.on_notify = [&](const ui::Notification& n) {
    if (n.type == ui::kClick && n.sender->name() == "ok_btn") box.Close(1);
  };

  auto driver = std::async(std::launch::async, [&] {
    return ui_testing::DriveOrClose("velmars_test_box", [&]() -> std::string {
      auto w = ui_testing::WaitForWindow("velmars_test_box");
      if (!w) return "box not found";
      if (*w != box.handle()) return "another window found";
      std::string pid = Prop(*w, "_NET_WM_PID");
      if (pid.find(std::to_string(::getpid())) == std::string::npos) return "pid: " + pid;
      if (Prop(*w, "_NET_WM_NAME").find("提示") == std::string::npos) return "name: " + Prop(*w, "_NET_WM_NAME");
      if (Prop(*w, "WM_TRANSIENT_FOR").find(fmt::format("{:#x}", owner.handle())) == std::string::npos)
        return "transient: " + Prop(*w, "WM_TRANSIENT_FOR");
      if (Prop(*w, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") == std::string::npos)
        return "type: " + Prop(*w, "_NET_WM_WINDOW_TYPE");
      if (Prop(*w, "WM_PROTOCOLS").find("WM_DELETE_WINDOW") == std::string::npos) return "protocols";
      auto tree = nlohmann::json::parse(ui::ReadControlsProperty(*w));
      const nlohmann::json* off = ui_testing::FindPublished(tree, "off_btn");
      if (!off || (*off)["enabled"] != false) return "off_btn not published disabled";
      // A disabled button takes no click; the window stays open.
      if (!ui_testing::ClickByName(*w, "off_btn")) return "xdotool failed";
      std::this_thread::sleep_for(300ms);
      if (!ui_testing::ClickByName(*w, "ok_btn")) return "xdotool failed";
      return "";
    });
  });
  int result = box.ShowModal();
  EXPECT_EQ(driver.get(), "");
  EXPECT_EQ(result, 1);
  int off_clicks = 0;
  for (auto& s : box.seen) off_clicks += s.sender == "off_btn";
  EXPECT_EQ(off_clicks, 0);
  EXPECT_TRUE(ui::FindWindowsByClass("velmars_test_box").empty());  // destroyed
  EXPECT_EQ(ui::FindWindowsByClass("velmars_test_owner").size(), 1u);
}

TEST_F(X11WindowTest, CrossProcessMessagesGoOnlyToTheExpectedClass) {
  ui::Loop& loop = ui::Loop::Current();
  RecordingWindow w(loop);
  auto skin = ui::Skin::FromFiles({{"w.xml", std::string("<Window size=\"200,100\">") + kWindowBody + "</Window>"},
                                   {"icon.png", std::string(*ui::ProcessSkin()->File("icon.png"))}});
  ASSERT_TRUE(w.Create({.window_class = "velmars_install", .title = "t", .layout = "w.xml", .skin = skin,
                        .icon = "icon.png"}));
  EXPECT_NE(Prop(w.handle(), "_NET_WM_ICON").find("(48 x 48)"), std::string::npos);
  w.AcceptClientMessage(0x414);
  w.Show();
  w.on_notify = nullptr;
  auto sender = std::async(std::launch::async, [&] {
    auto found = ui_testing::WaitForWindow("velmars_install");
    bool wrong_class = ui::SendWindowMessage(*found, "velmars_install_sdk", 0x414, 1, 2);
    bool not_accepted = ui::SendWindowMessage(*found, "velmars_install", 0x999, 3, 4);
    bool right = ui::SendWindowMessage(*found, "velmars_install", 0x414, 5, 6);
    return std::make_tuple(wrong_class, not_accepted, right);
  });
  loop.RunUntil([&] { return !w.cross_process.empty(); });
  auto [wrong_class, not_accepted, right] = sender.get();
  EXPECT_FALSE(wrong_class);
  EXPECT_TRUE(not_accepted);  // sent, but the window drops it
  EXPECT_TRUE(right);
  ASSERT_EQ(w.cross_process.size(), 1u);
  EXPECT_EQ(w.cross_process[0], std::make_tuple(0x414u, int64_t{5}, int64_t{6}));
  EXPECT_TRUE(ui::ActivateWindow(w.handle()));
  EXPECT_FALSE(ui::SendWindowMessage(0x12345, "velmars_install", 0x414, 0, 0));  // no such window
}

TEST_F(X11WindowTest, MovedWindowIsWhereTheServerPutsIt) {
  ui::Loop& loop = ui::Loop::Current();
  RecordingWindow w(loop);
  ASSERT_TRUE(w.Create({.window_class = "velmars_test_move", .title = "t", .layout = "w.xml",
                        .skin = ui_testing::SkinOf("w.xml", kWindowBody, "size=\"200,100\"")}));
  w.Move({130, 70});  // before it is mapped
  w.Show();
  loop.RunPending();
  auto found = ui_testing::WaitForWindow("velmars_test_move");
  ASSERT_TRUE(found);
  std::string at;
  auto placed_at = [&](const std::string& where) {
    return testing_support::WaitUntil([&] { return (at = ui_testing::WindowPosition(*found)) == where; }, 20s);
  };
  EXPECT_TRUE(placed_at("130,70")) << at;
  w.Move({400, 250});  // and once shown
  loop.RunPending();
  EXPECT_TRUE(placed_at("400,250")) << at;
  EXPECT_EQ(w.position(), (ui::Point{400, 250}));
  w.CentreOnParent();  // the 1280x800 screen
  loop.RunPending();
  EXPECT_TRUE(placed_at("540,350")) << at;
}

TEST_F(X11WindowTest, WindowManagerCloseAndLostDisplay) {
  ui::Loop& loop = ui::Loop::Current();
  RecordingWindow w(loop);
  ASSERT_TRUE(w.Create({.window_class = "velmars_test_close", .title = "t", .layout = "w.xml",
                        .skin = ui_testing::SkinOf("w.xml", kWindowBody)}));
  bool lost_handler = false;
  loop.SetDisplayLostHandler([&] { lost_handler = true; });
  auto closer = std::async(std::launch::async, [&] {
    auto found = ui_testing::WaitForWindow("velmars_test_close");
    if (!found) return false;
    return ui_testing::SendDeleteWindow(*found);
  });
  int result = w.ShowModal();
  EXPECT_TRUE(closer.get());
  EXPECT_EQ(result, ui::kResultClosed);

  RecordingWindow second(loop);
  ASSERT_TRUE(second.Create({.window_class = "velmars_test_lost", .title = "t", .layout = "w.xml",
                             .skin = ui_testing::SkinOf("w.xml", kWindowBody)}));
  auto killer = std::async(std::launch::async, [&] {
    ui_testing::WaitForWindow("velmars_test_lost");
    xvfb_.Stop();  // the server goes away under the window
  });
  EXPECT_EQ(second.ShowModal(), ui::kResultClosed);
  killer.get();
  EXPECT_TRUE(lost_handler);
}

// A label that runs `on_read` the next time its kind is read: a window reads
// it when it publishes its tree, in its update just before the property
// write and the paint.
class TripwireLabel : public ui::Label {
 public:
  const char* ClassName() const override {
    if (auto trip = std::exchange(on_read, nullptr)) trip();
    return "Label";
  }
  mutable std::function<void()> on_read;
};

struct LossInUpdate {
  const char* name;
  bool owner_shown;   // the owner's paint is the first X call after the loss
  bool tree_changed;  // the owner's property write is
};

void PrintTo(const LossInUpdate& param, std::ostream* os) { *os << param.name; }

class X11DisplayLossTest : public X11WindowTest, public ::testing::WithParamInterface<LossInUpdate> {};

TEST_P(X11DisplayLossTest, LostInAnUpdateClosesEveryWindowAndRunsTheHandlerOnce) {
  const LossInUpdate& param = GetParam();
  ui::Loop& loop = ui::Loop::Current();
  ASSERT_FALSE(loop.headless());
  // The owner is made first, so it is updated first in each round of the
  // loop: its update stops the server before the box is painted.
  RecordingWindow owner(loop);
  ASSERT_TRUE(owner.Create({.window_class = "velmars_test_owner", .title = "t", .layout = "w.xml",
                            .skin = ui_testing::SkinOf("w.xml", kWindowBody)}));
  auto* root = dynamic_cast<ui::Container*>(owner.root());
  ASSERT_NE(root, nullptr);
  auto* tripwire = static_cast<TripwireLabel*>(root->Add(std::make_unique<TripwireLabel>()));
  tripwire->set_name("tripwire");
  if (param.owner_shown) owner.Show();
  RecordingWindow box(loop);
  ASSERT_TRUE(box.Create({.window_class = "velmars_test_box", .title = "t", .layout = "w.xml",
                          .skin = ui_testing::SkinOf("w.xml", kWindowBody), .parent = owner.handle(),
                          .dialog = true}));
  int lost_calls = 0;
  loop.SetDisplayLostHandler([&] { ++lost_calls; });
  ui_testing::SettleX11Loop(loop);

  // From here the server sends nothing, so the first round of the box's run
  // finds nothing ready; then the owner's update stops the server, and the
  // owner's own X calls are the first to meet the broken connection.
  xvfb_.Pause();
  tripwire->on_read = [&] { xvfb_.Stop(); };
  if (param.tree_changed) tripwire->SetText("changed");
  else owner.InvalidateLayout();

  // A loop that missed the loss waits for good: after a while a post wakes
  // it, so that this shows as a failure rather than a hang.
  std::atomic<bool> woken{false};
  std::promise<void> returned;
  auto watchdog = std::async(std::launch::async, [&woken, poster = box.poster(), done = returned.get_future()] {
    if (done.wait_for(60s) == std::future_status::ready) return;
    woken = true;
    poster.Post(0x1234u);
  });
  const int result = box.ShowModal();
  returned.set_value();
  watchdog.get();

  EXPECT_FALSE(tripwire->on_read) << "the server was not stopped in the owner's update";
  EXPECT_FALSE(woken) << "the loop waited on a broken connection";
  EXPECT_EQ(result, ui::kResultClosed);
  EXPECT_EQ(lost_calls, 1);
  EXPECT_TRUE(owner.closed());
  EXPECT_EQ(owner.result(), ui::kResultClosed);
  loop.SetDisplayLostHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Updates, X11DisplayLossTest,
                         ::testing::Values(LossInUpdate{"PropertyWrite", false, true},
                                           LossInUpdate{"Paint", true, false}),
                         [](const ::testing::TestParamInfo<LossInUpdate>& info) { return info.param.name; });

}  // namespace
