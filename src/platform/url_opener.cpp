/*
 * Checks that a URL is plain http or https, resolves the first word of the `url_opener` setting to
 * an executable host path, and starts it detached with the setting's words plus the URL as its
 * argv. ResolveHostProgram searches only the absolute directories of $PATH, with a fixed list when
 * PATH is unset or empty. RunsAsRootUnderSudo decides whether the started opener drops to the
 * invoking user.
 */
#include "platform/url_opener.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/process.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr uint32_t kInvalidParameter = 87;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool RunsAsRootUnderSudo() {
  if (::geteuid() != 0) return false;
  const char* uid = std::getenv("SUDO_UID");
  // A missing, empty or "0" SUDO_UID means sudo was run by root itself, so there is no other user
  // to drop to.
  return uid && *uid && std::string_view(uid) != "0";
}

bool IsWebUrl(std::string_view url) {
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) return false;
  for (unsigned char c : url) {
    // Any byte below 0x20 or DEL anywhere rejects the URL, e.g. an embedded newline or tab.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string ResolveHostProgram(std::string_view program) {
  if (program.empty()) return "";
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    return ::access(path.c_str(), X_OK) == 0 ? path : "";
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // The last entry has no colon and takes the rest; "a::b" yields an empty entry, which the next
    // line skips.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative PATH entry is never trusted
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

uint32_t OpenWebUrl(std::string_view url) {
  if (!IsWebUrl(url)) return kInvalidParameter;
  std::vector<std::string> opener = GetSettings().url_opener;
  // The whole vector, program word included, becomes argv, so argv[0] is the name as written in
  // the settings, not the resolved path.
  if (opener.empty() || opener.front().empty()) return kInvalidParameter;
  std::string host = ResolveHostProgram(opener.front());
  if (host.empty()) return proc::kFileNotFound;
  proc::SpawnOptions options;
  options.program = host;
  options.argv = opener;
  options.argv.emplace_back(url);
  options.drop_to_invoking_user = RunsAsRootUnderSudo();
  return proc::SpawnDetached(options);
}

}  // namespace platform
