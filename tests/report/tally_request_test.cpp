/*
 * Tests how a TallyRequest is built and run when its packing, verdict reading and uploader come
 * from test hooks. The fixture installs a verdict reader. Each test then sets pack or
 * make_uploader and installs the hooks again. MakeTallyRequest and Run then show how many encode
 * tries are made, what counts as delivered, and that report_count counts each run.
 */
#include "report/tally_request.h"

#include <gtest/gtest.h>

#include "support/test_sysroot.h"

namespace {

// Counts its calls, keeps the last body and answers every call with the reply and result given to
// its constructor, so a test sees whether and what Run sent.
class ScriptedUploader : public TallyUploader {
 public:
  ScriptedUploader(bool result, std::string reply) : result_(result), reply_(std::move(reply)) {}
  bool Upload(const std::string&, int, const std::string& body, std::string& reply) override {
    ++calls;
    last_body = body;
    reply = reply_;
    return result_;
  }
  int calls = 0;
  std::string last_body;

 private:
  bool result_;
  std::string reply_;
};

class TallyRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    // A reply starting with "verdict:" yields the integer after those eight characters, e.g.
    // "verdict:-1" gives -1; any other reply, the empty one included, yields no verdict.
    hooks_.verdict = [](const std::string& reply) -> std::optional<int32_t> {
      if (reply.rfind("verdict:", 0) == 0) return std::stoi(reply.substr(8));
      return std::nullopt;
    };
    SetTallyRequestHooksForTesting(&hooks_);
  }
  // Clears the hooks so later tests get the normal packing and uploading.
  void TearDown() override { SetTallyRequestHooksForTesting(nullptr); }
  testing_support::TestSysroot sysroot_;
  TallyRequestHooks hooks_;
};

TEST_F(TallyRequestTest, EncodingIsTriedThreeTimes) {
  struct Case {
    int failures;
    bool usable;
  } cases[] = {{0, true}, {2, true}, {3, false}};
  for (const Case& c : cases) {
    int calls = 0;
    hooks_.pack = [&](const std::string& name, const ParamMap&, std::string& body) {
      if (++calls <= c.failures) return false;
      body = "frame of " + name;
      return true;
    };
    SetTallyRequestHooksForTesting(&hooks_);
    auto r = MakeTallyRequest("e", {});
    EXPECT_EQ(r->body.empty(), !c.usable) << c.failures;
    // Failing twice, the third call packs (3 calls); failing three times, no fourth try follows
    // and the body stays empty, so calls is min(failures + 1, 3).
    EXPECT_EQ(calls, std::min(c.failures + 1, 3)) << c.failures;
  }
}

TEST_F(TallyRequestTest, OnlyAFailedExchangeOrARefusalCountsAsFailure) {
  struct Case {
    bool exchange_ok;
    const char* reply;
    bool delivered;
  } cases[] = {
      {true, "", true},               // closed without answering
      {true, "unreadable", true},     // a reply that does not unpack
      {true, "verdict:0", true},
      {true, "verdict:5", true},
      {true, "verdict:-1", false},
      {false, "verdict:0", false},    // the exchange itself failed
  };
  // Only a failed exchange or verdict -1 fails; an empty, unreadable or non-negative reply still
  // delivers.
  hooks_.pack = [](const std::string& name, const ParamMap&, std::string& body) {
    body = name;
    return true;
  };
  for (const Case& c : cases) {
    auto uploader = std::make_shared<ScriptedUploader>(c.exchange_ok, c.reply);
    hooks_.make_uploader = [uploader] { return uploader; };
    SetTallyRequestHooksForTesting(&hooks_);
    auto r = MakeTallyRequest("e", {});
    EXPECT_EQ(r->Run(), c.delivered) << c.reply;
    EXPECT_EQ(r->report_count, 1u);
    EXPECT_EQ(uploader->calls, 1);
    EXPECT_EQ(uploader->last_body, "e");
  }
}

// A body that never packs makes Run fail and count the attempt without calling the uploader.
TEST_F(TallyRequestTest, EmptyBodyIsAFailedAttemptWithoutUpload) {
  hooks_.pack = [](const std::string&, const ParamMap&, std::string&) { return false; };
  auto uploader = std::make_shared<ScriptedUploader>(true, "");
  hooks_.make_uploader = [uploader] { return uploader; };
  SetTallyRequestHooksForTesting(&hooks_);
  auto r = MakeTallyRequest("e", {});
  EXPECT_FALSE(r->Run());
  EXPECT_EQ(r->report_count, 1u);
  EXPECT_EQ(uploader->calls, 0);
}

}  // namespace
