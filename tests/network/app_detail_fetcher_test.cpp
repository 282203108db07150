/*
 * Tests GetAppDetail and RequestAppInfo against a fake gateway. A fetched detail is answered from
 * memory afterwards and kept as a row in Configs.db. A non-zero reply code still yields a detail
 * but no app info. An unreadable reply falls back to a disk row, while an HTTP error status does
 * not. A slow first try is repeated on a second HTTP stack. Detail and Reply build replies shaped
 * data.apps[pkg], and ConfigsDb maps the product's Db directory to a host path so Sqlite can read
 * and seed the configs table directly.
 */
#include "network/app_detail_fetcher.h"

#include <gtest/gtest.h>

#include "foundation/product_env.h"
#include "platform/winpath.h"
#include "support/fake_gateway_fixture.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace network {
namespace {

using testing_support::FakeGateway;
using testing_support::TestSysroot;

const char* kPath = "/v3/zwyz_get_app_detail";

// Passing false omits developer, to show the field is optional.
nlohmann::json Detail(const std::string& pkg, bool with_developer = true) {
  nlohmann::json d = {{"pkg_name", pkg}, {"app_name", "Sky Quest"}, {"icon", "https://img/i.png"},
                      {"downloader_icon", "https://img/d.png"}, {"game_type", 2}};
  if (with_developer) d["developer"] = "Nimbus";
  return d;
}

nlohmann::json Reply(int code, const std::string& pkg, bool with_developer = true) {
  return {{"code", code}, {"data", {{"apps", {{pkg, Detail(pkg, with_developer)}}}, {"ext", 1}}}};
}

std::filesystem::path ConfigsDb() {
  return platform::winpath::ToHostOrInvalid(
      ProductEnv::Instance().GetUserDataDirectory(UserDataDirectory::Db, false) + "\\Configs.db");
}

std::string Sqlite(const std::string& sql) { return testing_support::Sqlite(ConfigsDb(), sql); }

class AppDetailTest : public ::testing::Test {
 protected:
  // Init runs before each test so that ConfigsDb can resolve the product's user data directory.
  void SetUp() override { ProductEnv::Instance().Init("PlayHarbor"); }
  TestSysroot sysroot_;
};

// The second call is answered without a request. The stored row holds the compact detail with
// sorted keys and no developer key, with encrypt 0 and empty json_data.
TEST_F(AppDetailTest, FetchesOnceAndKeepsTheRowInConfigsDb) {
  FakeGateway gateway(sysroot_, {{kPath, {{"status", 200}, {"json", Reply(0, "com.sky.quest", false)}}}});
  auto first = GetAppDetail("com.sky.quest");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->app_name, "Sky Quest");
  EXPECT_EQ(first->game_type, 2);
  EXPECT_FALSE(first->developer.has_value());
  auto second = GetAppDetail("com.sky.quest");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(gateway.Requests().size(), 1u);  // the memory cache answered
  nlohmann::json body = nlohmann::json::parse(FakeGateway::Body(gateway.Requests()[0]));
  EXPECT_EQ(body["pkg_name"], "com.sky.quest");
  EXPECT_EQ(body["env_info"].size(), 30u);
  EXPECT_EQ(Sqlite("SELECT key, value, encrypt, json_data FROM configs;"),
            "velmars.com.sky.quest.fetcher.cache.app_detail|"
            "{\"app_name\":\"Sky Quest\",\"downloader_icon\":\"https://img/d.png\",\"game_type\":2,"
            "\"icon\":\"https://img/i.png\",\"pkg_name\":\"com.sky.quest\"}|0|\n");
}

TEST_F(AppDetailTest, AReplyWithANonZeroCodeStillGivesTheDetailButNoAppInfo) {
  FakeGateway gateway(sysroot_, {{kPath, {{"status", 200}, {"json", Reply(1, "com.a")}}}});
  auto detail = GetAppDetail("com.a");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->developer.value_or(""), "Nimbus");
  EXPECT_FALSE(RequestAppInfo("com.a").has_value());
}

// Request trace: 1 fetches com.b. Request 2 gets status 500 and returns nothing, despite the
// seeded com.c row. Request 3 gets HTML and falls back to that row. Request 4 shows the disk
// answer was not kept in memory, for four requests in all.
TEST_F(AppDetailTest, AnUnreadableReplyFallsBackToTheDiskCopyButATransportFailureDoesNot) {
  FakeGateway gateway(sysroot_, {{kPath, {{"status", 200}, {"json", Reply(0, "com.b")}}}});
  ASSERT_TRUE(GetAppDetail("com.b").has_value());
  // Another package's copy from an earlier run, put in by hand.
  std::string copy = Detail("com.c").dump();
  Sqlite("INSERT INTO configs(key,value,encrypt,json_data) VALUES('velmars.com.c.fetcher.cache.app_detail','" + copy +
         "',0,'');");
  gateway.SetReplies({{kPath, {{"status", 500}, {"body", "down"}}}});
  EXPECT_FALSE(GetAppDetail("com.c").has_value());
  gateway.SetReplies({{kPath, {{"status", 200}, {"body", "<html>maintenance</html>"}}}});
  auto from_disk = GetAppDetail("com.c");
  ASSERT_TRUE(from_disk.has_value());
  EXPECT_EQ(from_disk->pkg_name, "com.c");
  gateway.SetReplies({{kPath, {{"status", 200}, {"json", Reply(0, "com.other")}}}});
  GetAppDetail("com.c");  // not in the memory cache: asks again
  EXPECT_EQ(gateway.Requests().size(), 4u);
}

// The app info is the reply's data object as JSON text. A reply without data, or a body that does
// not parse, gives nothing.
TEST_F(AppDetailTest, RequestAppInfoGivesTheDataObject) {
  FakeGateway gateway(sysroot_, {{kPath, {{"status", 200}, {"json", Reply(0, "com.d")}}}});
  auto info = RequestAppInfo("com.d");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(nlohmann::json::parse(*info), Reply(0, "com.d")["data"]);
  gateway.SetReplies({{kPath, {{"status", 200}, {"json", {{"code", 0}}}}}});
  EXPECT_FALSE(RequestAppInfo("com.d").has_value());
  gateway.SetReplies({{kPath, {{"status", 200}, {"body", "{"}}}});
  EXPECT_FALSE(RequestAppInfo("com.d").has_value());
}

// The 2.5 second delay makes the first attempt give up. Exactly one retry follows, and its headers
// carry the "velmars_install" value.
TEST_F(AppDetailTest, RequestAppInfoTriesTheSecondStackWhenLibcurlGivesUp) {
  FakeGateway gateway(sysroot_, {{kPath, {{"status", 200}, {"delay", 2.5}, {"json", Reply(0, "com.e")}}}});
  auto info = RequestAppInfo("com.e");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(gateway.Requests().size(), 2u);
  bool second_stack = false;  // the retry carries the second stack's user agent
  auto requests = gateway.Requests();
  for (const auto& pair : requests[1]["headers"]) second_stack |= pair[1] == "velmars_install";
  EXPECT_TRUE(second_stack);
}

// game_type values outside int32, such as 4e12 and -3e9, give no detail, while the float 3.0 is
// accepted as 3.
TEST(AppDetailOfReply, GameTypeOutsideInt32IsNoDetail) {
  for (double game_type : {4e12, -3e9}) {
    nlohmann::json reply = Reply(0, "com.sky.quest");
    reply["data"]["apps"]["com.sky.quest"]["game_type"] = game_type;
    EXPECT_FALSE(AppDetailOfReply(reply.dump(), "com.sky.quest")) << game_type;
  }
  nlohmann::json reply = Reply(0, "com.sky.quest");
  reply["data"]["apps"]["com.sky.quest"]["game_type"] = 3.0;
  std::optional<AppDetail> detail = AppDetailOfReply(reply.dump(), "com.sky.quest");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->game_type, 3);
}

}  // namespace
}  // namespace network
