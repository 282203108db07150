/*
 * Turns the installed security products into one weighted number and caches it.
 * DetectSecuritySoftware sums the weights of the QueryAntiVirusNames results and writes the sum to
 * the registry. GetSecuritySoftwareType reads that stored value, starts the detection once inside
 * the main program, and keeps the value in an atomic cache.
 */
#include "platform/thread.h"
#include "common/hardware/security_software.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/platform_helpers.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "foundation/strings.h"

namespace {

constexpr char kValueName[] = "SecuritySoftwareType";

std::atomic<int32_t>& CachedType() {
  // -1 marks a value that has not been read yet.
  static std::atomic<int32_t> value{-1};
  return value;
}

std::string BaseKey() { return ProductEnv::Instance().GetRegistryKey(ComponentType::Other); }

}  // namespace

const std::map<std::string, int32_t>& SecuritySoftwareWeights() {
  static const std::map<std::string, int32_t> weights = {
      {"云帆卫士", 1}, {"halcyon", 10}, {"金山", 100}, {"瑞星", 1000}, {"火绒", 10000},
  };
  return weights;
}

std::vector<std::string> QueryAntiVirusNames() { return {}; }

int64_t SecuritySoftwareSum(const std::vector<std::string>& names) {
  int64_t sum = 0;
  std::set<int32_t> counted;
  for (const std::string& name : names) {
    for (const auto& [fragment, weight] : SecuritySoftwareWeights()) {
      if (name.find(fragment) == std::string::npos) continue;
      // The counted set stops one family from adding twice: two names that both contain "halcyon"
      // add 10 once, not 20.
      if (weight != 0 && counted.insert(weight).second) sum += weight;
      // A std::map is ordered by key bytes, so a name that holds two fragments counts the one
      // whose key sorts first.
      break;
    }
  }
  return sum;
}

void DetectSecuritySoftware() {
  WriteRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), kValueName,
                     static_cast<uint64_t>(SecuritySoftwareSum(QueryAntiVirusNames())));
}

int64_t GetSecuritySoftwareType() {
  int32_t cached = CachedType().load();
  if (cached != -1) return cached;
  if (ContainsNoCase(GetExeFileName(), "PlayHarbor.exe")) {
    static std::once_flag once;
    std::call_once(once, [] { platform::Thread(DetectSecuritySoftware).detach(); });
  }
  // Nothing is cached while no value is stored, so every later call reads the registry again until
  // the detection has written a value.
  if (!HasRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), kValueName)) return 0;
  // Only the low 32 bits of the stored QWORD are kept and cached.
  int32_t value = static_cast<int32_t>(ReadRegistryQword(HKEY_LOCAL_MACHINE, BaseKey(), kValueName, 0));
  CachedType().store(value);
  return value;
}

void ResetSecuritySoftwareCacheForTesting() { CachedType().store(-1); }
