// The user that root acts for when started through sudo (SUDO_UID and
// SUDO_GID), for children that must not run with root's rights and for
// deciding whose processes and sockets count as ours.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A user or group id written in decimal: digits only, the whole text, within
// the id range and not the invalid id (uint32 max). nullopt otherwise: never
// a truncated or wrapped value.
std::optional<uint32_t> ParseUserId(std::string_view text);

// SUDO_UID parsed whole; nullopt when unset, empty or malformed.
std::optional<uid_t> SudoUid();

struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;  // supplementary groups, gid among them
};

// The user of SUDO_UID with what a child started as them needs: the group of
// SUDO_GID (else the user's own group), and the name, home and supplementary
// groups from the password and group databases. nullopt when SUDO_UID or a
// given SUDO_GID is malformed, either names root, or the user has no entry in
// the password database.
std::optional<InvokingUser> LookUpInvokingUser();

}  // namespace platform
