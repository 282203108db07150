/*
 * Builds the machine facts once per sysroot. It starts from the struct's defaults plus what Linux
 * can tell (the effective uid and its user name), then lets facts.json override them key by key,
 * and keeps the whole parsed document in raw. GetFacts hands out copies from a process-wide cache,
 * and GetWindowsVersion parses the cached version string.
 */
#include "platform/facts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "platform/machine_file.h"
#include "platform/sysroot_cache.h"

namespace platform {
namespace {

// Prefers the password entry of the effective uid, then a non-empty USER, then the fixed name
// "user". A failed lookup, or an entry too large for the 4096-byte buffer, falls through to the
// next choice.
std::string LinuxUserName() {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &result) == 0 && result) return pw.pw_name;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "user";
}

MachineFacts Load(const std::filesystem::path& root) {
  MachineFacts f;
  f.elevated = geteuid() == 0;
  f.user_name = LinuxUserName();
  f.native_architecture = f.architecture;
  internal::MachineFile file(root, "facts.json");
  const nlohmann::json& doc = file.doc();
  if (auto v = file.String(doc, "windows_version")) f.windows_version = *v;
  if (auto v = file.Unsigned(doc, "ansi_code_page", "", 65535)) f.ansi_code_page = static_cast<unsigned>(*v);
  if (auto v = file.Bool(doc, "elevated")) f.elevated = *v;
  if (auto v = file.String(doc, "user_name")) f.user_name = *v;
  if (auto v = file.String(doc, "architecture")) f.architecture = *v;
  // Read after "architecture", so a facts.json that sets only "architecture": "ARM64" makes
  // native_architecture ARM64 too.
  f.native_architecture = file.String(doc, "native_architecture").value_or(f.architecture);
  f.raw = doc;
  return f;
}

}  // namespace

MachineFacts GetFacts() {
  static auto* cache = new internal::SysrootCached<MachineFacts>;  // outlives exit: see SysrootCached
  return cache->Get(Load);
}

WindowsVersion GetWindowsVersion() {
  WindowsVersion v;
  // Fields sscanf cannot fill stay 0: "10.0" gives 10, 0, 0, and a non-numeric string gives all
  // zeros.
  std::sscanf(GetFacts().windows_version.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.build);
  return v;
}

}  // namespace platform
