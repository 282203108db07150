/*
 * Counts sent and received packets per (from, to, msg_id) key and keeps them in the registry as
 * compact JSON across runs. CountSend and CountRecv update the two maps under one mutex through
 * AddSend and AddRecv. SaveSendStatistics and SaveRecvStatistics first load the stored value,
 * which also deletes it, then merge it into the own map under the lock and write the dump back
 * after releasing it. A stored value that fails to parse becomes an empty map, so only the own
 * counts are written back.
 */
#include "ipc/ipc_quality_monitor.h"

#include <functional>
#include <limits>

#include "foundation/bounded_json.h"
#include "foundation/registry.h"
#include "ipc/ipc_packet.h"

namespace ipc {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
using u128 = unsigned __int128;

// Returns kMaxU64 when a + b would overflow: a = kMaxU64 - 1 and b = 2 gives kMaxU64 - 1 > kMaxU64
// - 2, so the result is kMaxU64.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

uint64_t NonNegative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// Integer division truncates: a sum of 7 over a count of 2 gives 3. A count of 0 gives 0 rather
// than dividing.
int64_t ClampMean(u128 sum, u128 count) {
  if (count == 0) return 0;
  u128 mean = sum / count;
  return mean > static_cast<u128>(kMaxI64) ? kMaxI64 : static_cast<int64_t>(mean);
}

// KeyFrom reads the same three names with at(), so a dumped key parses back whatever the member
// order in the text.
nlohmann::json KeyJson(const StatisticsKey& k) {
  return nlohmann::json{{"from", k.from}, {"msg_id", k.msg_id}, {"to", k.to}};
}

StatisticsKey KeyFrom(const nlohmann::json& j) {
  // at() and get() throw nlohmann::json exceptions on a missing key or a wrong type, and Parse
  // catches them.
  return StatisticsKey{j.at("from").get<int32_t>(), j.at("to").get<int32_t>(), j.at("msg_id").get<int32_t>()};
}

// Entries come out in the unordered_map's iteration order, so two dumps of equal maps may differ
// in order.
template <typename Map, typename ToJson>
std::string Dump(const Map& map, ToJson counter_json) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [key, counter] : map) {
    array.push_back(nlohmann::json::array({KeyJson(key), counter_json(counter)}));
  }
  return DumpCompact(array);
}

template <typename Map, typename FromJson>
Map Parse(const std::string& text, FromJson counter_from) {
  Map map;
  try {
    nlohmann::json array = ParseBoundedJson(text);
    if (!array.is_array()) return {};
    for (const nlohmann::json& pair : array) {
      // One malformed pair discards the whole map, not just that entry.
      if (!pair.is_array() || pair.size() != 2) return {};
      map.emplace(KeyFrom(pair[0]), counter_from(pair[1]));
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return map;
}

}  // namespace

// XOR of the three member hashes.
size_t StatisticsKeyHash::operator()(const StatisticsKey& k) const {
  std::hash<int32_t> h;
  return h(k.from) ^ h(k.to) ^ h(k.msg_id);
}

void AddSend(SendCounter& counter, bool success) {
  counter.total = SaturatingAdd(counter.total, 1);
  if (success) counter.success = SaturatingAdd(counter.success, 1);
}

void AddRecv(RecvCounter& counter, int64_t cost_us) {
  // Rebuilds the sum as total * avg_cost + cost in 128 bits, which cannot overflow since both
  // factors are below 2^64. Example: total 3, avg 10, cost 30 gives sum 60 and a new mean of 60 /
  // 4 = 15.
  u128 sum = static_cast<u128>(NonNegative(cost_us)) + static_cast<u128>(counter.total) * NonNegative(counter.avg_cost);
  // At the maximum count both fields stay as they are, so total never wraps to 0.
  if (counter.total == kMaxU64) return;  // the mean no longer moves
  counter.avg_cost = ClampMean(sum, static_cast<u128>(counter.total) + 1);
  counter.total += 1;
}

void MergeSend(SendCounter& own, const SendCounter& stored) {
  own.total = SaturatingAdd(own.total, stored.total);
  own.success = SaturatingAdd(own.success, stored.success);
}

void MergeRecv(RecvCounter& own, const RecvCounter& stored) {
  // Weighted by the counts; a stored entry without packets changes nothing.
  u128 count = static_cast<u128>(own.total) + stored.total;
  // Example: own {total 2, avg 10} and stored {total 3, avg 20} give a sum of 80 over a count of
  // 5, so the mean is 16. The count is summed in 128 bits, so the mean uses the true count even
  // when total saturates.
  u128 sum = static_cast<u128>(own.total) * NonNegative(own.avg_cost) +
             static_cast<u128>(stored.total) * NonNegative(stored.avg_cost);
  if (count != 0) own.avg_cost = ClampMean(sum, count);
  own.total = SaturatingAdd(own.total, stored.total);
}

std::string DumpSendStatistics(const SendStatistics& map) {
  return Dump(map, [](const SendCounter& c) { return nlohmann::json{{"success", c.success}, {"total", c.total}}; });
}

std::string DumpRecvStatistics(const RecvStatistics& map) {
  return Dump(map, [](const RecvCounter& c) { return nlohmann::json{{"avg_cost", c.avg_cost}, {"total", c.total}}; });
}

SendStatistics ParseSendStatistics(const std::string& text) {
  return Parse<SendStatistics>(text, [](const nlohmann::json& j) {
    return SendCounter{j.at("total").get<uint64_t>(), j.at("success").get<uint64_t>()};
  });
}

RecvStatistics ParseRecvStatistics(const std::string& text) {
  return Parse<RecvStatistics>(text, [](const nlohmann::json& j) {
    return RecvCounter{j.at("total").get<uint64_t>(), j.at("avg_cost").get<int64_t>()};
  });
}

// registry_key_ is called on every load and save, so the key is computed afresh each time.
IpcQualityMonitor::IpcQualityMonitor(std::function<std::string()> registry_key) : registry_key_(std::move(registry_key)) {}

void IpcQualityMonitor::CountSend(const StatisticsKey& key, bool success) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts a zeroed counter for a new key. Unlike CountRecv, there is no cap here.
  AddSend(send_[key], success);
}

void IpcQualityMonitor::CountRecv(const StatisticsKey& key, int64_t cost_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key comes from the peer: new ones past the cap are not counted.
  auto it = recv_.find(key);
  if (it == recv_.end()) {
    if (recv_.size() >= kMaxRecvStatisticsKeys) return;
    it = recv_.emplace(key, RecvCounter{}).first;
  }
  AddRecv(it->second, cost_us);
}

SendStatistics IpcQualityMonitor::send_statistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_;
}

RecvStatistics IpcQualityMonitor::recv_statistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recv_;
}

// The value is deleted before the text is parsed, so stored text that does not parse is gone after
// this call. A Load that is not followed by a Save drops the stored counts.
SendStatistics IpcQualityMonitor::LoadSendStatistics() {
  std::string key = registry_key_();
  std::string text = ReadRegistryString(HKEY_CURRENT_USER, key, kSendStatisticsValue, "DEFAULT_VALUE");
  DeleteRegistryValues(HKEY_CURRENT_USER, key, {kSendStatisticsValue});
  return ParseSendStatistics(text);
}

RecvStatistics IpcQualityMonitor::LoadRecvStatistics() {
  std::string key = registry_key_();
  std::string text = ReadRegistryString(HKEY_CURRENT_USER, key, kRecvStatisticsValue, "DEFAULT_VALUE");
  DeleteRegistryValues(HKEY_CURRENT_USER, key, {kRecvStatisticsValue});
  return ParseRecvStatistics(text);
}

void IpcQualityMonitor::SaveSendStatistics() {
  // The registry read happens outside the lock, so counting is not blocked by registry I/O.
  SendStatistics stored = LoadSendStatistics();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, counter] : stored) MergeSend(send_[key], counter);
    text = DumpSendStatistics(send_);
  }
  WriteRegistryString(HKEY_CURRENT_USER, registry_key_(), kSendStatisticsValue, text);
}

void IpcQualityMonitor::SaveRecvStatistics() {
  RecvStatistics stored = LoadRecvStatistics();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // recv_[key] adds stored keys without the kMaxRecvStatisticsKeys check that CountRecv applies,
    // so recv_ can hold more keys after this.
    for (const auto& [key, counter] : stored) MergeRecv(recv_[key], counter);
    text = DumpRecvStatistics(recv_);
  }
  WriteRegistryString(HKEY_CURRENT_USER, registry_key_(), kRecvStatisticsValue, text);
}

}  // namespace ipc
