/*
 * Reads and writes InstallConfig as JSON through one table of keys, each paired with a reader
 * built for its member. from_json and RefuseMistypedMembers walk that same table, so both see the
 * same keys in the same order under the same type rules. to_json lists its keys by hand, in its
 * own order. A reader throws json::type_error 302 on a value of the wrong kind.
 */
#include "global_config/install_config.h"

#include <type_traits>

namespace {

using nlohmann::json;

// The value is passed as the error's context, and the text names both kinds, e.g. "type must be
// string, but is number".
[[noreturn]] void ThrowType(const char* wanted, const json& value) {
  throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(),
                                 &value);
}

// A JSON number in the member's width: fractions dropped, wider integers
// keep their low bits; booleans only where `allow_bool`.
template <typename T>
T ReadNumber(const json& value, bool allow_bool) {
  // Narrowing keeps the low bits: 4294967301 (2^32 + 5) read into a uint32_t member gives 5.
  if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<T>(value.get<int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A float outside int64 has no defined cast; such a value keeps 0.
    if (!(d > -9.2e18 && d < 9.2e18)) return static_cast<T>(0);
    // Truncates toward zero: 3.9 gives 3 and -2.5 gives -2.
    return static_cast<T>(static_cast<int64_t>(d));
  }
  // true gives 1 and false gives 0. Null, strings, arrays and objects fall through to the throw.
  if (allow_bool && value.is_boolean()) return static_cast<T>(value.get<bool>() ? 1 : 0);
  ThrowType("number", value);
}

template <typename T>
void ReadValue(const json& value, std::optional<T>& member, bool allow_bool) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) ThrowType("string", value);
    member = value.template get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) ThrowType("array", value);
    // The list is built in a local, so an item of the wrong kind throws before the member changes:
    // ["a", 1] leaves the old list in place.
    std::vector<std::string> list;
    for (const json& item : value) {
      if (!item.is_string()) ThrowType("string", item);
      list.push_back(item.get<std::string>());
    }
    member = std::move(list);
  } else {
    member = ReadNumber<T>(value, allow_bool);
  }
}

// Binding the member pointer at compile time gives every table entry the same plain function
// signature as MemberReader::read.
template <auto kMember, bool kAllowBool = false>
void ReadMember(const json& value, InstallConfig& c) {
  ReadValue(value, c.*kMember, kAllowBool);
}

// The record's keys in the order from_json reads them, each with its reader.
struct MemberReader {
  const char* key;
  void (*read)(const json& value, InstallConfig& c);
};

// Booleans are accepted only for the three link and start flags and for ctrl_code. report_info
// takes any JSON value unchecked, so it never throws and is never refused. ctrl_code is read last
// here, while to_json writes it seventh.
constexpr MemberReader kMemberReaders[] = {
    {"channel_id", ReadMember<&InstallConfig::channel_id>},
    {"build_id", ReadMember<&InstallConfig::build_id>},
    {"source_trace", ReadMember<&InstallConfig::source_trace>},
    {"version", ReadMember<&InstallConfig::version>},
    {"client_type", ReadMember<&InstallConfig::client_type>},
    {"velmars_main_version", ReadMember<&InstallConfig::velmars_main_version>},
    {"app_type", ReadMember<&InstallConfig::app_type>},
    {"app_id", ReadMember<&InstallConfig::app_id>},
    {"display_name", ReadMember<&InstallConfig::display_name>},
    {"auto_start_market", ReadMember<&InstallConfig::auto_start_market, true>},
    {"create_desktop_link", ReadMember<&InstallConfig::create_desktop_link, true>},
    {"create_start_menu_link", ReadMember<&InstallConfig::create_start_menu_link, true>},
    {"client_pseudo_protocol", ReadMember<&InstallConfig::client_pseudo_protocol>},
    {"carousel_image_url", ReadMember<&InstallConfig::carousel_image_url>},
    {"install_mode", ReadMember<&InstallConfig::install_mode>},
    {"pullup_type", ReadMember<&InstallConfig::pullup_type>},
    {"app_pullup_type", ReadMember<&InstallConfig::app_pullup_type>},
    {"install_priority", ReadMember<&InstallConfig::install_priority>},
    {"report_info", [](const json& value, InstallConfig& c) { c.report_info = value; }},
    {"ctrl_code", ReadMember<&InstallConfig::ctrl_code, true>},
};

template <typename T>
void WriteKey(json& j, const char* key, const std::optional<T>& member) {
  // A disengaged member leaves its key out rather than writing null.
  if (member) j[key] = *member;
}

}  // namespace

InstallConfig::InstallConfig()
    : channel_id(2000),
      build_id(0),
      source_trace(""),
      version("1.0.0.0"),
      client_type(-1),
      velmars_main_version("1.0.0.0"),
      ctrl_code(0),
      app_type(0),
      app_id(""),
      display_name(""),
      auto_start_market(1),
      create_desktop_link(1),
      create_start_menu_link(1),
      auto_authorize(0),
      client_pseudo_protocol(""),
      carousel_image_url(std::vector<std::string>{}),
      install_mode(0),
      pullup_type(1),
      app_pullup_type(0),
      install_priority(0) {}

void from_json(const nlohmann::json& j, InstallConfig& c) {
  if (!j.is_object()) return;
  for (const MemberReader& member : kMemberReaders) {
    // A throw ends the loop. Members read before the mistyped key keep their new values and later
    // ones keep their old, so the config can be left partly updated.
    if (auto it = j.find(member.key); it != j.end()) member.read(*it, c);
  }
}

std::vector<RefusedMember> RefuseMistypedMembers(nlohmann::json& j) {
  std::vector<RefusedMember> refused;
  if (!j.is_object()) return refused;
  for (const MemberReader& member : kMemberReaders) {
    auto it = j.find(member.key);
    if (it == j.end()) continue;
    try {
      // Each key gets a fresh scratch config, so the check never touches a caller's config. Only
      // type_error is caught, so any other exception still propagates.
      InstallConfig scratch;
      member.read(*it, scratch);
    } catch (const json::type_error& e) {
      refused.push_back({member.key, e.what()});
      // The key is erased through its found iterator, and the next key is looked up by name. A
      // later from_json on the same object then meets no mistyped member.
      j.erase(it);
    }
  }
  return refused;
}

void to_json(nlohmann::json& j, const InstallConfig& c) {
  // Starting from null keeps a config with nothing engaged as null. The first j[key] turns the
  // null into an object.
  j = nullptr;
  WriteKey(j, "channel_id", c.channel_id);
  WriteKey(j, "build_id", c.build_id);
  WriteKey(j, "source_trace", c.source_trace);
  WriteKey(j, "version", c.version);
  WriteKey(j, "client_type", c.client_type);
  WriteKey(j, "velmars_main_version", c.velmars_main_version);
  WriteKey(j, "ctrl_code", c.ctrl_code);
  WriteKey(j, "app_type", c.app_type);
  WriteKey(j, "app_id", c.app_id);
  WriteKey(j, "display_name", c.display_name);
  WriteKey(j, "auto_start_market", c.auto_start_market);
  WriteKey(j, "create_desktop_link", c.create_desktop_link);
  WriteKey(j, "create_start_menu_link", c.create_start_menu_link);
  WriteKey(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  if (c.carousel_image_url) j["carousel_image_url"] = *c.carousel_image_url;
  WriteKey(j, "install_mode", c.install_mode);
  WriteKey(j, "pullup_type", c.pullup_type);
  WriteKey(j, "app_pullup_type", c.app_pullup_type);
  WriteKey(j, "install_priority", c.install_priority);
  if (c.report_info) j["report_info"] = *c.report_info;
}
