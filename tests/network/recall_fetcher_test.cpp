/*
 * Tests the recall fetch against a fake gateway: the condition and head in its request body, how a
 * reply is walked down to its first item's field, and how chirp group settings are read from that
 * field's JSON text. Each test owns a sysroot and a gateway whose replies are set per case, and it
 * reads back the recorded requests. Where the reply is missing, malformed or refused, the built-in
 * ChirpGroupCfg values are expected to stay.
 */
#include "network/recall_fetcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/logger.h"
#include "platform/settings.h"
#include "support/fake_gateway_fixture.h"
#include "support/test_sysroot.h"

namespace network {
namespace {

using testing_support::FakeGateway;
using testing_support::TestSysroot;

const char* kPath = "/v3/zwyz_recall";

// A recall reply whose answer carries `content` (a JSON text) under "fieldS".
nlohmann::json RecallReply(const nlohmann::json& content) {
  // Builds {"queue":[{"items":[{"fieldS":{"content":"..."}}]}]}. The content is a string that
  // holds JSON, so the fetcher has to parse it a second time.
  return {{"queue", {{{"items", {{{"fieldS", {{"content", content.dump()}}}}}}}}}};
}

TEST(FetchBccRecall, SendsTheSceneConditionAndRequestHead) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{kPath, {{"status", 200}, {"json", {{"queue", nlohmann::json::array()}}}}}});
  // An empty scene argument is still sent, as "unknown", which the listS check below expects.
  ChirpGroupCfg cfg = FetchChirpGroupCfg("");
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(FakeGateway::Body(requests[0]));
  EXPECT_EQ(body["condition"]["bid"], "zwyz");
  EXPECT_EQ(body["condition"]["listS"],
            (nlohmann::json{{"scene", {{"repStr", {"unknown"}}}}, {"error_code", {{"repStr", {"0"}}}}}));
  EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(body["reqHead"]["expSceneIds"], "92403");
  // The request id must be upper-case hex in groups of 8-4-4-4-12, the layout of a UUID.
  EXPECT_TRUE(std::regex_match(body["reqHead"]["requestId"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_TRUE(body["reqHead"]["userInfo"].contains("guid"));
  EXPECT_EQ(cfg.chirp_number, ChirpGroupCfg().chirp_number);  // an empty queue reads as null: built-in group
}

TEST(FetchBccRecall, WalksToTheFirstItemOrGivesNothing) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, nlohmann::json::object());
  // An expected value of nullopt means the fetch gave nothing. A null json means a reply that was
  // read but held no queue.
  struct Case {
    std::string name;
    nlohmann::json reply;
    std::optional<nlohmann::json> expected;
  } cases[] = {
      {"first item", {{"status", 200}, {"json", {{"queue", {{{"items", {{{"fieldS", {{"x", 1}}}}}}}}}}}},
       nlohmann::json{{"x", 1}}},
      {"no queue reads as null", {{"status", 200}, {"json", {{"other", 1}}}}, nlohmann::json()},
      {"queue of the wrong type", {{"status", 200}, {"json", {{"queue", "text"}}}}, std::nullopt},
      {"not json", {{"status", 200}, {"body", "<html>"}}, std::nullopt},
      {"empty body", {{"status", 200}, {"body", ""}}, std::nullopt},
      {"server error", {{"status", 503}, {"json", {{"queue", nlohmann::json::array()}}}}, std::nullopt},
  };
  // One gateway serves every case: SetReplies replaces the reply for kPath before each fetch, so
  // each case sees only its own reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.SetReplies({{kPath, c.reply}});
    EXPECT_EQ(FetchBccRecall("S", "zwyz", nlohmann::json::object()), c.expected);
  }
}

TEST(FetchChirpGroupCfg, ReadsTheGroupOrKeepsTheBuiltInValues) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, nlohmann::json::object());
  const ChirpGroupCfg builtin;
  // The built-in link embeds the built-in number, so the two defaults stay consistent with each
  // other.
  EXPECT_EQ(builtin.chirp_number.size(), 9u);
  EXPECT_NE(builtin.chirp_group_link.find("?_wv=1027&k="), std::string::npos);
  EXPECT_NE(builtin.chirp_group_link.find("&noverify=0&group_code=" + builtin.chirp_number), std::string::npos);
  const std::string link = "https://chirp.example/join?g=1";
  // A refused or absent link falls back to the built-in link alone, and the number from the reply
  // is still taken. A number given as text drops both fields to the built-in values.
  struct Case {
    std::string name;
    nlohmann::json reply;
    std::string number, link;
  } cases[] = {
      {"number and link", {{"status", 200}, {"json", RecallReply({{{"chirp_number", 123456789}, {"chirp_group_link", link}}})}},
       "123456789", link},
      {"floating number truncated", {{"status", 200}, {"json", RecallReply({{{"chirp_number", 987654321.9}, {"chirp_group_link", link}}})}},
       "987654321", link},
      {"no link keeps the built-in one", {{"status", 200}, {"json", RecallReply({{{"chirp_number", 5}}})}}, "5",
       builtin.chirp_group_link},
      {"a link that is not a web URL is refused",
       {{"status", 200}, {"json", RecallReply({{{"chirp_number", 6}, {"chirp_group_link", "javascript:alert(1)"}}})}}, "6",
       builtin.chirp_group_link},
      {"file link refused",
       {{"status", 200}, {"json", RecallReply({{{"chirp_number", 7}, {"chirp_group_link", "file:///etc/passwd"}}})}}, "7",
       builtin.chirp_group_link},
      {"number as text", {{"status", 200}, {"json", RecallReply({{{"chirp_number", "1"}, {"chirp_group_link", link}}})}},
       builtin.chirp_number, builtin.chirp_group_link},
      {"null answer", {{"status", 200}, {"json", {{"queue", nullptr}}}}, builtin.chirp_number, builtin.chirp_group_link},
      {"empty body", {{"status", 200}, {"body", ""}}, builtin.chirp_number, builtin.chirp_group_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.SetReplies({{kPath, c.reply}});
    ChirpGroupCfg cfg = FetchChirpGroupCfg("install_failed");
    EXPECT_EQ(cfg.chirp_number, c.number);
    EXPECT_EQ(cfg.chirp_group_link, c.link);
  }
  // Only the last request is checked: the scene passed to FetchChirpGroupCfg goes first in the
  // condition's scene list.
  nlohmann::json last = nlohmann::json::parse(FakeGateway::Body(gateway.Requests().back()));
  EXPECT_EQ(last["condition"]["listS"]["scene"]["repStr"][0], "install_failed");
}

TEST(FetchChirpGroupCfg, LogsOneLineWhenTheLinkIsMissing) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{kPath, {{"status", 200}, {"json", RecallReply({{{"chirp_number", 5}}})}}}});
  // Stop runs before the file is read. The parse-error line is then searched for twice: a second
  // find past the first hit must fail, so a missing link is logged exactly once.
  base::Logger::Instance().Start("recall_test", std::ios::app);
  FetchChirpGroupCfg("x");
  std::string path = base::Logger::Instance().log_path();
  base::Logger::Instance().Stop();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  size_t first = log.find("FetchChirpGroupCfg json parse error, ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("FetchChirpGroupCfg json parse error, ", first + 1), std::string::npos);
}

}  // namespace
}  // namespace network
