// The start-of-install toast of a silent run, on a private session bus with
// a fake notification server. The gateway is unreachable, so each run ends
// right after its start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/e2e_install_env.h"
#include "support/session_bus.h"

namespace e2e {
namespace {

struct ToastCase {
  const char* name;
  std::vector<std::string> args;
  testing_support::FakeNotificationOptions server;
  bool toast;
};

void PrintTo(const ToastCase& c, std::ostream* os) { *os << c.name; }

class InstallToastTest : public ::testing::TestWithParam<ToastCase> {};

TEST_P(InstallToastTest, StartOfInstallShowsTheToastOnlyWhenAskedFor) {
  const ToastCase& c = GetParam();
  InstallEnv env;
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  env.sysroot().WriteJson("settings.json",
                          {{"timing_scale", 0.01}, {"gateway_host", closed}, {"gateway_test_host", closed}});
  env.Stamp();
  testing_support::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  testing_support::FakeNotificationService server(bus, c.server);
  ASSERT_TRUE(server.ok());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  // A hanging server does not hold the run: it ends long before the
  // server would answer.
  EXPECT_EQ(env.RunSilent(c.args), 1) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("NotifyStart"), std::string::npos) << log;
  if (!c.toast) {
    EXPECT_TRUE(server.Calls().empty());  // not even set up
    return;
  }
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !server.Calls("Notify").empty(); }, 10s));
  auto notes = server.Calls("Notify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["app_name"], "科文掌玩云舟安装器");
  EXPECT_EQ(notes[0]["summary"], "科文掌玩云舟开始下载");
  EXPECT_EQ(notes[0]["body"], "科文掌玩云舟将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(log.find("WinToast::initialize fail"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallToastTest,
    ::testing::Values(ToastCase{"AskedFor", {"--show-install-tips", "1"}, {}, true},
                      ToastCase{"NotAskedFor", {}, {}, false},
                      ToastCase{"ServerHangs", {"--show-install-tips", "1"}, {.hang_notify_seconds = 300}, true}),
    [](const ::testing::TestParamInfo<ToastCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
