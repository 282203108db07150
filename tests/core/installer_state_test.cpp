/*
 * Checks the JSON shape of installer state messages and how SendInstallerState delivers them to a
 * listener in the global and the non-global namespace. One test serializes messages directly; one
 * runs listeners in both namespaces and inspects the received packets; one lets only the global
 * listener answer once and counts the logged failures per namespace.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_test_util.h"
#include "support/test_sysroot.h"
#include "tool/installer_state.h"

namespace {

using nlohmann::json;

// Reads the log path before stopping the logger, then returns the whole file as one string. A file
// that can't be opened gives an empty string.
std::string StopAndReadLog() {
  std::string path = base::Logger::Instance().log_path();
  base::Logger::Instance().Stop();
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count: "aa" in "aaa"
  // gives 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(InstallerStateTest, HandleIsWrittenOnlyWhenSet) {
  // The hwnd field is optional. Nullopt drops the key, while 0 and negative values are still
  // written. Keys come out in alphabetical order, and 0x1a00007 appears in decimal as 27262983.
  struct Case {
    InstallerStateMessage message;
    const char* text;
  } cases[] = {
      {{"start_install", "Toolbay", 0x1a00007}, R"({"hwnd":27262983,"product_id":"Toolbay","state":"start_install"})"},
      {{"end_install", "", std::nullopt}, R"({"product_id":"","state":"end_install"})"},
      {{"cancel_install", "p", 0}, R"({"hwnd":0,"product_id":"p","state":"cancel_install"})"},
      {{"s", "p", -2}, R"({"hwnd":-2,"product_id":"p","state":"s"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.message).dump(), c.text);
}

TEST(InstallerStateTest, ReachesTheStoreSdkInBothNamespacesAsJsonText) {
  testing_support::TestSysroot sysroot;
  ipc::IpcContext::Instance().Init(ipc::ClientType::ZwyzInstaller);
  // Listens as id 20001 in both namespaces and expects two packets in each, one per
  // SendInstallerState call below.
  ipc_testing::BothNamespaceListeners sdk(sysroot.path(), 20001, 2);
  SendInstallerState("start_install", "Toolbay", 0x3200005);
  SendInstallerState("end_install", "Toolbay");

  // Each send must reach both namespaces, so both lists must hold the same two packets.
  for (bool global : {true, false}) {
    auto packets = sdk.Packets(global);
    ASSERT_EQ(packets.size(), 2u) << global;
    for (const auto& p : packets) {
      EXPECT_EQ(p["from"], 10008);
      EXPECT_EQ(p["to"], 20001);
      EXPECT_EQ(p["msg_id"], 80005);
      EXPECT_EQ(p["handle_self_ipc"], true);
      // The payload is a JSON string; its text parses again to the object.
      ASSERT_TRUE(p["data"].is_string()) << p.dump();
    }
    // 0x3200005 is 52428805 in decimal. The second send passed no handle, so its data has no hwnd
    // key.
    EXPECT_EQ(packets[0]["data"], R"({"hwnd":52428805,"product_id":"Toolbay","state":"start_install"})");
    EXPECT_EQ(json::parse(packets[1]["data"].get<std::string>()),
              (json{{"state", "end_install"}, {"product_id", "Toolbay"}}));
  }
  ipc::IpcContext::Instance().Uninit(false);
}

TEST(InstallerStateTest, EachFailedNamespaceIsLoggedAndTheOtherStillTried) {
  testing_support::TestSysroot sysroot;
  base::Logger::Instance().Start("installer_state_test", std::ios_base::out);
  // Only the elevated store SDK listens.
  ipc_testing::Background global({"listen", "--as", "20001", "--global", "1", "--count", "1", "--timeout-ms", "8000"},
                                 sysroot.path() / "global.jsonl");
  // Waits for the global listener to be ready, so the first send is not lost to a race.
  ASSERT_TRUE(ipc_testing::WaitReady(20001, true));
  SendInstallerState("cancel_install", "");
  EXPECT_EQ(global.Wait(), 0);
  // The listener has ended: now nobody listens.
  SendInstallerState("end_install", "");

  std::string log = StopAndReadLog();
  EXPECT_NE(log.find("send state:cancel_install"), std::string::npos) << log;
  EXPECT_NE(log.find("send state:end_install"), std::string::npos) << log;
  // The first send reached the global listener and the second did not, so the global failure
  // message is expected once. The non-global namespace had no listener for either send, so its
  // message is expected twice.
  size_t elevated_failures = Count(log, "send ipc to pcbccsdk failed. is uac mode:true");
  size_t other_failures = Count(log, "send ipc to pcbccsdk uac failed.is uac mode:false");
  EXPECT_EQ(elevated_failures, 1u) << log;  // only the second send found nobody
  EXPECT_EQ(other_failures, 2u) << log;
}

}  // namespace
