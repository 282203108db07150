/*
 * Builds a recall body, posts it to the gateway and walks the reply to the first item's fields;
 * the feedback-group lookup lays those fields over the built-in group from settings. Each step
 * catches and logs its exceptions, so a failed request or odd reply ends in nullopt or the
 * defaults.
 */
#include "network/recall_fetcher.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "foundation/bounded_json.h"
#include "foundation/logger.h"
#include "foundation/platform_helpers.h"
#include "network/gateway_headers.h"
#include "network/gateway_identity.h"
#include "platform/settings.h"

namespace network {
namespace {

// Only a web link may reach the feedback box's "join" button.
bool IsWebUrl(const std::string& link) {
  auto starts = [&](const char* prefix) {
    std::string p(prefix);
    if (link.size() <= p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(link[i])) != p[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  // Every byte is checked, so a space or newline anywhere rejects the link; bytes from 0x80 up
  // pass.
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7f) return false;  // no blanks or control characters
  }
  return true;
}

}  // namespace

nlohmann::json GetRecallExpSceneIds() { return "92403"; }

std::string MakeBccRecallBody(const std::string& scene, const std::string& bid, const nlohmann::json& condition) {
  nlohmann::json body;
  body["condition"]["bid"] = bid;
  body["condition"]["listS"] = condition;
  body["reqHead"]["cmd"] = scene;
  // A fresh id per body, so two bodies built from the same arguments differ.
  body["reqHead"]["requestId"] = NewGuidString();
  body["reqHead"]["expSceneIds"] = GetRecallExpSceneIds();
  body["reqHead"]["userInfo"]["guid"] = GatewayMachineId();
  return body.dump();
}

std::optional<nlohmann::json> FetchBccRecall(const std::string& scene, const std::string& bid,
                                             const nlohmann::json& condition) {
  try {
    std::string url = GatewayUrl("/v3/zwyz_recall");
    // Limits of 0 are not set here, so the API transfer limits apply.
    HttpResponse response = CurlGatewayPost(url, MakeBccRecallBody(scene, bid, condition), 0, 0);
    // An empty body counts as failure too, so the walk below has text to parse.
    if (GatewayRequestFailed(response)) {
      LOG("curl request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return std::nullopt;
    }
    std::string parse_error;
    std::optional<nlohmann::json> fields = RecallFieldsOfReply(response.body, &parse_error);
    if (!fields) LOG("json parse fail, message: {}", parse_error);
    return fields;
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

std::optional<nlohmann::json> RecallFieldsOfReply(const std::string& body, std::string* parse_error) {
  try {
    // Missing members read as null and the walk goes on, as on a const value.
    const nlohmann::json reply = ParseBoundedJson(body);
    // Null passes through as null, so a missing "queue" ends the chain in null; a value of another
    // kind throws naming its type.
    auto member = [](const nlohmann::json& j, const char* key) -> nlohmann::json {
      if (j.is_null()) return nullptr;
      if (!j.is_object()) throw std::invalid_argument(std::string("cannot read '") + key + "' of " + j.type_name());
      auto it = j.find(key);
      return it == j.end() ? nlohmann::json() : *it;
    };
    auto first = [](const nlohmann::json& j) -> nlohmann::json {
      if (j.is_null()) return nullptr;
      if (!j.is_array()) throw std::invalid_argument(std::string("cannot index ") + j.type_name());
      // An empty array acts like a missing member: {"queue":[]} yields null, while {"queue":5}
      // throws.
      return j.empty() ? nlohmann::json() : j[0];
    };
    return member(first(member(first(member(reply, "queue")), "items")), "fieldS");
  } catch (const std::exception& e) {
    *parse_error = e.what();
    return std::nullopt;
  }
}

ChirpGroupCfg::ChirpGroupCfg() {
  platform::Settings settings = platform::GetSettings();
  chirp_number = settings.feedback_group_number;
  chirp_group_link = settings.feedback_group_link;
}

ChirpGroupCfg FetchChirpGroupCfg(const std::string& scene) {
  ChirpGroupCfg cfg;
  nlohmann::json condition = {{"scene", {{"repStr", {scene.empty() ? std::string("unknown") : scene}}}},
                              {"error_code", {{"repStr", {"0"}}}}};
  std::optional<nlohmann::json> answer = FetchBccRecall("RecallBbsFeedbackCfg", "zwyz", condition);
  // A null answer makes at() throw inside ApplyChirpGroupAnswer, which logs it and leaves the
  // defaults.
  if (answer) ApplyChirpGroupAnswer(*answer, &cfg);
  return cfg;
}

void ApplyChirpGroupAnswer(const nlohmann::json& answer, ChirpGroupCfg* cfg) {
  try {
    // The content is JSON text inside a string, parsed a second time; it must be an array with an
    // element 0.
    nlohmann::json content = ParseBoundedJson(answer.at("content").get<std::string>());
    const nlohmann::json& entry = content.at(0);
    const nlohmann::json& number = entry.at("chirp_number");
    if (!number.is_number()) throw std::invalid_argument("chirp_number is not a number");
    // Floats must lie below about 9.2e18 in magnitude before the cast, as int64 holds no more;
    // 123456.7 becomes "123456".
    if (number.is_number_float() && !(std::abs(number.get<double>()) < 9.2e18)) {
      throw std::out_of_range("chirp_number is out of range");
    }
    int64_t n = number.is_number_float() ? static_cast<int64_t>(number.get<double>()) : number.get<int64_t>();
    // Stored before the link is checked, so a bad link leaves the new number beside the old link.
    cfg->chirp_number = std::to_string(n);
    std::string link = entry.at("chirp_group_link").get<std::string>();
    if (!IsWebUrl(link)) throw std::invalid_argument("chirp_group_link is not an http or https URL");
    cfg->chirp_group_link = link;
  } catch (const std::exception& e) {
    LOG("FetchChirpGroupCfg json parse error, {}", e.what());
  }
}

}  // namespace network
