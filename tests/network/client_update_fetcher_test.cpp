/*
 * Tests RequestClientUpdateInfo and ParseClientUpdateReply. For each gateway reply, the table
 * checks the result, the UpdateErrorRecord codes, the number of requests and the retry waits.
 * Other tests check the signed request body and headers, a stop between retries, and range checks
 * on numeric fields. ClientUpdateRetry makes the retry path visible: its sleeper records wait
 * times instead of sleeping, and stop_requested can end the loop. The signature is checked against
 * MD5 computed by the openssl program.
 */
#include "network/client_update_fetcher.h"

#include <gtest/gtest.h>

#include "foundation/product_env.h"
#include "platform/settings.h"
#include "support/fake_gateway_fixture.h"
#include "support/test_sysroot.h"

namespace network {
namespace {

using testing_support::FakeGateway;
using testing_support::TestSysroot;

const char* kUpdatePath = "/v3/zwyz_client_update";

// The size is given as the float 1.5e9, which readable results must turn into 1500000000.
nlohmann::json GoodReply() {
  return {{"code", 0},
          {"data",
           {{"version", "5.0.0.1"},
            {"components",
             {{{"size", 1.5e9}, {"type", 1}, {"name", "PlayHarborEmulator"}, {"url", "https://cdn/x.7z"},
               {"md5", "abc"}, {"version", "5.0.0.1"}}}}}}};
}

// Feeds input on stdin. With -r the hex digest comes first, so its first 32 characters are the
// digest.
std::string OpensslMd5(const std::string& input) {
  std::string out;
  EXPECT_EQ(testing_support::RunProgram({"openssl", "dgst", "-md5", "-r"}, &out, input), 0);
  return out.substr(0, 32);
}

// One row of expectations: the reply to serve and what the request should end with.
struct Outcome {
  std::string name;
  nlohmann::json reply;        // the fake gateway's reply for the path
  bool has_value;
  int32_t error_code;
  int32_t detail_0, detail_1, detail_2;
  size_t requests;             // requests the gateway saw
  size_t waits;                // retry waits taken
};

TEST(RequestClientUpdateInfo, OutcomesAgainstTheGateway) {
  nlohmann::json good = GoodReply();
  // Traces: "good after two failures" takes 3 requests and 2 waits and leaves no error. "500 then
  // the fallback fails too" makes 3 attempts plus the fallback, 4 requests and 3 waits, ending
  // with error 1 and 500 in detail codes 0 and 2. In "the fallback rescues" the fourth request
  // succeeds, but detail 0 keeps the 500. Unreadable or refused replies end after one request with
  // error 6.
  const Outcome cases[] = {
      {"code not 0", {{"status", 200}, {"json", {{"code", 3}, {"data", good["data"]}}}}, false, 6, 0, 0, 0, 1, 0},
      {"code 0.0 counts as 0", {{"status", 200}, {"json", {{"code", 0.0}, {"data", good["data"]}}}}, true, 0, 0, 0, 0, 1, 0},
      {"empty components",
       {{"status", 200}, {"json", {{"code", 0}, {"data", {{"version", "1"}, {"components", nlohmann::json::array()}}}}}},
       false, 6, 0, 0, 0, 1, 0},
      {"bad json", {{"status", 200}, {"body", "<html>not json"}}, false, 6, 0, 0, 0, 1, 0},
      {"exp_id of the wrong type",
       {{"status", 200}, {"json", {{"code", 0}, {"data", {{"version", "1"}, {"exp_id", 5}, {"components", good["data"]["components"]}}}}}},
       false, 6, 0, 0, 0, 1, 0},
      {"good after two failures", {{"status", 200}, {"json", good}, {"fail_first", 2}, {"fail_status", 502}}, true, 0,
       0, 0, 0, 3, 2},
      {"500 then the fallback fails too", {{"status", 500}, {"body", "down"}}, false, 1, 500, 0, 500, 4, 3},
      {"500 on every libcurl attempt, the fallback rescues",
       {{"status", 200}, {"json", good}, {"fail_first", 3}, {"fail_status", 500}}, true, 0, 500, 0, 0, 4, 3},
  };
  // One sysroot and gateway serve all cases, so requests are counted as the difference from
  // before.
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  FakeGateway gateway(sysroot, nlohmann::json::object());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.SetReplies({{kUpdatePath, c.reply}});
    size_t before = gateway.Requests().size();
    UpdateErrorRecord errors;
    std::vector<std::chrono::steady_clock::time_point> waits;
    ClientUpdateRetry retry;
    retry.attempts = 3;
    // Recording instead of sleeping keeps the test fast and makes the wait count checkable.
    retry.sleeper = [&](std::chrono::steady_clock::time_point t) { waits.push_back(t); };
    auto info = RequestClientUpdateInfo(2000, errors, retry);
    EXPECT_EQ(info.has_value(), c.has_value);
    EXPECT_EQ(errors.error_code, c.error_code);
    EXPECT_EQ(errors.detail_code_0, c.detail_0);
    EXPECT_EQ(errors.detail_code_1, c.detail_1);
    EXPECT_EQ(errors.detail_code_2, c.detail_2);
    EXPECT_EQ(gateway.Requests().size() - before, c.requests);
    EXPECT_EQ(waits.size(), c.waits);
    if (info) {
      ASSERT_EQ(info->components.size(), 1u);
      EXPECT_EQ(info->components[0].size, 1500000000u);
      // No readable case supplies exp_id.
      EXPECT_FALSE(info->exp_id.has_value());
    }
  }
}

TEST(RequestClientUpdateInfo, SendsASignedCompactBodyWithTheEnvironmentRecord) {
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  FakeGateway gateway(sysroot, {{kUpdatePath, {{"status", 200}, {"json", GoodReply()}}}});
  UpdateErrorRecord errors;
  ASSERT_TRUE(RequestClientUpdateInfo(2042, errors).has_value());
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = FakeGateway::Body(requests[0]);
  nlohmann::json parsed = nlohmann::json::parse(body);
  // The body equals its own re-dump, so it is compact with keys in ascending order.
  EXPECT_EQ(parsed.dump(), body);  // compact, keys in ascending order
  EXPECT_EQ(parsed["scene"], 2);
  EXPECT_EQ(parsed["supply_channel"], 2042);
  EXPECT_EQ(parsed["oem_type"], 0);
  EXPECT_EQ(parsed["env_info"].size(), 30u);
  std::vector<std::string> order;
  std::map<std::string, std::string> h;
  for (const auto& pair : requests[0]["headers"]) {
    std::string name = pair[0];
    // Only Content-Type and Ual-Access- headers are collected, in the order sent. The expected
    // order is alphabetical.
    if (name == "Content-Type" || name.rfind("Ual-Access-", 0) == 0) order.push_back(name);
    h[name] = pair[1];
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type", "Ual-Access-Businessid", "Ual-Access-Guid",
                                             "Ual-Access-Nonce", "Ual-Access-Requestid", "Ual-Access-Signature",
                                             "Ual-Access-Timestamp"}));
  int nonce = std::stoi(h["Ual-Access-Nonce"]);
  EXPECT_GE(nonce, 100000);
  // The nonce must fall in [100000, 132767].
  EXPECT_LE(nonce, 132767);
  // The signature is MD5 over body, timestamp, signing key and nonce, concatenated in that order.
  EXPECT_EQ(h["Ual-Access-Signature"], OpensslMd5(body + h["Ual-Access-Timestamp"] +
                                                  platform::GetSettings().gateway_signing_key + h["Ual-Access-Nonce"]));
}

TEST(RequestClientUpdateInfo, AStopBetweenRetriesEndsTheRequest) {
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  FakeGateway gateway(sysroot, {{kUpdatePath, {{"status", 502}}}});
  UpdateErrorRecord errors;
  int attempts = 0;
  ClientUpdateRetry retry;
  retry.sleeper = [](std::chrono::steady_clock::time_point) {};
  // stop_requested returns true from its third call on. The gateway sees two requests, no fallback
  // runs, and error_code stays 0.
  retry.stop_requested = [&] { return ++attempts > 2; };
  EXPECT_FALSE(RequestClientUpdateInfo(2000, errors, retry).has_value());
  EXPECT_EQ(gateway.Requests().size(), 2u);  // no more attempts, no fallback
  EXPECT_EQ(errors.error_code, 0);
}

// A number field holding a float outside its integer's range makes the
// reply unreadable instead of a size or type made up by the conversion.
TEST(ParseClientUpdateReply, NumbersOutsideTheFieldsRangeAreRefused) {
  // A value is readable exactly when parse_error stays empty. In-range floats and the integer -1
  // pass, while huge or negative float sizes, a type beyond 32 bits and a string type are refused.
  struct Case {
    const char* what;
    nlohmann::json size;
    nlohmann::json type;
    bool readable;
  } cases[] = {
      {"float size in range", 1.5e9, 1, true},
      {"negative integer size keeps its bits", -1, 1, true},
      {"size past 64 bits", 1.5e300, 1, false},
      {"negative float size", -2.0, 1, false},
      {"type past 32 bits", 10, -3e10, false},
      {"not a number", 10, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json reply = GoodReply();
    reply["data"]["components"][0]["size"] = c.size;
    reply["data"]["components"][0]["type"] = c.type;
    std::string parse_error;
    std::optional<data::ClientUpdateInfo> info = ParseClientUpdateReply(reply.dump(), &parse_error);
    EXPECT_EQ(info.has_value(), c.readable);
    EXPECT_EQ(parse_error.empty(), c.readable);
  }
  std::string parse_error;
  EXPECT_FALSE(ParseClientUpdateReply(R"({"code":3})", &parse_error));
  // A non-zero code is a refusal, so no parse error is reported.
  EXPECT_EQ(parse_error, "");  // a refusal, not an unreadable reply
}

}  // namespace
}  // namespace network
