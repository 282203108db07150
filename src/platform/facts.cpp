#include "platform/facts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/sysroot_cache.h"

namespace platform {
namespace {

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
  std::ifstream in(root / "facts.json");
  if (!in) return f;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return f;
  try {
    if (doc.contains("windows_version")) f.windows_version = doc["windows_version"].get<std::string>();
    if (doc.contains("ansi_code_page")) f.ansi_code_page = doc["ansi_code_page"].get<unsigned>();
    if (doc.contains("elevated")) f.elevated = doc["elevated"].get<bool>();
    if (doc.contains("user_name")) f.user_name = doc["user_name"].get<std::string>();
    if (doc.contains("architecture")) f.architecture = doc["architecture"].get<std::string>();
    f.native_architecture = doc.contains("native_architecture") ? doc["native_architecture"].get<std::string>()
                                                                 : f.architecture;
  } catch (const nlohmann::json::exception&) {
  }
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
  std::sscanf(GetFacts().windows_version.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.build);
  return v;
}

}  // namespace platform
