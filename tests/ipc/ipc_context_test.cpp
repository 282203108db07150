/*
 * Runs ipc::IpcContext, a process-wide singleton, against real channels inside a TestSysroot whose
 * facts.json says whether the process is elevated. Each test registers callbacks by message id on
 * the context's handler, then calls Init with the process's own type, which creates a named mutex
 * for that type and opens its receiving channel. Packets arrive from a helper process run through
 * IpcTool, or as raw wire messages written into the own channel. The tests check which packets
 * reach callbacks, what quality() counts, what is saved and what is logged. Each test ends with
 * Uninit, since a second Init is ignored while the first holds.
 */
#include "ipc/ipc_context.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/logger.h"
#include "foundation/registry.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_quality_monitor.h"
#include "ipc/ipc_receiver.h"
#include "ipc/presence.h"
#include "ipc_test_util.h"
#include "platform/ipc_channel.h"
#include "platform/named_mutex.h"
#include "support/test_sysroot.h"

namespace ch = platform::ipc_channel;
using ipc_testing::Background;
using ipc_testing::IpcTool;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Collects the packets that reach a handler.
class Inbox {
 public:
  // The callback captures this, so the Inbox must outlive every delivery to it. Each packet is
  // stored and waiters are woken under the same lock.
  ipc::MsgCallback Callback() {
    return [this](ipc::IpcPacketPtr p) {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(p);
      cv_.notify_all();
      return true;
    };
  }
  // Waits until at least n packets have arrived, and returns false once limit passes without them.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  ipc::IpcPacketPtr at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ipc::IpcPacketPtr> packets_;
};

// The received total that the quality monitor holds for the (from, to, msg) triple, or 0 when the
// triple has no entry.
uint64_t Received(int32_t from, int32_t to, int32_t msg) {
  auto stats = ipc::IpcContext::Instance().quality()->recv_statistics();
  auto it = stats.find({from, to, msg});
  return it == stats.end() ? 0 : it->second.total;
}

// A message written straight into the own channel, as a peer would.
bool SendRaw(const std::string& channel, const json& j) { return ch::Send(channel, false, ipc::ToWire(j), 0); }

// A packet from type 20001 to 10008, the number this process sends from after
// Init(ipc::ZwyzInstaller). It carries this process's pid as sender, to_process_id 0 and
// handle_self_ipc set, and arrives unchanged in the tests below. Each test changes one field to
// trip one filter.
json SelfPacket(int32_t msg) {
  return {{"from", 20001},      {"to", 10008},
          {"msg_id", msg},      {"data", {{"n", msg}}},
          {"to_process_id", 0}, {"from_process_id", static_cast<uint64_t>(::getpid())},
          {"handle_self_ipc", true}};
}

class IpcContextTest : public ::testing::Test {
 protected:
  // Every test starts as a process that is not elevated; one test rewrites this to true before its
  // Init.
  void SetUp() override { root_.WriteJson("facts.json", {{"elevated", false}}); }
  // A reference to the process-wide singleton, so its state carries from one test to the next.
  ipc::IpcContext& context_ = ipc::IpcContext::Instance();
  testing_support::TestSysroot root_;
};

}  // namespace

TEST_F(IpcContextTest, TwoProcessesExchangePackets) {
  Inbox inbox;
  // Registration comes before Init, so the handler is in place when the first packet is read.
  ASSERT_TRUE(context_.handler()->Register({80001, inbox.Callback()}));
  context_.Init(ipc::ZwyzInstaller);
  EXPECT_TRUE(platform::NamedMutex::Exists("velmars_ipc_inited_ZwyzInstaller"));

  // The other process sends to us...
  ASSERT_EQ(testing_support::RunProgram({IpcTool(), "send", "--from", "20001", "--to", "10008", "--msg", "80001", "--uac", "0",
                                         "--content", R"({"task":"x","n":[1,2]})"}),
            0);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.at(0)->from, 20001);
  EXPECT_EQ(inbox.at(0)->data, (json{{"task", "x"}, {"n", {1, 2}}}));
  // The sender's pid is the helper's, not this process's.
  EXPECT_NE(inbox.at(0)->from_process_id, std::optional<uint64_t>(::getpid()));
  EXPECT_EQ(Received(20001, 10008, 80001), 1u);

  // ...and receives from us.
  // With uac unset, a type whose presence is not looked up is sent to in
  // the global namespace.
  Background listener({"listen", "--as", "20001", "--global", "1", "--count", "1", "--timeout-ms", "5000"},
                      root_.path() / "out.txt");
  // Waits until the listener is ready in the global namespace, so Send cannot run ahead of it.
  ASSERT_TRUE(ipc_testing::WaitReady(20001, true));
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ZwyzPcbccSdk, 80005, json{{"state", 3}}, false);
  ASSERT_TRUE(ipc::IpcContext::Send(packet));
  ASSERT_EQ(listener.Wait(), 0);
  auto lines = listener.Lines();
  ASSERT_EQ(lines.size(), 1u);
  json got = json::parse(lines[0]);
  EXPECT_EQ(got["from"], 10008);
  EXPECT_EQ(got["msg_id"], 80005);
  EXPECT_EQ(got["data"], (json{{"state", 3}}));
  // Send filled unique_id in the packet it was given, and the listener saw that same id.
  EXPECT_EQ(got["unique_id"], *packet->unique_id);
  context_.Uninit(false);
}

TEST_F(IpcContextTest, KilledReceiverDoesNotBreakTheNextOne) {
  {
    // The listener is killed when first goes out of scope. Its type's named mutex disappears with
    // the process, and a Send to the dead listener fails. A new listener for the same type still
    // receives.
    Background first({"listen", "--as", "20001", "--timeout-ms", "30000"}, root_.path() / "first.txt");
    ASSERT_TRUE(ipc_testing::WaitReady(20001, false));
  }  // SIGKILL
  EXPECT_FALSE(platform::NamedMutex::Exists("velmars_ipc_inited_ZwyzPcbccSdk"));
  // Builds a fresh packet for each Send.
  auto packet = [] { return std::make_shared<ipc::IpcPacket>(ipc::ZwyzInstaller, ipc::ZwyzPcbccSdk, 1, json(1), false); };
  EXPECT_FALSE(ipc::IpcContext::Send(packet(), false));
  Background second({"listen", "--as", "20001", "--count", "1", "--timeout-ms", "5000"}, root_.path() / "second.txt");
  ASSERT_TRUE(ipc_testing::WaitReady(20001, false));
  EXPECT_TRUE(ipc::IpcContext::Send(packet(), false));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Lines().size(), 1u);
}

TEST_F(IpcContextTest, FiltersDropPacketsNotForThisProcess) {
  Inbox inbox;
  for (int32_t msg : {1, 2, 3, 4, 5}) ASSERT_TRUE(context_.handler()->Register({msg, inbox.Callback()}));
  context_.Init(ipc::ZwyzInstaller);
  // Our own packet without handle_self_ipc: counted, then skipped.
  EXPECT_TRUE(ipc::IpcContext::Send(std::make_shared<ipc::IpcPacket>(ipc::ZwyzInstaller, 1, json(1), false), false));
  // Without to_process_id, addressed to another pid, or addressed to another type: each of these
  // is dropped.
  json no_target_pid = SelfPacket(2);
  no_target_pid.erase("to_process_id");
  EXPECT_TRUE(SendRaw("ZwyzInstaller", no_target_pid));
  json other_pid = SelfPacket(3);
  other_pid["to_process_id"] = static_cast<uint64_t>(::getpid()) + 1;
  EXPECT_TRUE(SendRaw("ZwyzInstaller", other_pid));
  json other_type = SelfPacket(4);
  other_type["to"] = 10011;
  EXPECT_TRUE(SendRaw("ZwyzInstaller", other_type));
  // Addressed to this very process, and our own with handle_self_ipc: delivered.
  json this_pid = SelfPacket(5);
  this_pid["to_process_id"] = static_cast<uint64_t>(::getpid());
  EXPECT_TRUE(SendRaw("ZwyzInstaller", this_pid));
  EXPECT_TRUE(ipc::IpcContext::Send(std::make_shared<ipc::IpcPacket>(ipc::ZwyzInstaller, 5, json(2), true), false));
  ASSERT_TRUE(inbox.WaitFor(2));
  // Gives any wrongly passed packet time to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox.at(0)->msg_id, 5);
  EXPECT_EQ(inbox.at(1)->msg_id, 5);
  // Every parsed packet was counted, dropped or not.
  EXPECT_EQ(Received(10008, 10008, 1), 1u);
  EXPECT_EQ(Received(20001, 10008, 2), 1u);
  EXPECT_EQ(Received(20001, 10008, 3), 1u);
  EXPECT_EQ(Received(20001, 10011, 4), 1u);
  EXPECT_EQ(Received(20001, 10008, 5), 1u);
  context_.Uninit(false);
}

TEST_F(IpcContextTest, MalformedAndForgedMessagesAreDroppedUncounted) {
  Inbox inbox;
  ASSERT_TRUE(context_.handler()->Register({7, inbox.Callback()}));
  context_.Init(ipc::ZwyzInstaller);
  // The lengths make the trailing NUL part of the message: one text that is not JSON, and one lone
  // NUL byte.
  EXPECT_TRUE(ch::Send("ZwyzInstaller", false, std::string("not json\0", 9), 0));
  EXPECT_TRUE(ch::Send("ZwyzInstaller", false, std::string("\0", 1), 0));
  // Valid JSON with a required field missing, and then with msg_id of the wrong type.
  json missing = SelfPacket(7);
  missing.erase("data");
  EXPECT_TRUE(SendRaw("ZwyzInstaller", missing));
  json wrong = SelfPacket(7);
  wrong["msg_id"] = "7";
  EXPECT_TRUE(SendRaw("ZwyzInstaller", wrong));
  // Claims to come from another process than the one connected.
  json forged = SelfPacket(7);
  forged["from_process_id"] = static_cast<uint64_t>(::getpid()) + 1;
  forged["data"] = "forged";
  EXPECT_TRUE(SendRaw("ZwyzInstaller", forged));
  json good = SelfPacket(7);
  good["data"] = "good";
  EXPECT_TRUE(SendRaw("ZwyzInstaller", good));
  ASSERT_TRUE(inbox.WaitFor(1));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.at(0)->data, "good");
  // Of the six messages, only the good one was counted, unlike filtered packets, which are counted
  // before they are dropped.
  EXPECT_EQ(Received(20001, 10008, 7), 1u);
  context_.Uninit(false);
}

TEST_F(IpcContextTest, FirstRegistrationWins) {
  Inbox first, second;
  EXPECT_TRUE(context_.handler()->Register({50002, first.Callback()}));
  // A second Register for the same id fails and leaves the first callback in place.
  EXPECT_FALSE(context_.handler()->Register({50002, second.Callback()}));
  context_.Init(ipc::ZwyzInstaller);
  ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(50002)));
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(second.size(), 0u);
  context_.Uninit(false);
}

TEST_F(IpcContextTest, HandlerExceptionIsContained) {
  Inbox inbox;
  // The handler for id 1 throws; id 2 must still be delivered after it.
  context_.handler()->Register({1, [](ipc::IpcPacketPtr) -> bool { throw std::runtime_error("boom"); }});
  context_.handler()->Register({2, inbox.Callback()});
  context_.Init(ipc::ZwyzInstaller);
  ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(1)));
  ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(2)));
  EXPECT_TRUE(inbox.WaitFor(1));
  context_.Uninit(false);
}

TEST_F(IpcContextTest, AFloodRunsOnBoundedThreads) {
  std::atomic<int> running{0}, peak{0}, done{0};
  context_.handler()->Register({1, [&](ipc::IpcPacketPtr) {
                                  int now = ++running;
                                  int seen = peak.load();
                                  // Lifts peak to the number running now, and retries if another
                                  // handler stored a different value in between.
                                  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                                  }
                                  std::this_thread::sleep_for(50ms);
                                  --running;
                                  ++done;
                                  return true;
                                }});
  context_.Init(ipc::ZwyzInstaller);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(1)));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done.load() < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 64);
  // The 64 handlers of 50 ms each ran in parallel, but never more at once than kHandlerThreads.
  EXPECT_LE(peak.load(), static_cast<int>(ipc::kHandlerThreads));
  EXPECT_GT(peak.load(), 1);
  context_.Uninit(false);
}

TEST_F(IpcContextTest, UninitWaitsBoundedForRunningHandlers) {
  std::atomic<bool> started{false}, finished{false};
  context_.handler()->Register({1, [&](ipc::IpcPacketPtr) {
                                  started = true;
                                  std::this_thread::sleep_for(300ms);
                                  finished = true;
                                  return true;
                                }});
  std::atomic<bool> release{false};
  context_.handler()->Register({2, [&](ipc::IpcPacketPtr) {
                                  while (!release.load()) std::this_thread::sleep_for(10ms);
                                  return true;
                                }});
  context_.Init(ipc::ZwyzInstaller);
  ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(2)));  // never ends on its own
  ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(1)));
  while (!started.load()) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  context_.Uninit(false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(finished.load());
  // Uninit waited about kHandlerStopLimit for the stuck handler rather than forever, and handler 1
  // finished within that time.
  EXPECT_GE(took, ipc::kHandlerStopLimit - 100ms);
  EXPECT_LT(took, ipc::kHandlerStopLimit + 1000ms);
  // Lets the stuck handler return after Uninit has given up on it.
  release = true;
}

TEST_F(IpcContextTest, UninitStopsPromptlyAndSavesStatistics) {
  context_.Init(ipc::ZwyzInstaller);
  context_.Init(ipc::ZwyzInstallerDownloader);  // only the first Init counts
  EXPECT_EQ(context_.own_type(), ipc::ZwyzInstaller);
  EXPECT_FALSE(platform::NamedMutex::Exists("velmars_ipc_inited_ZwyzInstallerDownloader"));
  ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(9)));
  // Nobody listens as ZwyzPcbccSdk, so this send is counted with success 0, as the saved
  // statistics show.
  ipc::IpcContext::Send(std::make_shared<ipc::IpcPacket>(ipc::ZwyzPcbccSdk, 80005, json(1), false));
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (Received(20001, 10008, 9) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  context_.Uninit(true);
  // No handler is running, so Uninit returns well within kHandlerStopLimit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, ipc::kHandlerStopLimit - 200ms);
  EXPECT_TRUE(context_.stopping());
  EXPECT_FALSE(platform::NamedMutex::Exists("velmars_ipc_inited_ZwyzInstaller"));
  EXPECT_FALSE(ch::Send("ZwyzInstaller", false, "x", 0));  // nobody listens any more
  // Uninit(true) saved each statistic as a JSON array of [key, counts] pairs under this
  // current-user key.
  const char* key = "SOFTWARE\\Corvane\\PlayHarbor";
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, "ipc_send_analysis", ""),
            R"([[{"from":10008,"msg_id":80005,"to":20001},{"success":0,"total":1}]])");
  json recv = json::parse(ReadRegistryString(HKEY_CURRENT_USER, key, "ipc_recv_analysis", "null"));
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv[0][0], (json{{"from", 20001}, {"msg_id", 9}, {"to", 10008}}));
  EXPECT_EQ(recv[0][1]["total"], 1);
  context_.Uninit(true);  // once only
}

TEST_F(IpcContextTest, TypeWithoutNameHasNoReceiver) {
  // Unnamed10007 has no name, so its mutex uses "UNKNOWN", no channel folder is created, and
  // Uninit has no receiver to wait for.
  context_.Init(ipc::Unnamed10007);
  EXPECT_TRUE(platform::NamedMutex::Exists("velmars_ipc_inited_UNKNOWN"));
  EXPECT_FALSE(std::filesystem::exists(ch::ChannelFolder("UNKNOWN", false)));
  auto start = std::chrono::steady_clock::now();
  context_.Uninit(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_FALSE(platform::NamedMutex::Exists("velmars_ipc_inited_UNKNOWN"));
}

TEST_F(IpcContextTest, ElevatedProcessUsesTheGlobalNamespace) {
  // Overrides the setup's facts before Init reads them.
  root_.WriteJson("facts.json", {{"elevated", true}});
  Inbox inbox;
  context_.handler()->Register({1, inbox.Callback()});
  context_.Init(ipc::ZwyzInstaller);
  EXPECT_TRUE(platform::NamedMutex::Exists("Global\\velmars_ipc_inited_ZwyzInstaller"));
  EXPECT_FALSE(platform::NamedMutex::Exists("velmars_ipc_inited_ZwyzInstaller"));
  // The channel exists only in the global namespace: a non-global Send fails and a global one is
  // delivered.
  EXPECT_FALSE(ch::Send("ZwyzInstaller", false, "x", 0));
  EXPECT_TRUE(ch::Send("ZwyzInstaller", true, ipc::ToWire(SelfPacket(1)), 0));
  EXPECT_TRUE(inbox.WaitFor(1));
  context_.Uninit(false);
}

// While handlers are stuck, at most kMaxWaitingPackets packets of one
// sender wait for them; the rest are dropped, and drops are logged at most
// once an interval. A message longer than a packet may be is refused unread,
// one of the right size still arrives.
TEST_F(IpcContextTest, WaitingPacketsAreBoundedAndABurstOfDropsIsLoggedOnce) {
  // Logging to a file lets the test count the drop lines at the end.
  base::Logger::Instance().Start("ipc_waiting_test", std::ios_base::out);
  std::atomic<bool> release{false};
  std::atomic<size_t> handled{0};
  context_.handler()->Register({1, [&](ipc::IpcPacketPtr) {
                                  while (!release.load()) std::this_thread::sleep_for(5ms);
                                  ++handled;
                                  return true;
                                }});
  Inbox inbox;
  context_.handler()->Register({2, inbox.Callback()});
  context_.Init(ipc::ZwyzInstaller);
  // 400 more packets than may wait; sent counts only the sends that succeeded.
  const size_t offered = ipc::kMaxWaitingPackets + 400;
  size_t sent = 0;
  for (size_t i = 0; i < offered; ++i) sent += SendRaw("ZwyzInstaller", SelfPacket(1));
  ASSERT_GT(sent, ipc::kMaxWaitingPackets);
  // Every message is read before the handlers go on.
  std::this_thread::sleep_for(500ms);
  release = true;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handled.load() < ipc::kMaxWaitingPackets && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  // Once the handlers are released, exactly kMaxWaitingPackets packets ran; all others were
  // dropped while the handlers were stuck.
  EXPECT_EQ(handled.load(), ipc::kMaxWaitingPackets);

  // A new line: the first drop after the interval.
  std::this_thread::sleep_for(ipc::kDropLogInterval);
  json oversized = SelfPacket(2);
  // Data one byte over kMaxPacketBytes makes the whole message too long. The fitting message
  // leaves 1000 bytes for the rest of the JSON.
  oversized["data"] = std::string(ipc::kMaxPacketBytes + 1, 'x');
  EXPECT_TRUE(SendRaw("ZwyzInstaller", oversized));
  json fitting = SelfPacket(2);
  fitting["data"] = std::string(ipc::kMaxPacketBytes - 1000, 'y');
  EXPECT_TRUE(SendRaw("ZwyzInstaller", fitting));
  ASSERT_TRUE(inbox.WaitFor(1, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.at(0)->data.get<std::string>().size(), ipc::kMaxPacketBytes - 1000);
  context_.Uninit(false);

  const std::string path = base::Logger::Instance().log_path();
  base::Logger::Instance().Stop();
  std::ifstream in(path);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Counts the occurrences, searching again one byte after each hit.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // The first burst's line, at most one summary of the rest of it, the
  // refused message's line.
  EXPECT_GE(count("IPC messages dropped"), 2u) << log;
  EXPECT_LE(count("IPC messages dropped"), 3u) << log;
  EXPECT_EQ(count("wait for handlers"), 1u) << log;
  EXPECT_EQ(count("longer than 65536, refused unread"), 1u) << log;
}

namespace {

// A handler that returns once `release` is set.
ipc::MsgCallback StuckUntil(const std::atomic<bool>& release) {
  return [&release](ipc::IpcPacketPtr) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return true;
  };
}

}  // namespace

// One sender's flood fills the shared waiting room, not the others' own
// shares: while the handlers of its messages are stuck, a packet of another
// process still reaches its handler, and the drop line names the flooding
// sender.
TEST_F(IpcContextTest, OneSendersFloodLeavesRoomForTheOthers) {
  base::Logger::Instance().Start("ipc_share_test", std::ios_base::out);
  std::atomic<bool> release{false};
  // Handlers for id 1 are registered as ordered and stay stuck until release.
  context_.handler()->RegisterOrdered({1, StuckUntil(release)});
  Inbox inbox;
  context_.handler()->Register({2, inbox.Callback()});
  context_.Init(ipc::ZwyzInstaller);
  // More than the whole room, from this process.
  size_t sent = 0;
  for (size_t i = 0; i < ipc::kMaxWaitingPackets + 100; ++i) sent += SendRaw("ZwyzInstaller", SelfPacket(1));
  ASSERT_GT(sent, ipc::kMaxWaitingPackets);
  // A packet with id 2 from another process, sent while the room is full of this process's
  // packets.
  ASSERT_EQ(testing_support::RunProgram({IpcTool(), "send", "--from", "20001", "--to", "10008", "--msg", "2", "--uac",
                                         "0", "--content", R"({"from":"another"})"}),
            0);
  EXPECT_TRUE(inbox.WaitFor(1, 30s));
  release = true;
  context_.Uninit(false);
  const std::string path = base::Logger::Instance().log_path();
  base::Logger::Instance().Stop();
  std::ifstream in(path);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("IPC messages dropped: packet 1 of "), std::string::npos) << log;
  // The drop line names this process's pid as the flooding sender.
  EXPECT_NE(log.find("from pid " + std::to_string(::getpid())), std::string::npos) << log;
}

// An arrival callback sees its packets on the receiving thread, past the
// filters and ahead of any budget: also while the room is full and the
// handler of what fills it stuck. A packet it takes goes nowhere else; one it passes
// on meets the budget as any other.
TEST_F(IpcContextTest, ArrivalCallbacksSeePacketsAheadOfAFullBudget) {
  std::atomic<bool> release{false};
  context_.handler()->RegisterOrdered({1, StuckUntil(release)});
  Inbox handled;
  context_.handler()->Register({3, handled.Callback()});
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<json> arrived;
  // Records each arriving packet's data and returns data.take, so only packets marked take are
  // kept by the callback.
  ASSERT_TRUE(context_.handler()->RegisterOnArrival({3, [&](const ipc::IpcPacket& packet) {
                                                       std::lock_guard<std::mutex> lock(mutex);
                                                       arrived.push_back(packet.data);
                                                       cv.notify_all();
                                                       return packet.data.value("take", false);
                                                     }}));
  context_.Init(ipc::ZwyzInstaller);
  // This process fills the room with packets whose handler is stuck.
  for (size_t i = 0; i < ipc::kMaxWaitingPackets + 50; ++i) ASSERT_TRUE(SendRaw("ZwyzInstaller", SelfPacket(1)));
  auto packet3 = [](bool take, int n) {
    json p = SelfPacket(3);
    p["data"] = {{"take", take}, {"n", n}};
    return p;
  };
  json other_type = packet3(true, 0);
  other_type["to"] = 10011;
  ASSERT_TRUE(SendRaw("ZwyzInstaller", other_type));  // filtered out before the callback
  ASSERT_TRUE(SendRaw("ZwyzInstaller", packet3(true, 1)));
  ASSERT_TRUE(SendRaw("ZwyzInstaller", packet3(false, 2)));  // no room: dropped after the callback
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The first two arrivals are n 1 and n 2, in that order; the packet for the other type never
    // reached the callback.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return arrived.size() >= 2; }));
    EXPECT_EQ(arrived[0]["n"], 1);
    EXPECT_EQ(arrived[1]["n"], 2);
  }
  release = true;
  // Once the stuck ones are done, a packet passed on reaches its handler.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The room may still be draining after release is set, so a packet passed on is resent every 100
  // ms until one is handled.
  while (handled.size() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(SendRaw("ZwyzInstaller", packet3(false, 3)));
    handled.WaitFor(1, 100ms);
  }
  ASSERT_GE(handled.size(), 1u);
  // The first handled packet is n 3: the one taken (n 1) and the one dropped (n 2) never reached
  // the handler.
  EXPECT_EQ(handled.at(0)->data["n"], 3);
  context_.Uninit(false);
  std::lock_guard<std::mutex> lock(mutex);
  // Checked under the lock that the callback uses: no arrival carried n 0, the packet addressed to
  // another type.
  for (const json& data : arrived) EXPECT_NE(data["n"], 0) << data;
}
