/*
 * Tests NivraClient, which loads a nivra.dll found in a program folder, initialises it with an app
 * key and a GUID parameter, and queries a device id. A library built with the project is copied
 * in. It reads its behaviour from standins/nivra.json in the sysroot and appends one JSON line per
 * call to standins/nivra.jsonl, which Calls reads back. The client gets the folder and the GUID
 * through two callbacks, so each test chooses both. Other tests cover JSON escaping and SDK
 * channel lookup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/nivra_ulex/nivra_ulex.h"
#include "common/nivra_ulex/sdk_channel.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using namespace nivra_ulex;

namespace {

class NivraTest : public ::testing::Test {
 protected:
  // The program folder and the configuration folder must exist before any test places a library or
  // writes a configuration.
  void SetUp() override {
    folder_ = sysroot_.path() / "program";
    fs::create_directories(folder_);
    fs::create_directories(sysroot_.path() / "standins");
  }
  // The stand-in library beside the "program", with `mode`.
  void PlaceLibrary(fs::perms mode = fs::perms(0644)) {
    fs::path target = folder_ / "nivra.dll";
    fs::copy_file(testing_support::BuildDir() / "tests/tools/nivra_standin/nivra.dll", target,
                  fs::copy_options::overwrite_existing);
    fs::permissions(target, mode);
  }
  // The whole file is rewritten each time. The library picks up changes between calls, as the
  // tests that reconfigure between queries show.
  void Configure(const nlohmann::json& config) {
    std::ofstream(sysroot_.path() / "standins/nivra.json") << config.dump();
  }
  // Each line of the call log is one JSON object; a missing log gives an empty list.
  std::vector<nlohmann::json> Calls() {
    std::vector<nlohmann::json> calls;
    std::ifstream in(sysroot_.path() / "standins/nivra.jsonl");
    std::string line;
    while (std::getline(in, line)) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }
  // The folder is copied into the callback, so the client holds no reference into the fixture.
  NivraClient Client() {
    std::string folder = folder_.string();
    return NivraClient([folder] { return folder; }, [] { return std::string("0123456789abcdef0123456789abcdef"); });
  }
  testing_support::TestSysroot sysroot_;
  fs::path folder_;
};

// After a success the id is kept, so two queries make only one init call and one id call. The init
// call carries the app key, the GUID as a JSON params string and flag 1. The id call passes a
// 70-byte buffer.
TEST_F(NivraTest, ReadsTheIdOnceGiven) {
  PlaceLibrary();
  Configure({{"id", "dev-42"}});
  NivraClient client = Client();
  EXPECT_EQ(client.queryNivraId(), "dev-42");
  EXPECT_EQ(client.queryNivraId(), "dev-42");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);  // one init, one id query
  EXPECT_EQ(calls[0]["call"], "a1");
  EXPECT_EQ(calls[0]["app_key"], "3HFY45BBQW9FIH8M");
  EXPECT_EQ(calls[0]["zero"], 0);
  EXPECT_EQ(calls[0]["empty1"], "");
  EXPECT_EQ(calls[0]["params"], R"({"GUID":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(calls[0]["empty2"], "");
  EXPECT_EQ(calls[0]["flag"], 1);
  EXPECT_EQ(calls[1]["call"], "b");
  EXPECT_EQ(calls[1]["app_key"], "3HFY45BBQW9FIH8M");
  EXPECT_EQ(calls[1]["size"], 70);
}

// A missing library gives kStatusNoFile each time it is asked for, and no folder gives
// kStatusNoFolder. The failure is not remembered: once the file appears, the next query loads it.
TEST_F(NivraTest, MissingModuleIsAskedForAgain) {
  NivraClient client = Client();
  EXPECT_EQ(client.dll().loadNivraDll(folder_.string()), kStatusNoFile);
  EXPECT_EQ(client.queryNivraId(), "");
  EXPECT_EQ(client.dll().loadNivraDll(folder_.string()), kStatusNoFile);
  EXPECT_EQ(client.dll().loadNivraDll(std::nullopt), kStatusNoFolder);
  PlaceLibrary();
  EXPECT_EQ(client.queryNivraId(), "standin-device-0123456789abcdef");
}

// When init with parameters fails, the client tries once more with empty params and flag 0, and
// the id query then succeeds.
TEST_F(NivraTest, InitWithParametersFailsThenWithout) {
  PlaceLibrary();
  Configure({{"fail_init_with_params", true}});
  NivraClient client = Client();
  EXPECT_TRUE(client.initNivra());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0]["params"], "");
  EXPECT_EQ(calls[1]["params"], "");
  EXPECT_EQ(calls[1]["flag"], 0);
  EXPECT_EQ(client.queryNivraId(), "standin-device-0123456789abcdef");
}

// A failed init makes the query return empty. After the configuration changes, the next query
// initialises again and gets an id.
TEST_F(NivraTest, InitFailureIsRetriedWithoutReloading) {
  PlaceLibrary();
  Configure({{"init_result", 3}});
  NivraClient client = Client();
  EXPECT_EQ(client.dll().callNivraInit({}, false, folder_.string()), kStatusInitFailed);
  EXPECT_FALSE(client.initNivra());
  EXPECT_EQ(client.queryNivraId(), "");
  Configure({{"init_result", 0}});
  EXPECT_EQ(client.queryNivraId(), "standin-device-0123456789abcdef");
}

// Failed id queries return empty and are tried again. The first id returned stays, even after the
// configuration changes, for both the client and a direct callNivraGetId.
TEST_F(NivraTest, IdFailuresAreAskedAgainThenKept) {
  PlaceLibrary();
  Configure({{"get_id_failures", 2}, {"id", "first"}});
  NivraClient client = Client();
  EXPECT_EQ(client.queryNivraId(), "");
  EXPECT_EQ(client.queryNivraId(), "");
  EXPECT_EQ(client.queryNivraId(), "first");
  Configure({{"id", "second"}});
  EXPECT_EQ(client.queryNivraId(), "first");
  EXPECT_EQ(client.dll().callNivraGetId(), "first");
}

// A 90-character id is cut to the 70 bytes of the query buffer.
TEST_F(NivraTest, IdIsBoundedToItsBuffer) {
  PlaceLibrary();
  Configure({{"id", std::string(90, 'x')}});
  NivraClient client = Client();
  EXPECT_EQ(client.queryNivraId(), std::string(70, 'x'));
}

// Library files writable by group or others, or owned by another user, are refused with
// kStatusLoadFailed and give an empty id.
TEST_F(NivraTest, UntrustedModulesAreNotLoaded) {
  struct Case {
    fs::perms mode;
    bool other_owner;
  };
  const Case cases[] = {{fs::perms(0666), false}, {fs::perms(0664), false}, {fs::perms(0646), false},
                        {fs::perms(0644), true}};
  for (const Case& c : cases) {
    PlaceLibrary(c.mode);
    if (c.other_owner) {
      // Changing the owner needs the right to chown; the assertion stops the test where the
      // process lacks it.
      ASSERT_EQ(chown((folder_ / "nivra.dll").c_str(), 65534, 65534), 0);
    }
    NivraClient client = Client();
    EXPECT_EQ(client.dll().loadNivraDll(folder_.string()), kStatusLoadFailed);
    EXPECT_EQ(client.queryNivraId(), "");
    fs::remove(folder_ / "nivra.dll");
  }
  // A link to a good library is not a regular file.
  PlaceLibrary();
  fs::rename(folder_ / "nivra.dll", folder_ / "real.dll");
  fs::create_symlink(folder_ / "real.dll", folder_ / "nivra.dll");
  NivraClient client = Client();
  EXPECT_EQ(client.dll().loadNivraDll(folder_.string()), kStatusLoadFailed);
}

TEST(NivraJsonTest, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"tab\tquote\"", "tab\\tquote\\\""},
      {"back\\slash", "back\\\\slash"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {"中文", "中文"},
      {std::string("cut\0rest", 8), "cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonEscapeString(c.in), c.out) << c.out;
  EXPECT_EQ(ParamsToJson({{"GUID", "ab"}}), R"({"GUID":"ab"})");
  EXPECT_EQ(ParamsToJson({{"b", "2"}, {"a", "x\ty"}}), R"({"a":"x\ty","b":"2"})");
  EXPECT_EQ(ParamsToJson({}), "{}");
}

// The default channel interface is one shared object. createInterfaceFromId knows halcyon and
// returns null for other ids.
TEST(SdkChannelTest, Channels) {
  auto channel = sdk_channel::getChannelInterface();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->getChannelName(), "Corvane");
  EXPECT_EQ(channel->getChannelInfo().kind, 1);
  EXPECT_EQ(channel->getChannelInfo().value, "");
  EXPECT_EQ(channel, sdk_channel::getChannelInterface());
  auto halcyon = sdk_channel::UlexChannelInterface::createInterfaceFromId("halcyon");
  ASSERT_TRUE(halcyon);
  EXPECT_EQ(halcyon->getChannelInfo().kind, 0);
  EXPECT_EQ(halcyon->getChannelName(), "halcyon");
  EXPECT_EQ(sdk_channel::UlexChannelInterface::createInterfaceFromId("other"), nullptr);
  EXPECT_FALSE(NivraUlex::isUlex());
}

}  // namespace
