// The message box without a display: buttons and results, the lone
// confirm button, the feedback entry, its analytics card and the
// installer state that a confirm sends to the store SDK.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "box_test_util.h"
#include "global_config/g_config.h"
#include "platform/ipc_channel.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "wrapper/tiny_message_box.h"

namespace {

using box_testing::Elements;
using box_testing::Events;
using box_testing::OpenWindow;
using box_testing::QuitBox;
using box_testing::RecordingServices;
namespace ch = platform::ipc_channel;

// Each test runs headless, with facts.json saying the process is not elevated and a shared
// RecordingServices installed as the box services so opened links and cancel_install calls can be
// checked; TearDown removes the services again.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysroot_.WriteJson("facts.json", {{"elevated", false}});
    ui::Loop::Current().ForceHeadless();
    SetBoxServices(services_);
  }
  void TearDown() override { SetBoxServices(nullptr); }

  // Runs ShowTinyMessageBox with `clicks` made in turn whenever the box is idle.
  int Show(const TinyMessageBoxParams& params, std::vector<std::string> clicks, std::vector<bool>* accepted = nullptr) {
    size_t next = 0;
    // The hook runs each time the box's loop goes idle: it finds the open box by its window class
    // and makes the next click, and running out of clicks while the box is still open fails the
    // test instead of hanging it.
    ui::Loop::Current().SetIdleHook([&] {
      ui::Window* box = OpenWindow("velmars_install_messagebox");
      ASSERT_TRUE(box);
      ASSERT_LT(next, clicks.size()) << "the box is still open";
      bool ok = box->ClickControl(clicks[next++]);
      // ClickControl reports whether the click was taken (hidden or already used buttons refuse
      // it, as the tests below show); collected only when the caller asks.
      if (accepted) accepted->push_back(ok);
    });
    // ShowTinyMessageBox goes through this handler, so setting it to ShowTinyMessageBoxWindow
    // makes the real window run under the loop.
    SetMessageBoxHandler(ShowTinyMessageBoxWindow);
    int result = ShowTinyMessageBox(params);
    // Cleared before returning because the hook captures next and clicks by reference, and both
    // die with this frame.
    ui::Loop::Current().SetIdleHook(nullptr);
    return result;
  }

  testing_support::TestSysroot sysroot_;
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
};

TEST_F(MessageBoxTest, ButtonsAndTheirResults) {
  struct Case {
    const char* confirm;
    const char* cancel;
    const char* click;
    int result;
  };
  // An empty cancel text hides cancel and an empty confirm text hides confirm; close_btn stays
  // usable in every case and gives 8, confirm gives 1 and cancel 2.
  const Case cases[] = {
      {"退出", "取消", "confirm_btn", 1},
      {"退出", "取消", "cancel_btn", 2},
      {"退出", "取消", "close_btn", 8},
      {"确认", "", "confirm_btn", 1},
      {"确认", "", "close_btn", 8},
      {"", "", "close_btn", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.confirm) + "/" + c.cancel + "/" + c.click);
    TinyMessageBoxParams p = QuitBox();
    p.confirm_text = c.confirm;
    p.cancel_text = c.cancel;
    EXPECT_EQ(Show(p, {c.click}), c.result);
  }
}

TEST_F(MessageBoxTest, HiddenButtonsAndTheLoneConfirmInTheMiddle) {
  TinyMessageBoxParams p = QuitBox();
  p.cancel_text = "";
  // Built and updated directly, without the loop, so the published controls can be read at once
  // from ControlsJson.
  TinyMessageBox box("quit_install_card", "none_card", services_);
  ASSERT_TRUE(box.Build(p));
  box.Update();
  auto tree = nlohmann::json::parse(box.ControlsJson());
  const auto* confirm = ui_testing::FindPublished(tree, "confirm_btn");
  const auto* cancel = ui_testing::FindPublished(tree, "cancel_btn");
  EXPECT_EQ((*confirm)["text"], "退出");
  // Centred in the 480-wide box because the cancel button is hidden.
  EXPECT_EQ((*confirm)["x"], 196);  // (480 - 88) / 2
  EXPECT_EQ((*confirm)["visible"], true);
  EXPECT_EQ((*cancel)["visible"], false);
  EXPECT_EQ((*ui_testing::FindPublished(tree, "title_label"))["text"], "退出安装");
  EXPECT_EQ((*ui_testing::FindPublished(tree, "content_label"))["text"], "确定要退出安装科文掌玩云舟程序吗？");
  // A hidden button refuses the click.
  EXPECT_FALSE(box.ClickControl("cancel_btn"));

  TinyMessageBox neither("quit_install_card", "none_card", services_);
  p.confirm_text = "";
  ASSERT_TRUE(neither.Build(p));
  EXPECT_FALSE(neither.ClickControl("confirm_btn"));
  EXPECT_FALSE(neither.ClickControl("cancel_btn"));
  // With both buttons hidden only the close button is left, and it still ends the box with 8.
  EXPECT_TRUE(neither.ClickControl("close_btn"));
  EXPECT_EQ(neither.result(), 8);
}

TEST_F(MessageBoxTest, FeedbackEntryKeepsTheBoxOpen) {
  std::vector<bool> accepted;
  // The feedback icon and label each open the same group link through the services and leave the
  // box open, so the third click, cancel, ends it with 2; every click is accepted and reported as
  // tl_clck.
  EXPECT_EQ(Show(QuitBox(), {"feedback_icon", "feedback_label", "cancel_btn"}, &accepted), 2);
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"link https://chirp.example/join?g=123456789 diagnosis",
                                                        "link https://chirp.example/join?g=123456789 diagnosis"}));
  EXPECT_EQ(Elements("tl_clck"), (std::vector<std::string>{"feedback_icon", "feedback_label", "cancel_btn"}));
}

TEST_F(MessageBoxTest, AClickedButtonReportsOnce) {
  // A confirm on the quit card also asks the services for cancel_install.
  TinyMessageBox box("quit_install_card", "installing_card", services_);
  ASSERT_TRUE(box.Build(QuitBox()));
  EXPECT_TRUE(box.ClickControl("confirm_btn"));
  EXPECT_FALSE(box.ClickControl("confirm_btn"));  // the second click of a double click
  EXPECT_EQ(box.result(), 1);
  // Only the first click is reported, and cancel_install is asked for once.
  EXPECT_EQ(Elements("tl_clck"), (std::vector<std::string>{"confirm_btn"}));
  EXPECT_EQ(std::count(services_->calls.begin(), services_->calls.end(), "cancel_install"), 1);
}

TEST_F(MessageBoxTest, TheCardIsReportedAroundTheBoxesLife) {
  // Both values show up in the events: 123450000 ticks of 100 ns are 12.345 s, reported as
  // duration_time 12345, in milliseconds.
  GConfig::Instance().error_code = 103;
  GConfig::Instance().install_duration = 123450000;  // 100-ns ticks
  EXPECT_EQ(Show(QuitBox(), {"confirm_btn"}), 1);
  // Exposure start and end are each reported for all five elements, in this order.
  std::vector<std::string> elements = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"};
  EXPECT_EQ(Elements("tl_imp"), elements);
  EXPECT_EQ(Elements("tl_imp_end"), elements);
  for (const auto& e : Events("tl_imp")) {
    EXPECT_EQ(e.at("card_id"), "quit_install_card");
    EXPECT_EQ(e.at("source_card_id"), "installing_card");
    EXPECT_EQ(e.at("error_code"), "103");
    EXPECT_EQ(e.at("page_id"), "popup_install");
  }
  auto clicks = Events("tl_clck");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].at("element_id"), "confirm_btn");
  EXPECT_EQ(clicks[0].at("duration_time"), "12345");

  // The end of the exposure follows the click.
  auto all = velmars_report::Reporter::GetInstance().RecentEvents();
  // click_at keeps the last click and first_end the first end event, zero meaning none found yet.
  size_t click_at = 0, first_end = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "tl_clck") click_at = i;
    if (all[i].name == "tl_imp_end" && !first_end) first_end = i;
  }
  EXPECT_LT(click_at, first_end);
}

TEST_F(MessageBoxTest, OtherBoxesReportNoDuration) {
  TinyMessageBoxParams p = QuitBox();
  // A card other than the quit card gives its click no duration_time, and with install_ui set to 1
  // the page is popup_sdk_install instead of popup_install.
  p.card_id = "install_fail_card";
  GConfig::Instance().install_ui = 1;
  EXPECT_EQ(Show(p, {"confirm_btn"}), 1);
  auto clicks = Events("tl_clck");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_FALSE(clicks[0].count("duration_time"));
  EXPECT_EQ(clicks[0].at("page_id"), "popup_sdk_install");
}

TEST_F(MessageBoxTest, ConfirmSendsCancelInstallToBothChannels) {
  // The product id is carried through as given, the empty one included.
  for (const char* product : {"Toolbay", ""}) {
    SCOPED_TRACE(product);
    GConfig::Instance().sdk_product = product;
    // Two receivers on one name, the second argument choosing the global or the local channel; a
    // confirm must reach both.
    auto global = ch::Receiver::Listen("ZwyzPcbccSdk", true);
    auto local = ch::Receiver::Listen("ZwyzPcbccSdk", false);
    ASSERT_TRUE(global && local);
    EXPECT_EQ(Show(QuitBox(), {"confirm_btn"}), 1);
    for (auto* receiver : {global.get(), local.get()}) {
      ch::Message m;
      ASSERT_TRUE(receiver->Receive(2000, &m));
      // The last byte of each message is dropped before parsing, as it follows the JSON text.
      auto packet = nlohmann::json::parse(m.bytes.substr(0, m.bytes.size() - 1));
      EXPECT_EQ(packet["to"], 20001);
      EXPECT_EQ(packet["msg_id"], 80005);
      EXPECT_EQ(packet["handle_self_ipc"], true);
      ASSERT_TRUE(packet["data"].is_string());  // the record travels as text
      // data is the inner record turned to text with dump(), so this string comparison also checks
      // its key order.
      EXPECT_EQ(packet["data"].get<std::string>(),
                nlohmann::json({{"state", "cancel_install"}, {"product_id", product}}).dump());
      EXPECT_FALSE(receiver->Receive(200, &m));  // once per channel
    }
  }
}

TEST_F(MessageBoxTest, BoxesWhoseConfirmDoesNotEndTheRunSendNothing) {
  auto local = ch::Receiver::Listen("ZwyzPcbccSdk", false);
  ASSERT_TRUE(local);
  // A confirm on these cards still returns 1 but sends no SDK message and calls no service.
  for (const char* card : {"removeable_tip_card", "existing_install_card"}) {
    TinyMessageBoxParams p = QuitBox();
    p.card_id = card;
    EXPECT_EQ(Show(p, {"confirm_btn"}), 1);
  }
  ch::Message m;
  EXPECT_FALSE(local->Receive(300, &m));
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(MessageBoxTest, CaptionIsTheDisplayNameOrTheProductName) {
  {
    // Without a display name the caption is the product name; the window class is the one the
    // tests look the box up by.
    TinyMessageBox box("c", "s", services_);
    ASSERT_TRUE(box.Build(QuitBox()));
    EXPECT_EQ(box.title(), "科文掌玩云舟");
    EXPECT_EQ(box.window_class(), "velmars_install_messagebox");
  }
  // A display name, once set, becomes the caption.
  GConfig::Instance().install_config.display_name = "PlayHarbor Demo";
  TinyMessageBox box("c", "s", services_);
  ASSERT_TRUE(box.Build(QuitBox()));
  EXPECT_EQ(box.title(), "PlayHarbor Demo");
  EXPECT_EQ(box.feedback_group().chirp_number, "123456789");
}

TEST_F(MessageBoxTest, WithoutAUserTheBoxAnswersClosedAtOnce) {
  // No idle hook is set, so nobody clicks: headless, the box answers 8 at once, still reporting
  // exposure start and end for the five elements but no click.
  SetMessageBoxHandler(ShowTinyMessageBoxWindow);
  EXPECT_EQ(ShowTinyMessageBox(QuitBox()), 8);
  EXPECT_EQ(Elements("tl_imp").size(), 5u);
  EXPECT_EQ(Elements("tl_imp_end").size(), 5u);
  EXPECT_TRUE(Elements("tl_clck").empty());
}

}  // namespace
