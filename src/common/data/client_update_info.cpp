/*
 * Converts the client-update component list between JSON and the data structs. The readers fill an
 * existing object one field at a time through at() and get(), so a missing key or a wrong type
 * throws out of the call.
 */
#include "common/data/client_update_info.h"

#include "foundation/json_number.h"

namespace data {

void from_json(const nlohmann::json& j, Component& c) {
  // Any JSON number in range is accepted for the size; fractions are dropped.
  c.size = JsonNumberAs<uint64_t>(j.at("size"));
  c.type = JsonNumberAs<int32_t>(j.at("type"));
  c.name = j.at("name").get<std::string>();
  c.url = j.at("url").get<std::string>();
  c.md5 = j.at("md5").get<std::string>();
  c.version = j.at("version").get<std::string>();
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  // Reset when the key is absent, so a reused object does not keep an earlier reply's exp_id.
  if (j.contains("exp_id")) {
    info.exp_id = j.at("exp_id").get<std::string>();
  } else {
    info.exp_id.reset();
  }
  const nlohmann::json& list = j.at("components");
  // Checked here because the library would otherwise iterate an object's values, or a single
  // scalar as one element, instead of failing.
  if (!list.is_array()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + list.type_name(),
                                             &list);
  }
  // If an element throws, the object keeps the elements read before it, with its version already
  // replaced.
  info.components.clear();
  for (const auto& item : list) info.components.push_back(item.get<Component>());
}

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size}, {"type", c.type}, {"name", c.name},
                     {"url", c.url},   {"md5", c.md5},   {"version", c.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json::object();
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  j["components"] = info.components;
}

}  // namespace data
