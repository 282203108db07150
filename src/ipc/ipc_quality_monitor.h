// Per (sender, addressee, message id) counts of the packets this process
// sent and received, merged at shut-down into two registry values under the
// current user's product key so that the numbers of every run add up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace ipc {

struct StatisticsKey {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  bool operator==(const StatisticsKey&) const = default;
};

struct StatisticsKeyHash {
  size_t operator()(const StatisticsKey& k) const;
};

struct SendCounter {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct RecvCounter {
  uint64_t total = 0;
  int64_t avg_cost = 0;  // microseconds
};

using SendStatistics = std::unordered_map<StatisticsKey, SendCounter, StatisticsKeyHash>;
using RecvStatistics = std::unordered_map<StatisticsKey, RecvCounter, StatisticsKeyHash>;

// Registry value names (REG_SZ, HKEY_CURRENT_USER, product base key).
inline constexpr const char* kSendStatisticsValue = "ipc_send_analysis";
inline constexpr const char* kRecvStatisticsValue = "ipc_recv_analysis";

// Counter arithmetic. Counts saturate instead of wrapping; a negative cost
// (the sender's clock is ahead) counts as 0; the mean never divides by 0.
void AddSend(SendCounter& counter, bool success);
void AddRecv(RecvCounter& counter, int64_t cost_us);
void MergeSend(SendCounter& own, const SendCounter& stored);
void MergeRecv(RecvCounter& own, const RecvCounter& stored);

// Stored form: a compact JSON array of [key, counter] pairs.
std::string DumpSendStatistics(const SendStatistics& map);
std::string DumpRecvStatistics(const RecvStatistics& map);
// Empty map on any parse or type error; a duplicate key keeps the first.
SendStatistics ParseSendStatistics(const std::string& text);
RecvStatistics ParseRecvStatistics(const std::string& text);

// Far more (from, to, message) triples than the product's peers use.
inline constexpr size_t kMaxRecvStatisticsKeys = 1024;

class IpcQualityMonitor {
 public:
  // `registry_key` gives the product's base key below HKEY_CURRENT_USER
  // when the statistics are loaded or saved.
  explicit IpcQualityMonitor(std::function<std::string()> registry_key);

  // Counts one send past Send's early refusals.
  void CountSend(const StatisticsKey& key, bool success);
  // Counts one parsed received packet; cost = now - send time (0 unknown).
  // At most kMaxRecvStatisticsKeys keys are kept; later new keys are not
  // counted.
  void CountRecv(const StatisticsKey& key, int64_t cost_us);

  // Copies of the own maps.
  SendStatistics send_statistics() const;
  RecvStatistics recv_statistics() const;

  // Read the stored map and delete the registry value (also when it was
  // absent or unreadable).
  SendStatistics LoadSendStatistics();
  RecvStatistics LoadRecvStatistics();
  // Merge the stored map into the own one and write the result back.
  void SaveSendStatistics();
  void SaveRecvStatistics();

 private:
  std::function<std::string()> registry_key_;
  mutable std::mutex mutex_;
  SendStatistics send_;
  RecvStatistics recv_;
};

}  // namespace ipc
