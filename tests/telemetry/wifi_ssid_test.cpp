/*
 * Tests WifiSsid, which opens a wireless session from a platform::wifi::Source, lists interfaces,
 * and queries the SSID of those that are connected. FakeWireless returns fixed errors, interfaces
 * and SSID bytes, so each rule can be checked without hardware: which interface wins, how failures
 * are skipped, how invalid UTF-8 is repaired, and that each kind of failure is logged only once
 * per process. A last test runs against the real host source.
 */
#include "common/hardware/wifi_ssid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "foundation/logger.h"
#include "support/test_sysroot.h"

namespace {

using platform::wifi::Interface;

// A fixed nl80211 answer.
struct FakeWireless : platform::wifi::Source {
  // A nonzero open_error makes Open return no session, and list_error is returned from
  // ListInterfaces.
  int open_error = 0;
  int list_error = 0;
  std::vector<Interface> interfaces;
  std::map<uint32_t, std::pair<int, std::string>> ssids;  // index -> (error, bytes)

  struct FakeSession : platform::wifi::Session {
    FakeWireless* owner;
    explicit FakeSession(FakeWireless* o) : owner(o) {}
    // The interfaces are copied even when an error is returned, so the "dump failed" case shows
    // that the list is ignored on error.
    int ListInterfaces(std::vector<Interface>* out) override {
      *out = owner->interfaces;
      return owner->list_error;
    }
    // An index with no canned answer fails with -ENODEV.
    int QuerySsid(uint32_t index, std::string* ssid) override {
      auto it = owner->ssids.find(index);
      if (it == owner->ssids.end()) return -ENODEV;
      *ssid = it->second.second;
      return it->second.first;
    }
  };
  std::unique_ptr<platform::wifi::Session> Open(int* error) override {
    *error = open_error;
    if (open_error != 0) return nullptr;
    return std::make_unique<FakeSession>(this);
  }
};

TEST(WifiSsidTest, Answers) {
  struct Case {
    const char* what;
    FakeWireless source;
    std::string ssid;
  };
  std::vector<Case> cases;
  cases.push_back({"no wireless interface", {}, ""});
  {
    FakeWireless f;
    f.interfaces = {{3, "wlan0", false}};
    f.ssids[3] = {0, "Home"};
    // The third interface field marks whether it is connected. An interface that is not connected
    // is ignored even though an SSID is available for it.
    cases.push_back({"switched off / not connected", f, ""});
  }
  {
    FakeWireless f;
    f.interfaces = {{3, "wlan0", true}, {4, "wlan1", true}};
    f.ssids[3] = {0, "First"};
    f.ssids[4] = {0, "Second"};
    cases.push_back({"last connected interface wins", f, "Second"});
  }
  {
    FakeWireless f;
    f.interfaces = {{3, "wlan0", true}, {4, "wlan1", true}};
    f.ssids[3] = {0, "First"};
    f.ssids[4] = {-ENODEV, ""};
    // Interface 4 fails its query, so the SSID of interface 3 is used.
    cases.push_back({"a failed query is skipped", f, "First"});
  }
  {
    FakeWireless f;
    f.interfaces = {{3, "wlan0", true}};
    f.ssids[3] = {0, std::string("caf\xe9\xff", 5)};
    // Both invalid bytes (0xE9 followed by 0xFF) are each replaced with U+FFFD, encoded as EF BF
    // BD.
    cases.push_back({"bytes that are not UTF-8", f, "caf\xEF\xBF\xBD\xEF\xBF\xBD"});
  }
  {
    FakeWireless f;
    f.interfaces = {{3, "wlan0", true}};
    f.ssids[3] = {0, "咖啡馆"};
    cases.push_back({"UTF-8 kept", f, "咖啡馆"});
  }
  {
    FakeWireless f;
    f.open_error = -ENOENT;
    cases.push_back({"no nl80211 family", f, ""});
  }
  {
    FakeWireless f;
    f.list_error = -EPERM;
    f.interfaces = {{3, "wlan0", true}};
    // A listing error gives an empty SSID even though interfaces were returned.
    cases.push_back({"dump failed", f, ""});
  }
  for (auto& c : cases) EXPECT_EQ(WifiSsid(c.source), c.ssid) << c.what;
}

// Each failure is triggered three times, yet each message must appear once. The numbers in the
// messages are the negative errno values -2 (ENOENT), -1 (EPERM) and -100 (ENETDOWN).
TEST(WifiSsidTest, FailuresAreLoggedOncePerProcess) {
  testing_support::TestSysroot sysroot;
  base::Logger::Instance().Start("velmars_install", std::ios_base::app);
  FakeWireless no_family;
  no_family.open_error = -ENOENT;
  FakeWireless bad_dump;
  bad_dump.list_error = -EPERM;
  FakeWireless bad_query;
  bad_query.interfaces = {{7, "wlp2s0", true}};
  bad_query.ssids[7] = {-ENETDOWN, ""};
  for (int i = 0; i < 3; ++i) {
    WifiSsid(no_family);
    WifiSsid(bad_dump);
    WifiSsid(bad_query);
  }
  std::string path = base::Logger::Instance().log_path();
  base::Logger::Instance().Stop();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // Restarts one past each match, so overlapping occurrences are also counted.
    for (size_t pos = text.str().find(needle); pos != std::string::npos; pos = text.str().find(needle, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[WifiSsid]: WlanOpenHandle failed with error: -2"), 1u) << text.str();
  EXPECT_EQ(count("[WifiSsid]: WlanEnumInterfaces failed with error: -1"), 1u);
  EXPECT_EQ(count("[WifiSsid]: WlanQueryInterface failed with error: -100"), 1u);
}

TEST(WifiSsidTest, HostNl80211NeverFails) {
  // Whatever this machine has (no wireless, no nl80211 family), an answer
  // comes back.
  std::string ssid = WifiSsid();
  // An SSID is at most 32 octets, and each can grow to the 3-byte U+FFFD, so the result is at most
  // 96 bytes.
  EXPECT_LE(ssid.size(), 32u * 3);
  // The libnl error -12 is mapped to -ENOENT, the same code a missing nl80211 family gives in the
  // table test.
  EXPECT_EQ(platform::wifi::ErrnoOfNlError(-12 /* NLE_OBJ_NOTFOUND */), -ENOENT);
}

}  // namespace
