/*
 * Tests the installer's telemetry events against a fixed run state. The fixture installs a
 * provider that returns a copy of state_, so Use swaps the state that every report reads, and
 * TearDown removes the provider. Sent captures only the events a call adds to the reporter's
 * recent list, by noting the list's size before the call. Expectations cover the common keys, how
 * state fields become strings, stage results, and the order of element exposure events per card
 * and page.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "telemetry/installer_events.h"

namespace {

using velmars_report::ParamMap;
using velmars_report::ReportedEvent;

// The seventeen keys FillCommonEventParams adds; every installer event is checked for each of
// them.
const std::vector<std::string> kCommonKeys = {
    "appid",       "apptype",     "channel_id",  "build_id",      "installer_version", "from_source",
    "new_install", "exp_id",      "sdk_product", "engine_type",   "brand_code",        "disk_strategy",
    "is_relate_engine", "is_request_envtest", "is_show_progress", "from", "is_update"};

size_t EventCount() { return velmars_report::Reporter::GetInstance().RecentEvents().size(); }

// The events reported by `send`.
std::vector<ReportedEvent> Sent(const std::function<void()>& send) {
  // Assumes the recent list only grows during send, so the entries from index `before` onward are
  // the new ones.
  size_t before = EventCount();
  send();
  auto all = velmars_report::Reporter::GetInstance().RecentEvents();
  // The signed cast keeps the iterator offset in a signed difference type.
  return {all.begin() + static_cast<long>(before), all.end()};
}

// With these values the common keys come out as listed in the first test. The install duration of
// 123456789 in 100-ns units is divided by 10,000, which gives 12345 ms as duration_time.
InstallerReportState SampleState() {
  InstallerReportState s;
  s.error_code = 101;
  s.detail_code_2 = 7;
  s.error_message = "m";
  s.current_component = "main";
  s.install_duration = 123456789;  // 100-ns units: 12345 ms
  s.app_id = "com.example.game";
  s.app_type = 3;
  s.channel_id = 3101;
  s.build_id = 42;
  s.installer_version = "3.0.100.1";
  s.from_source = "{\"a\":1}";
  s.product_installed = false;
  s.exp_id = "exp7";
  s.sdk_product = "Toolbay";
  s.engine_type = 2;
  s.disk_strategy = -1;
  s.ctrl_flags = 2 | 4;
  s.from = 5;
  s.use_outer_resource = true;
  s.authorize_checked = true;
  s.create_start_menu_link = 1;
  s.create_desktop_link = 0;
  s.auto_start_market = 2;
  return s;
}

class InstallerEventsTest : public ::testing::Test {
 protected:
  // Every test starts from the sample state.
  void SetUp() override { Use(SampleState()); }
  // Clears the provider so that no later report calls back into a destroyed fixture.
  void TearDown() override { SetInstallerReportStateProvider(nullptr); }
  void Use(InstallerReportState s) {
    state_ = s;
    // The lambda returns state_ by value at each report, so a later Use takes effect at once.
    SetInstallerReportStateProvider([this] { return state_; });
  }
  InstallerReportState state_;
};

// The first pass pins every common key from the sample state. The second pass changes
// product_installed, ctrl_flags and use_outer_resource together and checks the four keys that
// follow them.
TEST_F(InstallerEventsTest, CommonParametersCarryTheRunState) {
  ParamMap params;
  FillCommonEventParams(params);
  EXPECT_EQ(params, (ParamMap{{"appid", "com.example.game"},
                              {"apptype", "3"},
                              {"channel_id", "3101"},
                              {"build_id", "42"},
                              {"installer_version", "3.0.100.1"},
                              {"from_source", "{\"a\":1}"},
                              {"new_install", "1"},
                              {"exp_id", "exp7"},
                              {"sdk_product", "Toolbay"},
                              {"engine_type", "2"},
                              {"brand_code", "0"},
                              {"disk_strategy", "-1"},
                              {"is_relate_engine", "1"},
                              {"is_request_envtest", "0"},
                              {"is_show_progress", "1"},
                              {"from", "5"},
                              {"is_update", "1"}}));
  InstallerReportState s = SampleState();
  s.product_installed = true;
  s.ctrl_flags = 1;
  s.use_outer_resource = false;
  Use(s);
  params.clear();
  FillCommonEventParams(params);
  EXPECT_EQ(params.at("new_install"), "0");
  EXPECT_EQ(params.at("is_request_envtest"), "1");
  EXPECT_EQ(params.at("is_relate_engine"), "0");
  EXPECT_EQ(params.at("is_update"), "0");
}

// Each report function runs with sample arguments. Every event it sends, one or several, must
// carry every common key.
TEST_F(InstallerEventsTest, EveryInstallerEventCarriesTheCommonKeys) {
  std::vector<std::function<void()>> sends = {
      [] { ReportInstallerStage(0, true, 0, 0); },
      [] { ReportInstallError(); },
      [] { ReportDownloadComplete(5); },
      [] { ReportInstallComplete(5); },
      [] { ReportStageFailed(3); },
      [] { ReportStageCanceled(5); },
      [] { ReportEngineInstallFailed("extract error"); },
      [] { ReportLaunchStore(false, "PlayHarbor://client/x"); },
      [] { ReportInstallToDisk("D", true, false, true, "pkg", "1000"); },
      [] { ReportInstallStartCardExposure(true, false); },
      [] {
        ParamMap p;
        ReportClick("install_start_card", "install_btn", p);
      },
  };
  for (size_t i = 0; i < sends.size(); ++i) {
    for (const auto& e : Sent(sends[i])) {
      // The stream names the event and the missing key.
      for (const auto& key : kCommonKeys) EXPECT_TRUE(e.params.count(key)) << e.name << " lacks " << key;
    }
  }
}

// ReportInstallError writes its own keys over the caller's: card_id and appid are replaced, extra
// survives and no element_id is added. duration_time is the install duration in milliseconds.
TEST_F(InstallerEventsTest, InstallErrorOverwritesCallerKeysAndUsesMilliseconds) {
  ParamMap params{{"card_id", "mine"}, {"extra", "e"}, {"appid", "caller"}};
  auto events = Sent([&] { ReportInstallError(params); });
  ASSERT_EQ(events.size(), 1u);
  const ReportedEvent& e = events[0];
  EXPECT_EQ(e.name, "tl_error");
  EXPECT_EQ(e.params.at("page_id"), "popup_install");
  EXPECT_EQ(e.params.at("card_id"), "installing_card");
  EXPECT_EQ(e.params.at("current_component"), "main");
  EXPECT_EQ(e.params.at("error_code"), "101");
  EXPECT_EQ(e.params.at("detail_code_2"), "7");
  EXPECT_EQ(e.params.at("error_message"), "m");
  EXPECT_EQ(e.params.at("duration_time"), "12345");
  EXPECT_EQ(e.params.at("extra"), "e");
  EXPECT_EQ(e.params.at("appid"), "com.example.game");
  EXPECT_EQ(e.params.count("element_id"), 0u);
  EXPECT_EQ(params.at("card_id"), "installing_card");  // the caller's map keeps the added keys
}

// Stage numbers choose the event. Failures at 3 report the download event and at 5 or 6 the
// install event. Cancels at 2 or 4 report the download event and at 5 the install event. result is
// -1 for failure, -2 for cancel and 0 for completion, each with the state's error code.
TEST_F(InstallerEventsTest, StageResults) {
  struct Case {
    std::function<void()> send;
    const char* name;
    const char* result;
  };
  std::vector<Case> cases = {
      {[] { ReportStageFailed(3); }, "installer_download_complete", "-1"},
      {[] { ReportStageFailed(5); }, "installer_install_complete", "-1"},
      {[] { ReportStageFailed(6); }, "installer_install_complete", "-1"},
      {[] { ReportStageCanceled(2); }, "installer_download_complete", "-2"},
      {[] { ReportStageCanceled(4); }, "installer_download_complete", "-2"},
      {[] { ReportStageCanceled(5); }, "installer_install_complete", "-2"},
      {[] { ReportDownloadComplete(12); }, "installer_download_complete", "0"},
      {[] { ReportInstallComplete(12); }, "installer_install_complete", "0"},
  };
  for (const auto& c : cases) {
    auto events = Sent(c.send);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_EQ(events[0].params.at("result"), c.result);
    EXPECT_EQ(events[0].params.at("error_code"), "101");
  }
  // In the stage event false becomes begin 0, while state, type and duration pass through as
  // given.
  auto stage = Sent([] { ReportInstallerStage(3, false, 2, 850); });
  EXPECT_EQ(stage[0].name, "installer_stage");
  EXPECT_EQ(stage[0].params.at("state"), "3");
  EXPECT_EQ(stage[0].params.at("begin"), "0");
  EXPECT_EQ(stage[0].params.at("type"), "2");
  EXPECT_EQ(stage[0].params.at("duration"), "850");
  auto launch = Sent([] { ReportLaunchStore(true, "PlayHarbor://client/x"); });
  EXPECT_EQ(launch[0].params.at("result"), "1");
  EXPECT_EQ(launch[0].params.at("protocol"), "PlayHarbor://client/x");
  // Booleans become 1 or 0 and the strings pass through unchanged.
  auto disk = Sent([] { ReportInstallToDisk("D", true, false, true, "pkg", "1000"); });
  EXPECT_EQ(disk[0].name, "install_to_disk_event");
  EXPECT_EQ(disk[0].params.at("drive_letter"), "D");
  EXPECT_EQ(disk[0].params.at("is_ssd"), "1");
  EXPECT_EQ(disk[0].params.at("is_current_disk_content_sufficient"), "0");
  EXPECT_EQ(disk[0].params.at("is_recommended_drive_letter"), "1");
  EXPECT_EQ(disk[0].params.at("pkgname"), "pkg");
  EXPECT_EQ(disk[0].params.at("drive_current_storage"), "1000");
}

// Expected values for one element's exposure event, listed in the order the events are sent.
struct Element {
  std::string element;
  std::string legacy;  // "" : no key
  std::string setup;   // "" : no key
};

// Checks the count first, then each event in order: name, card, element, and the legacy and setup
// values.
void ExpectElements(const std::vector<ReportedEvent>& events, const std::string& name, const std::string& card,
                    const std::vector<Element>& expected) {
  ASSERT_EQ(events.size(), expected.size()) << card;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& p = events[i].params;
    EXPECT_EQ(events[i].name, name);
    EXPECT_EQ(p.at("card_id"), card);
    EXPECT_EQ(p.at("element_id"), expected[i].element) << i;
    // A missing key reads as empty, so an expected empty string also passes when the key is
    // present with an empty value.
    EXPECT_EQ(p.count("legacy") ? p.at("legacy") : "", expected[i].legacy) << expected[i].element;
    EXPECT_EQ(p.count("setup") ? p.at("setup") : "", expected[i].setup) << expected[i].element;
  }
}

// Exposure events come one per element, in a fixed order for each card. legacy appears only on
// some cards, and setup appears only on option elements, as enable or disable taken from the run
// state.
TEST_F(InstallerEventsTest, CardExposuresInElementOrder) {
  ExpectElements(Sent([] { ReportInstallStartCardExposure(true, true); }), "tl_imp", "install_start_card",
                 {{"close_btn", "1", ""},
                  {"mini_btn", "1", ""},
                  {"install_btn", "1", ""},
                  {"authorize_option", "1", "enable"},
                  {"terms_label", "1", ""},
                  {"expand_btn", "1", ""}});
  ExpectElements(Sent([] { ReportCustomInstallCardExposure(true); }), "tl_imp", "custom_install_card",
                 {{"browse_btn", "", ""},
                  {"start_menu_option", "", "enable"},
                  {"desktop_link_option", "", "disable"},
                  {"auto_start_option", "", "enable"}});
  ExpectElements(Sent([] { ReportInstallCompleteCardExposure(true, false); }), "tl_imp", "install_complete_card",
                 {{"close_btn", "0", ""}, {"mini_btn", "0", ""}, {"complete_btn", "0", ""}});
  // The End variants report tl_imp_end and use the SDK page's shorter element lists.
  ExpectElements(Sent([] { ReportSdkInstallStartCardExposureEnd(false); }), "tl_imp_end", "install_start_card",
                 {{"install_btn", "0", ""},
                  {"cancel_btn", "0", ""},
                  {"authorize_option", "0", "enable"},
                  {"terms_label", "0", ""},
                  {"close_btn", "0", ""}});
  ExpectElements(Sent([] { ReportSdkInstallingCardExposureEnd(); }), "tl_imp_end", "installing_card",
                 {{"none_element", "", ""}, {"close_btn", "", ""}});
}

// Entering the card sends four elements without error code or duration. Leaving it sends the same
// four as tl_imp_end, each with the state's error code and the duration in milliseconds.
TEST_F(InstallerEventsTest, LeavingTheInstallingCardCarriesErrorAndDuration) {
  auto begin = Sent([] { ReportInstallingCardExposure(true); });
  ExpectElements(begin, "tl_imp", "installing_card",
                 {{"close_btn", "0", ""}, {"mini_btn", "0", ""}, {"feedback_icon", "", ""}, {"feedback_label", "", ""}});
  for (const auto& e : begin) {
    EXPECT_EQ(e.params.count("error_code"), 0u);
    EXPECT_EQ(e.params.count("duration_time"), 0u);
  }
  auto end = Sent([] { ReportInstallingCardExposure(false); });
  ASSERT_EQ(end.size(), 4u);
  for (const auto& e : end) {
    EXPECT_EQ(e.name, "tl_imp_end");
    EXPECT_EQ(e.params.at("error_code"), "101");
    EXPECT_EQ(e.params.at("duration_time"), "12345");
  }
}

// ReportCardExposureEnd picks its element list by card and by install_ui. With 0, all four
// installer cards answer. With 1, only the start and installing cards answer, with shorter lists.
// Any other card sends nothing, and page_id follows install_ui.
TEST_F(InstallerEventsTest, CardExposureEndByPage) {
  struct Case {
    int install_ui;
    std::string card;
    size_t events;
    std::string first_element;
  };
  std::vector<Case> cases = {
      {0, "install_start_card", 6, "close_btn"},   {0, "custom_install_card", 4, "browse_btn"},
      {0, "installing_card", 4, "close_btn"},      {0, "install_complete_card", 3, "close_btn"},
      {0, "other_card", 0, ""},                    {1, "install_start_card", 5, "install_btn"},
      {1, "installing_card", 2, "none_element"},   {1, "custom_install_card", 0, ""},
      {1, "install_complete_card", 0, ""},
  };
  for (const auto& c : cases) {
    InstallerReportState s = SampleState();
    s.install_ui = c.install_ui;
    Use(s);
    auto events = Sent([&] { ReportCardExposureEnd(c.card, false); });
    ASSERT_EQ(events.size(), c.events) << c.install_ui << " " << c.card;
    // An empty result has no first element to check.
    if (c.events == 0) continue;
    EXPECT_EQ(events[0].params.at("element_id"), c.first_element);
    for (const auto& e : events) {
      EXPECT_EQ(e.name, "tl_imp_end");
      EXPECT_EQ(e.params.at("page_id"), c.install_ui == 1 ? "popup_sdk_install" : "popup_install");
    }
  }
}

// Tip cards carry source_card_id, naming the card they came from. The feedback tip also carries
// the state's error code.
TEST_F(InstallerEventsTest, TipCards) {
  auto feedback = Sent([] { ReportTipCardExposure(true, "install_feedback_tip_card", "installing_card"); });
  ExpectElements(feedback, "tl_imp", "install_feedback_tip_card",
                 {{"close_btn", "", ""}, {"joinchirp_btn", "", ""}, {"forum_btn", "", ""}});
  EXPECT_EQ(feedback[0].params.at("source_card_id"), "installing_card");
  EXPECT_EQ(feedback[0].params.at("error_code"), "101");
  auto other = Sent([] { ReportTipCardExposure(false, "quit_install_card", "installing_card"); });
  ExpectElements(other, "tl_imp_end", "quit_install_card",
                 {{"close_btn", "", ""},
                  {"confirm_btn", "", ""},
                  {"cancel_btn", "", ""},
                  {"feedback_label", "", ""},
                  {"feedback_icon", "", ""}});

  struct Click {
    std::string card, element;
    bool duration;
  };
  // In these cases only the confirm click on quit_install_card adds duration_time. The caller's
  // own key and source_card_id come through in each case.
  for (const Click& c : std::vector<Click>{{"quit_install_card", "confirm_btn", true},
                                           {"quit_install_card", "cancel_btn", false},
                                           {"existing_install_card", "confirm_btn", false}}) {
    ParamMap p{{"mine", "1"}};
    auto events = Sent([&] { ReportTipCardClick(c.card, "installing_card", c.element, p); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "tl_clck");
    EXPECT_EQ(events[0].params.at("mine"), "1");
    EXPECT_EQ(events[0].params.at("source_card_id"), "installing_card");
    EXPECT_EQ(events[0].params.count("duration_time"), c.duration ? 1u : 0u) << c.card << " " << c.element;
    if (c.duration) {
      EXPECT_EQ(events[0].params.at("duration_time"), "12345");
    }
  }
}

// ReportClick adds no legacy key and uses the popup_install page under the sample state.
// ReportClickWithLegacy adds legacy as 1 for true.
TEST_F(InstallerEventsTest, ClicksWithAndWithoutLegacy) {
  ParamMap p;
  auto plain = Sent([&] { ReportClick("custom_install_card", "browse_btn", p); });
  EXPECT_EQ(plain[0].name, "tl_clck");
  EXPECT_EQ(plain[0].params.count("legacy"), 0u);
  EXPECT_EQ(plain[0].params.at("page_id"), "popup_install");
  ParamMap q;
  auto legacy = Sent([&] { ReportClickWithLegacy("install_start_card", "install_btn", true, q); });
  EXPECT_EQ(legacy[0].params.at("legacy"), "1");
  EXPECT_EQ(legacy[0].params.at("element_id"), "install_btn");
}

}  // namespace
