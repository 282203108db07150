/*
 * Tests the text and parameter layer beneath event reporting: checking and repairing UTF-8, the
 * Utf8String wrapper, the parameter map TallyClient builds for each event, and the device id. Each
 * test makes a TestSysroot and writes JSON into it before calling code that reads it, so WriteJson
 * must come before the call it is meant to affect. The PrepareParams tests share a fixture that
 * starts the SDK with storage off and a free local port, then stops it in TearDown. The device-id
 * test also runs a helper program twice at once to show that separate processes see one id.
 */
#include "report/event_params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "foundation/machine_id.h"
#include "report/tally_client.h"
#include "support/test_sysroot.h"

// A using-declaration makes the inherited PrepareParams public so the tests can call it directly.
// This only works because PrepareParams is at least protected in TallyClient; the subclass adds no
// state.
class TallyClientTestAccess : public TallyClient {
 public:
  using TallyClient::PrepareParams;
};

namespace {

using testing_support::TestSysroot;

// Each int is narrowed to char, so values 0x80 to 0xFF keep their bit pattern even where char is
// signed. This lets cases hold raw bytes, NUL included, without escape sequences in literals.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Each case pairs a byte sequence with the verdict IsValidUtf8 must give. The cases sit on the
// edges of each lead byte's allowed second-byte range: after E0 the sequence A0 80 passes while 9F
// 80 fails, and after ED the sequence 9F BF passes while A0 80 fails. Cut-off sequences and bad
// continuation bytes also fail.
TEST(EventParamsTest, Utf8ValidityFollowsTheLeadByteTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii", true},
      {Bytes({0xC3, 0xA9}), true},
      {Bytes({0xC0, 0x80}), true},  // overlong two-byte forms pass
      {Bytes({0xC1, 0xBF}), true},
      {Bytes({0xE0, 0xA0, 0x80}), true},
      {Bytes({0xE0, 0x9F, 0x80}), false},
      {Bytes({0xED, 0x9F, 0xBF}), true},
      {Bytes({0xED, 0xA0, 0x80}), false},  // a UTF-16 surrogate
      {Bytes({0xEF, 0xBF, 0xBD}), true},
      {Bytes({0xF0, 0x90, 0x80, 0x80}), true},
      {Bytes({0xF0, 0x8F, 0x80, 0x80}), false},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {Bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {Bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {Bytes({0x80}), false},
      {Bytes({0xBF}), false},
      {Bytes({0xFF}), false},
      {Bytes({0xE4, 0xB8}), false},  // cut off at the end
      {Bytes({0xC3, 0x41}), false},
  };
  // PrintToString shows the failing bytes escaped, since many cases are not printable text.
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  // One ASCII byte plus a 2-, a 3- and a 4-byte sequence make 10 bytes but 4 code points, so
  // CountCodePoints counts whole sequences, not bytes.
  EXPECT_EQ(CountCodePoints("a" + Bytes({0xC3, 0xA9, 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80})), 4u);
}

TEST(EventParamsTest, Utf8StringRefusesInvalidTextAndKeepsItsContent) {
  Utf8String s;
  s = "abc";
  // A rejected assignment throws std::invalid_argument and leaves the previous content in place,
  // which the next two checks confirm.
  EXPECT_THROW(s = Bytes({0xFF}), std::invalid_argument);
  EXPECT_EQ(s.str(), "abc");
  // code_points follows the stored text: 3 for "abc".
  EXPECT_EQ(s.code_points(), 3u);
  try {
    s = Bytes({0x80});
  } catch (const std::invalid_argument& e) {
    // The message is compared exactly, including its trailing newline.
    EXPECT_STREQ(e.what(), "Invalid UTF-8 string\n");
  }
}

TEST(EventParamsTest, EnsureUtf8RepairsTextFromTheAnsiCodePage) {
  TestSysroot sysroot;
  // EnsureUtf8 takes the ANSI code page from facts.json in the sysroot; 1252 here.
  sysroot.WriteJson("facts.json", {{"ansi_code_page", 1252}});
  // The lone byte E9 is not valid UTF-8, so it is converted from code page 1252 into the two bytes
  // C3 A9.
  EXPECT_EQ(EnsureUtf8(Bytes({0xE9})), Bytes({0xC3, 0xA9}));
  // Input that IsValidUtf8 already accepts, such as this C0 80 pair, comes back unchanged.
  EXPECT_EQ(EnsureUtf8(Bytes({0xC0, 0x80})), Bytes({0xC0, 0x80}));
  EXPECT_EQ(EnsureUtf8(""), "");
  EXPECT_EQ(EnsureUtf8("ok"), "ok");
  // Nothing usable before the first NUL.
  EXPECT_EQ(EnsureUtf8(Bytes({0x00, 0xFF})), "Invalid UTF-8 String");

  // The second half runs under code page 936. Its checks ask only that the output differ from the
  // input and be valid UTF-8, not that it be any particular bytes.
  sysroot.WriteJson("facts.json", {{"ansi_code_page", 936}});
  std::string surrogate = Bytes({0xED, 0xA0, 0x80});
  std::string repaired = EnsureUtf8(surrogate);
  EXPECT_NE(repaired, surrogate);
  EXPECT_TRUE(IsValidUtf8(repaired));
  // A byte that starts no GBK character still gives valid text.
  std::string cut = EnsureUtf8(Bytes({'a', 0x81}));
  EXPECT_TRUE(IsValidUtf8(cut));
  EXPECT_EQ(cut.substr(0, 1), "a");
}

class PrepareParamsTest : public testing::Test {
 protected:
  void SetUp() override {
    sysroot_.WriteJson("settings.json",
                       {{"analytics_host", "127.0.0.1"}, {"analytics_port", testing_support::FreePort()}});
    TallyConfig config;
    config.app_key = "AAAABBBBCCCCDDDD";
    config.use_storage = false;
    // settings.json is written before InitSDK so that InitSDK sees the local host and port.
    TallyClient::InitSDK(config);
  }
  // Stopping the SDK after each test lets the next SetUp start it again from scratch.
  void TearDown() override { TallyClient::UninitSDK(); }
  TestSysroot sysroot_;
};

TEST_F(PrepareParamsTest, LaterSourcesWinAndTheFixedKeysHaveTheirValues) {
  // The precedence traced below is: event params first, then common params, then getters, then the
  // fixed keys. "shared" goes from event to common, "shared2" from event to getter, and the
  // caller's seq 999 becomes 0.
  TallyClient::set_common_params({{"shared", "common"}, {"common_only", "c"}, {"A3", "host id"}});
  TallyClient::set_common_param_getters({{"getter_key", [] { return std::string("g"); }},
                                         {"shared2", [] { return std::string("from getter"); }}});
  ParamMap event = {{"shared", "event"}, {"shared2", "event"}, {"seq", "999"}, {"event_only", "e"},
                    {"platform", "linux"}};
  ParamMap p = TallyClientTestAccess::PrepareParams("my_event", event, 1700000000123);
  EXPECT_EQ(p["event_only"], "e");
  EXPECT_EQ(p["common_only"], "c");
  EXPECT_EQ(p["shared"], "common");
  EXPECT_EQ(p["shared2"], "from getter");
  EXPECT_EQ(p["getter_key"], "g");
  EXPECT_EQ(p["seq"], "0");  // the caller's value is replaced
  // event_time and A34 both come from the timestamp argument, not from the clock.
  EXPECT_EQ(p["event_time"], "1700000000123");
  EXPECT_EQ(p["A34"], "1700000000123");
  EXPECT_EQ(p["event_code"], "my_event");
  EXPECT_EQ(p["log_version"], "1.1.2.3");
  EXPECT_EQ(p["report_count"], "0");
  // The caller's "linux" is overwritten by the fixed value.
  EXPECT_EQ(p["platform"], "win");
  EXPECT_EQ(p["A99"], "Y");
  EXPECT_EQ(p["A100"], "1");
  EXPECT_EQ(p["A88"], "0");
  // A67 carries the test executable's file name.
  EXPECT_EQ(p["A67"], "report_tests");
  EXPECT_EQ(p["A3"], TallyClient::TallyDeviceId());  // the host's "A3" is replaced
  EXPECT_EQ(p["A50"], p["A3"]);
  // The id is 36 characters long; the threaded test below checks that it holds only dashes and
  // upper-case hex digits.
  EXPECT_EQ(p["log_id"].size(), 36u);

  // A second call moves seq from 0 to 1 and A100 from 1 to 2, so each call advances both counters.
  ParamMap second = TallyClientTestAccess::PrepareParams("my_event", {}, 1700000000123);
  EXPECT_EQ(second["seq"], "1");
  EXPECT_EQ(second["A100"], "2");

  // A getter for A3 beats the device-id value that fills A3 above, while a common param for A3 did
  // not.
  TallyClient::set_common_param_getters({{"A3", [] { return std::string("getter id"); }}});
  EXPECT_EQ(TallyClientTestAccess::PrepareParams("e", {}, 1)["A3"], "getter id");
}

// 4 threads times 250 calls give 1000 events, all stamped with time 42. Both seq and log_id must
// still be unique across all 1000, so neither is derived from the timestamp.
TEST_F(PrepareParamsTest, EventsOfOneMillisecondDifferInSeqAndLogId) {
  std::vector<std::thread> threads;
  // The outer vector is sized before any thread starts and each thread appends only to got[t], so
  // no two threads touch the same vector.
  std::vector<std::vector<ParamMap>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 250; ++i) got[t].push_back(TallyClientTestAccess::PrepareParams("e", {}, 42));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seqs, ids;
  for (const auto& list : got) {
    for (const auto& p : list) {
      seqs.insert(p.at("seq"));
      ids.insert(p.at("log_id"));
      for (char c : p.at("log_id")) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'A' && c <= 'F'));
    }
  }
  // 1000 distinct seq values means the concurrent calls never drew the same number.
  EXPECT_EQ(seqs.size(), 1000u);
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(PrepareParamsTest, CommonParametersAreRepairedAndA3DefaultsToTheDeviceId) {
  sysroot_.WriteJson("facts.json", {{"ansi_code_page", 1252}});
  // set_common_params passes values through EnsureUtf8, so byte E9 under code page 1252 is stored
  // as C3 A9.
  TallyClient::set_common_params({{"name", Bytes({'c', 'a', 'f', 0xE9})}});
  EXPECT_EQ(TallyClient::common_params().at("name"), "caf" + Bytes({0xC3, 0xA9}));
  // Because no A3 was supplied, the stored set gets the device id under A3.
  EXPECT_EQ(TallyClient::common_params().at("A3"), TallyClient::TallyDeviceId());
  // The second call supplies A3, and that value is kept. The "name" entry from the first call
  // survives, so each call merges into the existing set instead of replacing it.
  TallyClient::set_common_params({{"A3", "kept"}, {"other", "o"}});
  EXPECT_EQ(TallyClient::common_params().at("A3"), "kept");
  EXPECT_EQ(TallyClient::common_params().at("name"), "caf" + Bytes({0xC3, 0xA9}));
  ParamMap event_params = {{"v", Bytes({0xE9})}};
  // Event params are repaired the same way when PrepareParams builds the map.
  EXPECT_EQ(TallyClientTestAccess::PrepareParams("e", event_params, 1)["v"], Bytes({0xC3, 0xA9}));
}

TEST(DeviceIdTest, IsTheAnalyticsMachineIdAndTheSameInTwoProcesses) {
  TestSysroot sysroot;
  sysroot.WriteJson("settings.json", {{"analytics_host", "127.0.0.1"}, {"analytics_port", testing_support::FreePort()}});
  // The id is 32 lower-case hex digits and equals ZPMacID::GetGuid(). Getting it leaves a profile
  // file at the analytics machine-id path.
  const std::string& id = TallyClient::TallyDeviceId();
  ASSERT_EQ(id.size(), 32u);
  for (char c : id) EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(id, ZPMacID::GetGuid());
  EXPECT_TRUE(std::filesystem::exists(sysroot.Host(machine_id::ProfilePath(machine_id::kAnalytics))));

  // The helper is found through the build directory and prints a "device_id=" line.
  const std::string tool = (testing_support::BuildDir() / "tests/tools/tally_tool/tally_tool").string();
  std::string out1, out2;
  // One run goes on a separate thread and one on this thread, so the two processes overlap and
  // both must report the same id.
  std::thread first([&] { testing_support::RunProgram({tool, "--no-storage", "--device-id"}, &out1); });
  testing_support::RunProgram({tool, "--no-storage", "--device-id"}, &out2);
  first.join();
  // 42 characters are the 10 of "device_id=" plus the 32 of the id.
  EXPECT_EQ(out1.substr(0, 42), "device_id=" + id);
  EXPECT_EQ(out2.substr(0, 42), "device_id=" + id);
}

}  // namespace
