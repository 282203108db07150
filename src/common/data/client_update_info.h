// The component list of the gateway's client-update service, as the
// pipeline uses it and as OTable.db keeps it per channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace data {

// One package of the platform.
struct Component {
  uint64_t size = 0;
  int32_t type = 0;  // ComponentType value
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;  // present only when the reply had the key
  std::vector<Component> components;
};

// Readers: every key of Component is required; ClientUpdateInfo requires
// "version" (string) and "components" (array), "exp_id" is read only when
// present. A missing key throws json::out_of_range (403), a wrong type
// json::type_error (302), as does a float outside a number field's range.
// Callers catch.
void from_json(const nlohmann::json& j, Component& c);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);

// Writers of the stored form: "exp_id" only when set; dumped compact, the
// keys come out in the library's sorted order.
void to_json(nlohmann::json& j, const Component& c);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data
