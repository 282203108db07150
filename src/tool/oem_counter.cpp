/*
 * Sets one bit per install channel in an HKLM registry counter, at most once per process; the
 * first call claims the process-wide flag whatever its outcome.
 */
#include "tool/oem_counter.h"

#include <atomic>

#include "foundation/product_env.h"
#include "foundation/registry.h"

namespace {
// Atomic so a second caller on another thread cannot slip past it.
std::atomic<bool> g_counted{false};
}  // namespace

const std::map<std::string, uint64_t>& OemChannelFlags() {
  static const std::map<std::string, uint64_t> kFlags = {{"bcc", 1}, {"wyr", 2}, {"larkspur", 4}, {"chirpgame", 8}};
  return kFlags;
}

void AddOemCounter(const std::string& channel) {
  // exchange returns the old value, so only the first call proceeds, and an unknown channel still
  // uses up that one call.
  if (g_counted.exchange(true)) return;
  auto it = OemChannelFlags().find(channel);
  if (it == OemChannelFlags().end()) return;
  std::string key = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
  uint64_t current = ReadRegistryQword(HKEY_LOCAL_MACHINE, key, "OemCounter", 0);
  if (current & it->second) return;
  WriteRegistryQword(HKEY_LOCAL_MACHINE, key, "OemCounter", current | it->second);
}
