/*
 * Tests the send and receive statistics: merge rules for counters, counting with clamping and
 * saturation, the compact JSON form stored in the registry, and parsing that drops malformed
 * input. Through IpcQualityMonitor they check that saving merges this run's counters with what
 * earlier runs stored under the key given by Key(). They also check that LoadSendStatistics reads
 * and deletes the stored value without merging it into the monitor. Stored falls back to
 * "<absent>" so a deleted value can be told apart from an empty one.
 */
#include "ipc/ipc_quality_monitor.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/registry.h"
#include "support/test_sysroot.h"

using nlohmann::json;

namespace {

// The registry path under HKEY_CURRENT_USER, shared by the monitor and by Stored.
constexpr const char* kKey = "SOFTWARE\\Corvane\\PlayHarbor";

std::function<std::string()> Key() {
  return [] { return std::string(kKey); };
}

std::string Stored(const char* name) { return ReadRegistryString(HKEY_CURRENT_USER, kKey, name, "<absent>"); }

}  // namespace

// Both fields are added. In the last case total is kMax-1+5, which stops at kMax instead of
// wrapping, while success is simply 1+5=6.
TEST(IpcStatistics, SendMergeTable) {
  struct Case {
    ipc::SendCounter own, stored, expected;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {{2, 2}, {5, 4}, {7, 6}},
      {{0, 0}, {5, 4}, {5, 4}},
      {{3, 1}, {0, 0}, {3, 1}},
      {{kMax - 1, 1}, {5, 5}, {kMax, 6}},  // saturates, no wrap
  };
  for (const Case& c : cases) {
    ipc::SendCounter own = c.own;
    ipc::MergeSend(own, c.stored);
    EXPECT_EQ(own.total, c.expected.total);
    EXPECT_EQ(own.success, c.expected.success);
  }
}

// Averages are weighted by totals, e.g. (2*40 + 2*100) / 4 = 70. A stored entry with total 0 is
// ignored, {1,10} and {3,0} give (10+0)/4 = 2 after truncation, and two kMax totals still average
// 10 and 30 to 20.
TEST(IpcStatistics, ReceiveMergeTable) {
  struct Case {
    ipc::RecvCounter own, stored, expected;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {{2, 40}, {2, 100}, {4, 70}},
      {{0, 0}, {3, 90}, {3, 90}},   // a key new in this run
      {{2, 40}, {0, 999}, {2, 40}}, // a stored entry without packets changes nothing
      {{0, 0}, {0, 5}, {0, 0}},     // both empty: no division by zero
      {{1, 10}, {3, 0}, {4, 2}},    // quotient truncated
      {{kMax, 10}, {kMax, 30}, {kMax, 20}},  // no wrap of the weighted sum
  };
  for (const Case& c : cases) {
    ipc::RecvCounter own = c.own;
    ipc::MergeRecv(own, c.stored);
    EXPECT_EQ(own.total, c.expected.total);
    EXPECT_EQ(own.avg_cost, c.expected.avg_cost);
  }
}

// AddRecv keeps a running average: (100+50)/2 = 75. A negative cost counts as 0, giving (150+0)/3
// = 50, and averaging int64 max with itself stays at max without overflowing.
TEST(IpcStatistics, CountingTable) {
  ipc::RecvCounter r;
  ipc::AddRecv(r, 100);
  ipc::AddRecv(r, 50);
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(r.avg_cost, 75);
  ipc::AddRecv(r, -1000000);  // sender's clock ahead: counts as 0
  EXPECT_EQ(r.total, 3u);
  EXPECT_EQ(r.avg_cost, 50);
  ipc::RecvCounter huge{1, std::numeric_limits<int64_t>::max()};
  ipc::AddRecv(huge, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(huge.avg_cost, std::numeric_limits<int64_t>::max());
  ipc::SendCounter s;
  ipc::AddSend(s, true);
  ipc::AddSend(s, false);
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.success, 1u);
}

// Each entry is a two-element array of key object and counter object. Output has no whitespace and
// keys in alphabetical order, so msg_id comes before to. A negative avg_cost is written as it is.
TEST(IpcStatistics, StoredFormIsCompactSortedPairs) {
  ipc::SendStatistics send = {{{10008, 20001, 80005}, {3, 2}}};
  EXPECT_EQ(ipc::DumpSendStatistics(send), R"([[{"from":10008,"msg_id":80005,"to":20001},{"success":2,"total":3}]])");
  ipc::RecvStatistics recv = {{{10001, 10008, 7}, {4, -1}}};
  EXPECT_EQ(ipc::DumpRecvStatistics(recv), R"([[{"from":10001,"msg_id":7,"to":10008},{"avg_cost":-1,"total":4}]])");
  auto back = ipc::ParseSendStatistics(ipc::DumpSendStatistics(send));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.begin()->second.total, 3u);
}

// Of two entries with the same key, the first wins (total 1, not 9). Any malformed input gives an
// empty map from both parsers: non-JSON text, empty text, an object, a non-pair element, missing
// key fields, or a non-number counter.
TEST(IpcStatistics, ParsingKeepsFirstDuplicateAndRejectsMalformed) {
  auto map = ipc::ParseSendStatistics(
      R"([[{"from":1,"msg_id":3,"to":2},{"success":1,"total":1}],[{"from":1,"msg_id":3,"to":2},{"success":9,"total":9}]])");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.total, 1u);
  for (const char* bad : {"DEFAULT_VALUE", "", "{}", "[1]", R"([[{"from":1},{"total":1,"success":1}]])",
                          R"([[{"from":1,"msg_id":3,"to":2},{"total":"x","success":1}]])"}) {
    EXPECT_TRUE(ipc::ParseSendStatistics(bad).empty()) << bad;
    EXPECT_TRUE(ipc::ParseRecvStatistics(bad).empty()) << bad;
  }
}

// With nothing stored before, each save writes only this run's entries.
TEST(IpcStatistics, FirstRunWritesOwnEntries) {
  testing_support::TestSysroot root;
  ipc::IpcQualityMonitor monitor(Key());
  monitor.CountSend({10008, 20001, 80005}, true);
  monitor.CountRecv({10001, 10008, 7}, 10);
  monitor.SaveSendStatistics();
  monitor.SaveRecvStatistics();
  EXPECT_EQ(Stored("ipc_send_analysis"), R"([[{"from":10008,"msg_id":80005,"to":20001},{"success":1,"total":1}]])");
  EXPECT_EQ(Stored("ipc_recv_analysis"), R"([[{"from":10001,"msg_id":7,"to":10008},{"avg_cost":10,"total":1}]])");
  // Stored as REG_SZ in the machine's registry file.
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(platform::reg::QueryValue(platform::reg::Root::kCurrentUser, kKey, "ipc_send_analysis", &type, &data),
            platform::reg::kSuccess);
  EXPECT_EQ(type, platform::reg::kRegSz);
}

// The receive map stops growing at kMaxRecvStatisticsKeys. New keys past the cap are dropped, but
// a key already present keeps counting, so its total reaches 2.
TEST(IpcStatistics, ReceivedKeysAreCappedAndKnownOnesStillCount) {
  ipc::IpcQualityMonitor monitor(Key());
  monitor.CountRecv({10001, 10008, 7}, 10);
  // A caller inventing a new (from, to, message) with every packet.
  for (int32_t i = 0; i < 5000; ++i) monitor.CountRecv({i, 10008, i}, 0);
  monitor.CountRecv({10001, 10008, 7}, 30);
  const ipc::RecvStatistics recv = monitor.recv_statistics();
  EXPECT_EQ(recv.size(), ipc::kMaxRecvStatisticsKeys);
  EXPECT_EQ(recv.at({10001, 10008, 7}).total, 2u);
  EXPECT_FALSE(recv.contains({4999, 10008, 4999}));
}

// Send: stored {5,4} plus own {2,2} gives total 7, success 6. Receive: (2*100 + 2*40) / 4 = 70
// over a total of 4.
TEST(IpcStatistics, SavesMergeWithEarlierRuns) {
  testing_support::TestSysroot root;
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kKey, "ipc_send_analysis",
                                  R"([[{"from":10008,"msg_id":80005,"to":20001},{"success":4,"total":5}]])"));
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kKey, "ipc_recv_analysis",
                                  R"([[{"from":10001,"msg_id":7,"to":10008},{"avg_cost":100,"total":2}]])"));
  ipc::IpcQualityMonitor monitor(Key());
  monitor.CountSend({10008, 20001, 80005}, true);
  monitor.CountSend({10008, 20001, 80005}, true);
  monitor.CountRecv({10001, 10008, 7}, 40);
  monitor.CountRecv({10001, 10008, 7}, 40);
  monitor.SaveSendStatistics();
  monitor.SaveRecvStatistics();
  EXPECT_EQ(Stored("ipc_send_analysis"), R"([[{"from":10008,"msg_id":80005,"to":20001},{"success":6,"total":7}]])");
  EXPECT_EQ(Stored("ipc_recv_analysis"), R"([[{"from":10001,"msg_id":7,"to":10008},{"avg_cost":70,"total":4}]])");
}

// An unparseable string and a value of the wrong type both count as nothing stored. The send save
// writes only its own entry, and the receive save, with nothing counted, writes "[]".
TEST(IpcStatistics, MalformedStoredValueIsReplaced) {
  testing_support::TestSysroot root;
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kKey, "ipc_send_analysis", "{not json"));
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, kKey, "ipc_recv_analysis", 5));  // not a string
  ipc::IpcQualityMonitor monitor(Key());
  monitor.CountSend({1, 2, 3}, false);
  monitor.SaveSendStatistics();
  monitor.SaveRecvStatistics();
  EXPECT_EQ(Stored("ipc_send_analysis"), R"([[{"from":1,"msg_id":3,"to":2},{"success":0,"total":1}]])");
  EXPECT_EQ(Stored("ipc_recv_analysis"), "[]");
}

// The first load returns the stored map and deletes the value, so a second load is empty. The
// monitor's own counters stay empty because loading does not merge.
TEST(IpcStatistics, LoadDeletesTheValue) {
  testing_support::TestSysroot root;
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kKey, "ipc_send_analysis",
                                  R"([[{"from":1,"msg_id":3,"to":2},{"success":1,"total":2}]])"));
  ipc::IpcQualityMonitor monitor(Key());
  auto loaded = monitor.LoadSendStatistics();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.begin()->second.total, 2u);
  EXPECT_EQ(Stored("ipc_send_analysis"), "<absent>");
  EXPECT_TRUE(monitor.LoadSendStatistics().empty());
  EXPECT_TRUE(monitor.send_statistics().empty());  // loading does not merge
}
