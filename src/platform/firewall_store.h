// The machine's firewall rules: <sysroot>/firewall.json,
// {"rules": [{"name", "application", "action", "profiles", "enabled",
// "direction"}]}, changed under a lock and replaced through a temporary file
// and a rename, so readers never see half a file. The host firewall is never
// touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::firewall {

constexpr int32_t kActionBlock = 0;
constexpr int32_t kActionAllow = 1;
constexpr int32_t kProfilesAll = 0x7FFFFFFF;
constexpr int32_t kDirectionIn = 1;
constexpr int32_t kDirectionOut = 2;

// One rule; a fresh rule has the values of a new rule object: inbound,
// allow, all profiles, disabled, no application.
struct Rule {
  std::string name;
  std::optional<std::string> application;
  int32_t action = kActionAllow;
  int32_t profiles = kProfilesAll;
  bool enabled = false;
  int32_t direction = kDirectionIn;
};

// The rules in file order. A missing file is an empty list; nullopt when the
// file cannot be read or does not parse.
std::optional<std::vector<Rule>> ReadRules();

// Runs `change` on the current rules while holding the store's lock; when it
// returns true the list is written back (temporary file, then rename). False
// when the lock, the read or the write failed, or `change` returned false.
bool ModifyRules(const std::function<bool(std::vector<Rule>&)>& change);

}  // namespace platform::firewall
