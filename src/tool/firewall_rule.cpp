#include "tool/firewall_rule.h"

#include <algorithm>
#include <vector>

#include "platform/firewall_store.h"

namespace {

using platform::firewall::Rule;

std::vector<Rule>::iterator FindFirewallRule(std::vector<Rule>& rules, const std::string& name) {
  return std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.name == name; });
}

// Points the rule at `path` and enables it. Exact comparison: a rule for the
// same path in other letter case is rewritten too.
bool RefreshFirewallRule(Rule& rule, const std::string& path) {
  if (!rule.application || *rule.application != path) rule.application = path;
  if (!rule.enabled) rule.enabled = true;
  return true;
}

void DeleteFirewallRule(std::vector<Rule>& rules, const std::string& name) {
  rules.erase(std::remove_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.name == name; }),
              rules.end());
}

void CreateFirewallRule(std::vector<Rule>& rules, const std::string& name, const std::string& path) {
  Rule rule;
  rule.name = name;
  rule.application = path;
  rule.action = platform::firewall::kActionAllow;
  rule.profiles = platform::firewall::kProfilesAll;
  rule.enabled = true;
  rules.push_back(std::move(rule));
}

}  // namespace

void AddFirewallRule(const std::string& name, const std::string& program_path) {
  platform::firewall::ModifyRules([&](std::vector<Rule>& rules) {
    auto found = FindFirewallRule(rules, name);
    if (found != rules.end()) {
      Rule before = *found;
      if (RefreshFirewallRule(*found, program_path)) {
        // An untouched rule needs no write.
        return before.application != found->application || before.enabled != found->enabled;
      }
      DeleteFirewallRule(rules, name);
    }
    CreateFirewallRule(rules, name, program_path);
    return true;
  });
}

void RemoveFirewallRule(const std::string& name) {
  platform::firewall::ModifyRules([&](std::vector<Rule>& rules) {
    auto found = FindFirewallRule(rules, name);
    if (found == rules.end()) return false;
    rules.erase(found);  // by name: the first rule of that name, as the policy's Remove does
    return true;
  });
}
