/*
 * Tests for the packet layer: client-type and presence-mutex names, how IpcPacket is read from and
 * written to JSON with its optional fields, what the constructors stamp onto a packet, the
 * NUL-terminated wire form, replacement of invalid UTF-8 when dumping, and shortening of peer text
 * for the log. Only the constructor test needs a test sysroot.
 */
#include "ipc/ipc_packet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "ipc/client_type.h"
#include "ipc/presence.h"
#include "support/test_sysroot.h"

using nlohmann::json;

TEST(ClientType, NamesOfTheTable) {
  const std::vector<std::pair<int32_t, std::string>> table = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "ZwyzEmulator"},
      {10003, "ZwyzService"},
      {10004, "ZwyzUpdate"},
      {10005, "ZwyzUninstall"},
      {10006, "ZwyzAssistant"},
      {10007, "UNKNOWN"},
      {10008, "ZwyzInstaller"},
      {10009, "ZwyzLauncher"},
      {10010, "ZwyzVirtualFileSystem"},
      {10011, "ZwyzInstallerDownloader"},
      {10013, "ZwyzKilnCrashNotifyHelper"},
      {10014, "MorrowkilnHeadless"},
      {10016, "PlayHarborBridge"},
      {10017, "PlayHarborVm"},
      {10019, "ZwyzSetup"},
      {20001, "ZwyzPcbccSdk"},
      {20002, "ZwyzPcbccAssistant"},
      {30001, "BccpcgameSdk"},
      {40001, "ZwyzAppstore"},
      {50001, "ZwyzWyrSdk"},
      {60001, "ZwyzLarkspurSdk"},
      {70001, "ZwyzNetbar"},
      // Not in the table.
      {10012, "UNKNOWN"},
      {10015, "UNKNOWN"},
      {10018, "UNKNOWN"},
      {-1, "UNKNOWN"},
      {99999, "UNKNOWN"},
  };
  // 10007 maps to "UNKNOWN" even though it has an enumerator. So do gaps in the table, negative
  // ids and ids past the last entry.
  for (const auto& [id, name] : table) {
    EXPECT_EQ(ipc::ClientTypeName(static_cast<ipc::ClientType>(id)), name) << id;
  }
}

TEST(ClientType, PresenceMutexNames) {
  // The boolean picks the global namespace and adds the "Global\\" prefix. Otherwise the name is a
  // fixed prefix followed by the type's name.
  EXPECT_EQ(ipc::InitedMutexName(ipc::AppStore, true), "Global\\velmars_ipc_inited_AppStore");
  EXPECT_EQ(ipc::InitedMutexName(ipc::ZwyzInstaller, false), "velmars_ipc_inited_ZwyzInstaller");
  EXPECT_EQ(ipc::InitedMutexName(ipc::Unnamed10007, false), "velmars_ipc_inited_UNKNOWN");
}

TEST(IpcPacket, WithoutOptionalFieldsDumpsFourKeys) {
  ipc::IpcPacket p;
  p.from = 10008;
  p.to = 20001;
  p.msg_id = 80005;
  p.data = {{"state", 3}, {"product_id", "x"}};
  // Unset optional fields are left out rather than written as null, so only the four required keys
  // appear, in sorted order.
  EXPECT_EQ(ipc::DumpCompact(json(p)),
            R"({"data":{"product_id":"x","state":3},"from":10008,"msg_id":80005,"to":20001})");
}

TEST(IpcPacket, AllFieldsRoundTripInSortedOrder) {
  ipc::IpcPacket p;
  p.from = 1;
  p.to = 2;
  p.msg_id = 9999;
  p.data = json::array({1, "two"});
  p.uac = false;
  p.handle_self_ipc = true;
  p.send_time_us = 1700000000000000ull;
  p.unique_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  p.from_process_id = 42;
  p.to_process_id = 0;
  p.response_channel = "app.exe-GUID";
  std::string text = ipc::DumpCompact(json(p));
  // All eleven keys come out in alphabetical order. to_process_id 0 and uac false are still
  // written, because being set, not being non-zero, decides whether a key appears.
  EXPECT_EQ(text,
            R"({"data":[1,"two"],"from":1,"from_process_id":42,"handle_self_ipc":true,"msg_id":9999,)"
            R"("response_channel":"app.exe-GUID","send_time_us":1700000000000000,"to":2,"to_process_id":0,)"
            R"("uac":false,"unique_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
  auto back = json::parse(text).get<ipc::IpcPacket>();
  EXPECT_EQ(json(back), json(p));
}

TEST(IpcPacket, ReadingRefusesMissingOrMistypedRequiredKeys) {
  // Reading is strict. A missing required key, a wrong JSON type, a float where an integer belongs
  // (however large) or a non-object document throws json::exception instead of converting.
  const std::vector<std::string> bad = {
      R"({"to":2,"msg_id":3,"data":null})",               // no from
      R"({"from":1,"msg_id":3,"data":null})",             // no to
      R"({"from":1,"to":2,"data":null})",                 // no msg_id
      R"({"from":1,"to":2,"msg_id":3})",                  // no data
      R"({"from":"1","to":2,"msg_id":3,"data":null})",    // from a string
      R"({"from":1,"to":2.5,"msg_id":3,"data":null})",    // to not an integer
      R"({"from":1,"to":2,"msg_id":3,"data":null,"uac":1})",  // uac not a boolean
      R"({"from":1,"to":2,"msg_id":3,"data":null,"response_channel":5})",
      // Number fields that are floats, even far outside the integer's range.
      R"({"from":1,"to":2,"msg_id":3,"data":null,"send_time_us":1.765e26})",
      R"({"from":1,"to":2,"msg_id":3,"data":null,"from_process_id":-1e300})",
      R"({"from":1,"to":2,"msg_id":3,"data":null,"to_process_id":1.5})",
      R"([1,2,3])",
  };
  for (const std::string& text : bad) {
    EXPECT_THROW(json::parse(text).get<ipc::IpcPacket>(), json::exception) << text;
  }
  auto ok = json::parse(R"({"from":1,"to":2,"msg_id":3,"data":null})").get<ipc::IpcPacket>();
  EXPECT_FALSE(ok.uac || ok.handle_self_ipc || ok.send_time_us || ok.unique_id || ok.from_process_id ||
               ok.to_process_id || ok.response_channel);
}

TEST(IpcPacket, ConstructorStampsTheSender) {
  testing_support::TestSysroot root;
  // The test expects uac to mirror the elevated fact written here, so false here must come out as
  // uac false.
  root.WriteJson("facts.json", {{"elevated", false}});
  uint64_t before = ipc::NowMicros();
  ipc::IpcPacket p(ipc::ZwyzInstaller, ipc::ZwyzPcbccSdk, 80005, {{"k", 1}}, true);
  EXPECT_EQ(p.from, 10008);
  EXPECT_EQ(p.to, 20001);
  EXPECT_EQ(p.uac, std::optional<bool>(false));
  EXPECT_EQ(p.handle_self_ipc, std::optional<bool>(true));
  ASSERT_TRUE(p.send_time_us);
  EXPECT_GE(*p.send_time_us, before);
  EXPECT_LE(*p.send_time_us, ipc::NowMicros());
  ASSERT_TRUE(p.unique_id);
  // The unique id is uppercase hexadecimal in 8-4-4-4-12 groups, and a later packet gets a
  // different one.
  EXPECT_TRUE(std::regex_match(*p.unique_id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(p.from_process_id, std::optional<uint64_t>(static_cast<uint64_t>(::getpid())));
  EXPECT_EQ(p.to_process_id, std::optional<uint64_t>(0));
  EXPECT_FALSE(p.response_channel);
  ipc::IpcPacket q(ipc::ZwyzInstaller, ipc::ZwyzPcbccSdk, 80005, {}, false);
  EXPECT_NE(q.unique_id, p.unique_id);
  // Without a sender: the context's own type (not started: 0).
  ipc::IpcPacket r(ipc::ZwyzPcbccSdk, 1, nullptr, false);
  EXPECT_EQ(r.from, 0);
}

TEST(IpcPacket, WireFormEndsInOneNulAndReadsUpToIt) {
  std::string wire = ipc::ToWire(json{{"a", "ü"}});
  // The compact text is 10 bytes, because the non-ASCII character takes two bytes in UTF-8. The
  // wire form adds exactly one NUL, making 11. ParseWire stops at that NUL, so the trailing
  // garbage is ignored.
  EXPECT_EQ(wire, std::string("{\"a\":\"ü\"}\0", 10 + 1));
  EXPECT_EQ(ipc::ParseWire(wire + "garbage"), (json{{"a", "ü"}}));
  EXPECT_THROW(ipc::ParseWire("not json"), json::exception);
}

TEST(IpcPacket, InvalidUtf8IsReplacedNotThrown) {
  json value = {{"name", std::string("bad\xff\xfe text")}};
  std::string text;
  ASSERT_NO_THROW(text = ipc::DumpCompact(value));
  // Each invalid byte becomes the three-byte sequence EF BF BD, so two bad bytes give two
  // replacements and the surrounding text is kept.
  EXPECT_EQ(text, "{\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD text\"}");
}

TEST(IpcPacket, PeerTextIsShortenedForTheLog) {
  EXPECT_EQ(ipc::ShortForLog("short"), "short");
  const std::string exact(ipc::kLoggedPeerBytes, 'a');
  EXPECT_EQ(ipc::ShortForLog(exact), exact);
  // Text at or under kLoggedPeerBytes is returned unchanged. Longer text keeps that many bytes
  // plus a count of the rest, here 200000 minus the limit.
  EXPECT_EQ(ipc::ShortForLog(std::string(200000, 'b')),
            std::string(ipc::kLoggedPeerBytes, 'b') + "... (" + std::to_string(200000 - ipc::kLoggedPeerBytes) +
                " more bytes)");
  // A two-byte character across the cut is left out whole.
  const std::string text = std::string(ipc::kLoggedPeerBytes - 1, 'c') + "\xC3\xA4" + "tail";
  // kLoggedPeerBytes - 1 single bytes fit. The two-byte character would end one byte past the
  // limit, so it is dropped, and the count is its 2 bytes plus the 4 of "tail", giving 6.
  EXPECT_EQ(ipc::ShortForLog(text), std::string(ipc::kLoggedPeerBytes - 1, 'c') + "... (6 more bytes)");
}
