/*
 * Parses ids strictly and builds the sudo invoker's identity from SUDO_UID, SUDO_GID, getpwuid_r
 * and getgrouplist.
 */
#include "platform/invoking_user.h"

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <limits>

namespace platform {

std::optional<uint32_t> ParseUserId(std::string_view text) {
  // Ten digits still fit in uint64 without overflow ("9999999999" does), so the range check below
  // can reject such values.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // ">=" also rejects 4294967295 itself.
  if (value >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uid_t> SudoUid() {
  const char* text = std::getenv("SUDO_UID");
  if (!text) return std::nullopt;
  return ParseUserId(text);
}

std::optional<InvokingUser> LookUpInvokingUser() {
  std::optional<uid_t> uid = SudoUid();
  if (!uid || *uid == 0) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An entry that needs more than this fixed buffer fails with ERANGE and gives nullopt.
  if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
    return std::nullopt;
  }
  InvokingUser user;
  user.uid = *uid;
  user.gid = found->pw_gid;
  user.name = found->pw_name;
  user.home = found->pw_dir ? found->pw_dir : "";
  if (const char* text = std::getenv("SUDO_GID"); text && *text) {
    std::optional<uint32_t> gid = ParseUserId(text);
    if (!gid) return std::nullopt;
    user.gid = *gid;
  }
  // A gid of 0 is refused whether it came from SUDO_GID or from the password entry.
  if (user.gid == 0) return std::nullopt;
  int count = 32;
  for (int round = 0; round < 4; ++round) {
    user.groups.resize(static_cast<size_t>(count));
    int got = count;
    if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &got) >= 0) {
      user.groups.resize(static_cast<size_t>(got));
      break;
    }
    // When the list is too small, getgrouplist reports the count it needs in got. The size becomes
    // that count or doubles (32, then for example 50), over at most four rounds.
    count = got > count ? got : count * 2;
    user.groups.clear();
  }
  // If every round failed, the user is left with only the primary group.
  if (user.groups.empty()) user.groups.push_back(user.gid);
  return user;
}

}  // namespace platform
