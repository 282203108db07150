// The gateway's recall service, and the feedback group it hands out for the
// feedback box.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace network {

// The recall body: {"condition": {"bid", "listS"}, "reqHead": {"cmd",
// "expSceneIds", "requestId" (new GUID), "userInfo": {"guid"}}}, compact.
std::string MakeBccRecallBody(const std::string& scene, const std::string& bid, const nlohmann::json& condition);

// The JSON string "92403".
nlohmann::json GetRecallExpSceneIds();

// One post to "/v3/zwyz_recall" (no time limit of its own, no retry); the
// reply's queue[0].items[0].fieldS, which may be null. Nothing when the
// request failed or the reply cannot be walked (logged). Never throws.
std::optional<nlohmann::json> FetchBccRecall(const std::string& scene, const std::string& bid,
                                             const nlohmann::json& condition);

// The reply's queue[0].items[0].fieldS (null when a member on the way is
// missing); nullopt when the text is not JSON or the walk meets a value of
// the wrong kind, with the reason in *parse_error. Never throws.
std::optional<nlohmann::json> RecallFieldsOfReply(const std::string& body, std::string* parse_error);

struct ChirpGroupCfg {
  std::string chirp_number;      // group number in decimal
  std::string chirp_group_link;  // group-join link
  ChirpGroupCfg();               // the built-in group (settings defaults)
};

// The feedback group for `scene` ("unknown" when empty): the recall answer's
// "content" text parsed as JSON, element 0's "chirp_number" (any number,
// written as a decimal integer) and "chirp_group_link" (kept only when it is
// an http or https URL). Every failure keeps the built-in values; what was
// read before a failure stays. Never throws.
ChirpGroupCfg FetchChirpGroupCfg(const std::string& scene);

// Reads a recall answer's "content" as FetchChirpGroupCfg describes into
// *cfg; a failure is logged and keeps what *cfg held. Never throws.
void ApplyChirpGroupAnswer(const nlohmann::json& answer, ChirpGroupCfg* cfg);

}  // namespace network
