// The firewall rule that allows the installer while it runs. Failures are
// neither reported nor logged: the installer runs on without the rule.
#pragma once

#include <string>

// The rule the installer keeps for itself.
inline constexpr const char kInstallerFirewallRuleName[] = "Velmars Installer";

// Adds an enabled allow rule `name` for `program_path` (all profiles).
// A rule of that name that exists already is refreshed instead (its path
// set to `program_path`, enabled); one that cannot be refreshed is deleted
// and created anew.
void AddFirewallRule(const std::string& name, const std::string& program_path);

// Removes the rule `name`; nothing happens when there is none.
void RemoveFirewallRule(const std::string& name);
