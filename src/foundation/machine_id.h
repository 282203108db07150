// The machine id: 16 bytes per machine, shown as 32 lower-case hex digits,
// derived from a network adapter's MAC, the first disk's identity and the
// processor brand, kept in the profile "GlobalMgr.db" with fingerprints of
// that hardware, and handed between the running instances of a program
// through a shared section, so that only the first of them computes.
// Two flavours: the product id (".ZWGuid", "Corvane\HomeRefresh") and the
// analytics id (".ZPGuid", "Corvane\tally").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_sources.h"

namespace machine_id {

using Id = std::array<uint8_t, 16>;
using Mac = std::array<uint8_t, 6>;

// Which id: the record name in the shared section and the profile folder
// under "Corvane". Only analytics needs its id's section: when it cannot
// be had, the id is computed alone (one log line), and the run goes on.
struct Flavor {
  const char* record;
  const char* folder;
  bool section_optional = false;
};
inline constexpr Flavor kProduct{".ZWGuid", "HomeRefresh"};
inline constexpr Flavor kAnalytics{".ZPGuid", "tally", true};

// Where the hardware facts come from; tests put their own in place.
struct Sources {
  std::function<std::optional<std::vector<platform::machine::Adapter>>()> adapters;
  std::function<std::optional<platform::machine::DiskIdentity>()> disk;
  std::function<std::string()> cpu_brand;
};
// The host's sources.
Sources HostSources();
// Replaces the sources of this process (nullptr: the host's again).
void SetSourcesForTesting(const Sources* sources);

// The MAC chosen from the adapter list: the first adapter while nothing is
// chosen, later an Ethernet or PPP adapter of a strictly lower rank; the
// fixed 1A 2B 3C 4D 5E 6F when the list is missing or gives all zero.
Mac SelectMac(const std::optional<std::vector<platform::machine::Adapter>>& adapters);
// 12 lower-case hex digits.
std::string MacToText(const Mac& mac);
// MD5 as 32 lower-case hex digits.
std::string Md5LowerHex(std::string_view bytes);
// 32 lower-case hex digits, byte 0 first.
std::string IdToText(const Id& id);

// The profile's values as read ("" for a missing key; config5 0 when
// missing). Texts are cut to 32 characters, as the reader's buffer does.
struct Profile {
  std::string config1, config2, config3, config4;
  int config5 = 0;
};
// Parses the INI text ("[Profile]" section).
Profile ParseProfile(std::string_view text);
// The six CRLF lines of a profile.
std::string FormatProfile(const Id& id, std::string_view mac_hash, std::string_view disk_hash,
                          std::string_view cpu_hash);

// Outcome of the profile check.
struct ProfileCheck {
  bool accepted = false;
  bool cpu_flag = false;          // the new id's text ends with the CPU brand
  std::optional<Id> stored_id;    // config1 when the fingerprints match
};
ProfileCheck CheckProfile(const Profile& profile, std::string_view mac_hash, std::string_view disk_hash,
                          std::string_view cpu_hash, bool has_disk, bool has_cpu);

// Windows path of the flavour's profile file.
std::string ProfilePath(const Flavor& flavor);

// One computation: gathers the hardware, accepts the stored id or makes a
// new one, keeps the profile up to date (written aside, then renamed).
// Always gives an id.
Id Generate(const Flavor& flavor);

// The id of this machine, computed once among all running instances of
// this program (shared section "<program file name><record>").
std::string GetId(const Flavor& flavor);

}  // namespace machine_id

namespace base::zwyz_guid {

// The product machine id, 32 lower-case hex digits. Any thread, any time.
std::string GetGuid();

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;
  // Computes the product id into *id. Always true.
  bool Generate(machine_id::Id* id);
};

}  // namespace base::zwyz_guid

namespace ZPMacID {

// The analytics machine id, as GetGuid but on ".ZPGuid" and "tally".
std::string GetGuid();

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;
  bool Generate(machine_id::Id* id);
};

}  // namespace ZPMacID
