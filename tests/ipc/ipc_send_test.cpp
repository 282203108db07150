/*
 * Tests IpcContext::Send end to end. They check which refusals happen before the channel and so
 * leave the send statistics untouched, how a packet reaches a listening receiver and what its wire
 * form carries, and how the presence mutex picks the local or global namespace. They also cover
 * time stamping, replacement of invalid UTF-8 and refusal once the context is stopped. Packet
 * builds packets from the installer type, while Sent and SentKeys read the quality monitor's send
 * counters keyed by (from, to, msg_id). Each test gets a fresh TestSysroot whose facts.json sets
 * elevated to false.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "ipc/ipc_context.h"
#include "ipc/ipc_quality_monitor.h"
#include "ipc/presence.h"
#include "platform/ipc_channel.h"
#include "platform/named_mutex.h"
#include "support/test_sysroot.h"

namespace ch = platform::ipc_channel;
using nlohmann::json;

namespace {

// The cast lets tests pass raw type ids, including ones with no name in the enum, as the
// destination.
ipc::IpcPacketPtr Packet(int32_t to, int32_t msg = 80001, json data = json::object()) {
  return std::make_shared<ipc::IpcPacket>(ipc::ZwyzInstaller, static_cast<ipc::ClientType>(to), msg, std::move(data),
                                          false);
}

// The key uses 10008 as the sender, the value the received wire shows in "from". A missing key
// yields a zeroed counter, so tests can compare totals without checking that the key exists first.
ipc::SendCounter Sent(int32_t to, int32_t msg = 80001) {
  auto stats = ipc::IpcContext::Instance().quality()->send_statistics();
  auto it = stats.find({10008, to, msg});
  return it == stats.end() ? ipc::SendCounter{} : it->second;
}

// Counts distinct keys; zero means no send reached the counting step.
size_t SentKeys() { return ipc::IpcContext::Instance().quality()->send_statistics().size(); }

class IpcSend : public ::testing::Test {
 protected:
  void SetUp() override { root_.WriteJson("facts.json", {{"elevated", false}}); }
  testing_support::TestSysroot root_;
};

}  // namespace

TEST_F(IpcSend, RefusalsBeforeTheChannelAreNotCounted) {
  struct Case {
    int32_t to;
    const char* why;
  };
  // Every case is refused before the channel, so neither the default send nor the forced-global
  // send may add a counter.
  const std::vector<Case> cases = {
      {0, "UNKNOWN"},
      {10007, "reserved id without a name"},
      {10015, "outside the table"},
      {123456, "outside the table"},
      {10003, "looked-up type without presence mutex"},
      {10001, "looked-up type without presence mutex"},
      {10002, "looked-up type without presence mutex"},
      {10006, "looked-up type without presence mutex"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ipc::IpcContext::Send(Packet(c.to))) << c.to << " " << c.why;
    EXPECT_FALSE(ipc::IpcContext::Send(Packet(c.to), true)) << c.to;
    // Both refusals together must finish within a second, so none of them may wait on a channel.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  // Checked after the loop: all eight cases, each sent twice, left no key at all.
  EXPECT_EQ(SentKeys(), 0u);
}

TEST_F(IpcSend, UnlistenedChannelFailsAtOnceAndIsCounted) {
  auto start = std::chrono::steady_clock::now();
  // No receiver listens for 20001 yet, so the send fails quickly but still counts as an attempt:
  // total 1, success 0.
  EXPECT_FALSE(ipc::IpcContext::Send(Packet(20001)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(Sent(20001).total, 1u);
  EXPECT_EQ(Sent(20001).success, 0u);

  // With a local listener in place, the next send succeeds and the counter moves to total 2,
  // success 1.
  auto receiver = ch::Receiver::Listen("ZwyzPcbccSdk", false);
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(ipc::IpcContext::Send(Packet(20001), false));
  EXPECT_EQ(Sent(20001).total, 2u);
  EXPECT_EQ(Sent(20001).success, 1u);
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(1000, &m));
  // The wire message ends in a NUL byte, which is stripped before parsing the JSON.
  ASSERT_EQ(m.bytes.back(), '\0');
  json j = json::parse(m.bytes.substr(0, m.bytes.size() - 1));
  EXPECT_EQ(j["from"], 10008);
  EXPECT_EQ(j["to"], 20001);
  EXPECT_EQ(j["msg_id"], 80001);
}

TEST_F(IpcSend, NamespaceFollowsThePresenceMutex) {
  auto local = ch::Receiver::Listen("AppStore", false);
  auto global = ch::Receiver::Listen("AppStore", true);
  ASSERT_TRUE(local && global);
  ch::Message m;
  {
    bool exists = false;
    auto presence = platform::NamedMutex::Create(ipc::InitedMutexName(ipc::AppStore, false), &exists);
    ASSERT_TRUE(presence);
    EXPECT_TRUE(ipc::IpcContext::Send(Packet(10001, 1)));  // unset: local, the global mutex is absent
    EXPECT_TRUE(local->Receive(1000, &m));
    // A zero timeout checks that nothing reached the other namespace, without waiting.
    EXPECT_FALSE(global->Receive(0, &m));
    EXPECT_FALSE(ipc::IpcContext::Send(Packet(10001, 1), true));  // forced global: no presence there
  }
  {
    bool exists = false;
    auto presence = platform::NamedMutex::Create(ipc::InitedMutexName(ipc::AppStore, true), &exists);
    ASSERT_TRUE(presence);
    EXPECT_TRUE(ipc::IpcContext::Send(Packet(10001, 2)));  // unset: global
    EXPECT_TRUE(global->Receive(1000, &m));
    EXPECT_FALSE(local->Receive(0, &m));
    EXPECT_FALSE(ipc::IpcContext::Send(Packet(10001, 2), false));  // forced local: no presence there
  }
  EXPECT_EQ(Sent(10001, 1).total, 1u);  // the refusal at the presence check is not counted
  // Each msg_id counted once: only the unforced send of each block reached the channel.
  EXPECT_EQ(Sent(10001, 2).total, 1u);
}

TEST_F(IpcSend, SendStampsTheSendTime) {
  auto receiver = ch::Receiver::Listen("ZwyzAppstore", false);
  ASSERT_TRUE(receiver);
  auto packet = Packet(40001);
  // Preset to 1 so the test can see Send overwrite it with a later stamp.
  packet->send_time_us = 1;
  ASSERT_TRUE(ipc::IpcContext::Send(packet, false));
  EXPECT_GT(*packet->send_time_us, 1u);
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(1000, &m));
  // The stamp left on the caller's packet is the same value that went over the wire.
  EXPECT_EQ(ipc::ParseWire(m.bytes)["send_time_us"], *packet->send_time_us);
}

TEST_F(IpcSend, InvalidUtf8PayloadIsSentReplaced) {
  auto receiver = ch::Receiver::Listen("ZwyzAppstore", false);
  ASSERT_TRUE(receiver);
  bool sent = false;
  // "a\xC3" ends in an incomplete UTF-8 sequence. Sending must not throw, and the stray byte
  // arrives as U+FFFD.
  ASSERT_NO_THROW(sent = ipc::IpcContext::Send(Packet(40001, 1, {{"url", std::string("a\xC3")}}), false));
  EXPECT_TRUE(sent);
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_EQ(ipc::ParseWire(m.bytes)["data"]["url"], "a\xEF\xBF\xBD");
}

TEST_F(IpcSend, StoppingRefusesWithoutCounting) {
  auto receiver = ch::Receiver::Listen("ZwyzPcbccSdk", false);
  // Uninit runs even though a listener exists, so the refusal comes from the stopping context and
  // nothing is counted.
  ipc::IpcContext::Instance().Uninit(false);
  EXPECT_FALSE(ipc::IpcContext::Send(Packet(20001), false));
  EXPECT_EQ(SentKeys(), 0u);
}
