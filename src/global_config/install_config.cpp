#include "global_config/install_config.h"

#include <type_traits>

namespace {

using nlohmann::json;

[[noreturn]] void ThrowType(const char* wanted, const json& value) {
  throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(),
                                 &value);
}

// A JSON number in the member's width: fractions dropped, wider integers
// keep their low bits; booleans only where `allow_bool`.
template <typename T>
T ReadNumber(const json& value, bool allow_bool) {
  if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<T>(value.get<int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A float outside int64 has no defined cast; such a value keeps 0.
    if (!(d > -9.2e18 && d < 9.2e18)) return static_cast<T>(0);
    return static_cast<T>(static_cast<int64_t>(d));
  }
  if (allow_bool && value.is_boolean()) return static_cast<T>(value.get<bool>() ? 1 : 0);
  ThrowType("number", value);
}

template <typename T>
void ReadKey(const json& j, const char* key, std::optional<T>& member, bool allow_bool = false) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) ThrowType("string", *it);
    member = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!it->is_array()) ThrowType("array", *it);
    std::vector<std::string> list;
    for (const json& item : *it) {
      if (!item.is_string()) ThrowType("string", item);
      list.push_back(item.get<std::string>());
    }
    member = std::move(list);
  } else {
    member = ReadNumber<T>(*it, allow_bool);
  }
}

template <typename T>
void WriteKey(json& j, const char* key, const std::optional<T>& member) {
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
  ReadKey(j, "channel_id", c.channel_id);
  ReadKey(j, "build_id", c.build_id);
  ReadKey(j, "source_trace", c.source_trace);
  ReadKey(j, "version", c.version);
  ReadKey(j, "client_type", c.client_type);
  ReadKey(j, "velmars_main_version", c.velmars_main_version);
  ReadKey(j, "app_type", c.app_type);
  ReadKey(j, "app_id", c.app_id);
  ReadKey(j, "display_name", c.display_name);
  ReadKey(j, "auto_start_market", c.auto_start_market, true);
  ReadKey(j, "create_desktop_link", c.create_desktop_link, true);
  ReadKey(j, "create_start_menu_link", c.create_start_menu_link, true);
  ReadKey(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  ReadKey(j, "carousel_image_url", c.carousel_image_url);
  ReadKey(j, "install_mode", c.install_mode);
  ReadKey(j, "pullup_type", c.pullup_type);
  ReadKey(j, "app_pullup_type", c.app_pullup_type);
  ReadKey(j, "install_priority", c.install_priority);
  if (auto it = j.find("report_info"); it != j.end()) c.report_info = *it;
  ReadKey(j, "ctrl_code", c.ctrl_code, true);
}

void to_json(nlohmann::json& j, const InstallConfig& c) {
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
