/*
 * Process-level tests of queries. IpcQuerier sends a query packet to a client type and waits for a
 * JSON answer on a response channel, while the responder inside IpcContext answers queries
 * registered by id. A helper process started through Background plays the other side, as type
 * 10011: it either answers query 50001 with a fixed reply, optionally after a delay, or listens
 * without answering. It logs each received message as a line the test reads back. All tests share
 * the IpcContext singleton and a fresh test sysroot.
 */
#include "ipc/ipc_querier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "ipc/ipc_context.h"
#include "ipc/ipc_query_responser.h"
#include "ipc_test_util.h"
#include "platform/ipc_channel.h"
#include "support/test_sysroot.h"

namespace ch = platform::ipc_channel;
using ipc_testing::Background;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class IpcQuery : public ::testing::Test {
 protected:
  // Every test reads the elevated fact as false from this sysroot.
  void SetUp() override { root_.WriteJson("facts.json", {{"elevated", false}}); }

  // A download-only installer in another process that answers `reply`.
  std::unique_ptr<Background> Answerer(const std::string& reply, int delay_ms = 0) {
    auto b = std::make_unique<Background>(
        std::vector<std::string>{"answer", "--as", "10011", "--query", "50001", "--reply", reply, "--timeout-ms",
                                 "10000", "--delay-ms", std::to_string(delay_ms)},
        root_.path() / "answer.txt");
    // Waits until a receiver of type 10011 is ready; otherwise the test's first query could come
    // back as not sent.
    EXPECT_TRUE(ipc_testing::WaitReady(10011, false));
    return b;
  }
  // A receiver of 10011 that never answers.
  std::unique_ptr<Background> Mute() {
    auto b = std::make_unique<Background>(
        std::vector<std::string>{"listen", "--as", "10011", "--global", "0", "--timeout-ms", "10000"},
        root_.path() / "mute.txt");
    EXPECT_TRUE(ipc_testing::WaitReady(10011, false));
    return b;
  }

  // This refers to the process-wide singleton, so a context started or stopped in one test is the
  // same object in the next. Each test that calls Init also calls Uninit.
  ipc::IpcContext& context_ = ipc::IpcContext::Instance();
  testing_support::TestSysroot root_;
};

std::chrono::milliseconds Since(Clock::time_point start) {
  // Elapsed time truncated to whole milliseconds, used for the lower and upper bounds the tests
  // put on how long a query took.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

TEST_F(IpcQuery, AnsweredByAnotherProcess) {
  auto answerer = Answerer(R"({"stopped":true,"n":[1,"two"]})");
  context_.Init(ipc::ZwyzInstaller);
  auto start = Clock::now();
  ipc::QueryReply reply =
      ipc::IpcQuerier::SendQuery(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, {{"channel_id", 7}}, 5000, false);
  // The answer must come well before the 5000 ms limit; a duration near the limit would mean the
  // reply was missed and the wait ran out.
  EXPECT_LT(Since(start), 2500ms);
  EXPECT_EQ(reply.code, ipc::QueryReply::kAnswered);
  EXPECT_EQ(reply.reply, (json{{"stopped", true}, {"n", {1, "two"}}}));
  ASSERT_EQ(answerer->Wait(), 0);
  auto lines = answerer->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The helper receives the query id and the caller's data wrapped together as one object.
  EXPECT_EQ(json::parse(lines[0]), (json{{"query_id", 50001}, {"data", {{"channel_id", 7}}}}));
  context_.Uninit(false);
  // Neither the answer channel nor the stopped participants leave folders.
  EXPECT_TRUE(std::filesystem::is_empty(root_.path() / "objects/ipc/local"));
}

TEST_F(IpcQuery, TypedQueryFuture) {
  auto answerer = Answerer(R"({"ok":1})");
  ipc::QueryStopDownload payload;
  payload.channel_id = 9;
  auto future = ipc::IpcQuerier::Query(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, payload, 5000, false);
  std::optional<json> answer = future.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ok", 1}}));
  EXPECT_EQ(json::parse(answerer->Lines().at(0))["data"], (json{{"channel_id", 9}}));
  // A default QueryStopDownload serializes to an empty object, so its unset channel_id is left
  // out.
  EXPECT_EQ(json(ipc::QueryStopDownload{}), json::object());
}

TEST_F(IpcQuery, CodesWhenNotAnswered) {
  // Nobody receives: not sent, at once.
  auto start = Clock::now();
  EXPECT_EQ(ipc::IpcQuerier::SendQuery(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, {}, 5000, false).code,
            ipc::QueryReply::kNotSent);
  // 10015 has no name in the client-type table, yet it is refused the same way as a named type
  // with no receiver.
  EXPECT_EQ(ipc::IpcQuerier::SendQuery(static_cast<ipc::ClientType>(10015), ipc::kQueryStopDownload, {}, 5000).code,
            ipc::QueryReply::kNotSent);
  EXPECT_EQ(ipc::IpcQuerier::SendQuery(ipc::ZwyzService, ipc::kQueryStopDownload, {}, 5000).code,
            ipc::QueryReply::kNotSent);  // absent looked-up type
  // All three refusals together stay far under a single 5000 ms limit, so none of them waited.
  EXPECT_LT(Since(start), 2500ms);
  // The future form reports the same case as an empty optional.
  EXPECT_FALSE(ipc::IpcQuerier::Query(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, json{}, 5000, false).get());

  // A receiver that does not answer: timed out after the first empty wait
  // past the limit.
  auto mute = Mute();
  start = Clock::now();
  EXPECT_EQ(ipc::IpcQuerier::SendQuery(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, {}, 1000, false).code,
            ipc::QueryReply::kTimedOut);
  EXPECT_GE(Since(start), 1000ms);
  EXPECT_LT(Since(start), 4000ms);
}

TEST_F(IpcQuery, AnswerDuringTheSecondWait) {
  // The helper delays its answer by 1300 ms, so the answer lands during the second wait. It must
  // still count as answered, and the call must take at least that long.
  auto answerer = Answerer(R"({"late":true})", 1300);
  auto start = Clock::now();
  ipc::QueryReply reply =
      ipc::IpcQuerier::SendQuery(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, {}, 5000, false);
  EXPECT_EQ(reply.code, ipc::QueryReply::kAnswered);
  EXPECT_EQ(reply.reply, (json{{"late", true}}));
  EXPECT_GE(Since(start), 1300ms);
  EXPECT_LT(Since(start), 4000ms);
}

TEST_F(IpcQuery, StoppingBeforeAndDuringTheWait) {
  auto mute = Mute();
  ipc::QueryReply during;
  auto start = Clock::now();
  // The query runs on its own thread with a 10000 ms limit, so the main thread can stop the
  // context while it waits.
  std::thread asker([&] {
    during = ipc::IpcQuerier::SendQuery(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, {}, 10000, false);
  });
  std::this_thread::sleep_for(200ms);
  // Uninit during the wait must wake the asker with kStopping long before its limit, as the 5000
  // ms bound checks.
  context_.Uninit(false);
  asker.join();
  EXPECT_EQ(during.code, ipc::QueryReply::kStopping);
  EXPECT_LT(Since(start), 5000ms);
  EXPECT_EQ(mute->Lines().size(), 1u);  // the query itself went out

  // Queries made after Uninit also get kStopping rather than kNotSent or a timeout.
  EXPECT_EQ(ipc::IpcQuerier::SendQuery(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, {}, 1000, false).code,
            ipc::QueryReply::kStopping);
  EXPECT_EQ(mute->Lines().size(), 1u);  // nothing sent while stopping
}

TEST_F(IpcQuery, AnswerThatIsNotJsonGivesNoValue) {
  auto mute = Mute();
  auto future = ipc::IpcQuerier::Query(ipc::ZwyzInstallerDownloader, ipc::kQueryStopDownload, json{}, 5000, false);
  json query;
  // The test only learns that the query arrived through the helper's log, so it polls that log
  // every 5 ms for up to 3 s.
  auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && mute->Lines().empty()) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(mute->Lines().size(), 1u);
  query = json::parse(mute->Lines()[0]);
  EXPECT_EQ(query["msg_id"], 9999);
  EXPECT_EQ(query["handle_self_ipc"], false);
  // Query packets use msg_id 9999 and carry the query id along with the caller's data, which is
  // null here because an empty json was passed.
  EXPECT_EQ(query["data"], (json{{"query_id", 50001}, {"data", nullptr}}));
  std::string channel = query["response_channel"];
  EXPECT_TRUE(ipc::IsValidChannelName(channel)) << channel;
  // Answers directly on the query's response channel with 8 bytes: text that is not JSON, followed
  // by the NUL the wire form ends in. The future must then yield no value.
  ASSERT_TRUE(ch::Send(channel, false, std::string("{broken\0", 8), 0));
  EXPECT_FALSE(future.get());
}

TEST_F(IpcQuery, ResponderAnswersOnTheNamedChannel) {
  std::atomic<int> calls{0};
  // The handler echoes the query data and adds an invalid UTF-8 byte, so the answer also checks
  // replacement on the responder's side.
  context_.responser()->Register({50001, [&](const json& data) {
                                    ++calls;
                                    return json{{"echo", data}, {"bad", std::string("\xff")}};
                                  }});
  // A second handler for an already registered query id is refused.
  EXPECT_FALSE(context_.responser()->Register({50001, [](const json&) { return json(); }}));
  context_.Init(ipc::ZwyzInstallerDownloader);
  auto query = [&](const std::string& channel, bool handle_self) {
    // Each packet is addressed to the context's own type, so the responder is answering its own
    // process's query. That passes the filter only when handle_self_ipc is true.
    auto p = std::make_shared<ipc::IpcPacket>(ipc::ZwyzInstallerDownloader, ipc::kQueryMsgId,
                                              json{{"query_id", 50001}, {"data", {{"channel_id", 1}}}}, handle_self);
    p->response_channel = channel;
    p->uac = false;
    return ipc::IpcContext::Send(p, false);
  };
  auto answers = ch::Receiver::Listen("asker.exe-1", false);
  ASSERT_TRUE(answers);
  ASSERT_TRUE(query("asker.exe-1", true));
  ch::Message m;
  ASSERT_TRUE(answers->Receive(2000, &m));
  static const char kExpected[] = "{\"bad\":\"\xEF\xBF\xBD\",\"echo\":{\"channel_id\":1}}";
  // sizeof counts the literal's terminating NUL, so the comparison covers the single NUL the wire
  // form ends in; the keys appear sorted.
  EXPECT_EQ(m.bytes, std::string(kExpected, sizeof(kExpected)));  // with its NUL
  EXPECT_EQ(calls.load(), 1);

  // Our own query without handle_self_ipc is skipped; unusable names are
  // refused before anything is sent.
  ASSERT_TRUE(query("asker.exe-1", false));
  for (const std::string& bad : {std::string("../../x"), std::string("a b"), std::string("x/y"), std::string(129, 'a'),
                                 std::string("tab\t")}) {
    ASSERT_TRUE(query(bad, true));
  }
  // Gives any wrongly accepted query time to be answered before checking that the channel is still
  // empty and the handler ran only once.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answers->Receive(0, &m));
  EXPECT_EQ(calls.load(), 1);
  context_.Uninit(false);
}

TEST(IpcQueryNames, AnswerChannelNamesAndTheirCheck) {
  std::string a = ipc::NewAnswerChannelName();
  std::string b = ipc::NewAnswerChannelName();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("ipc_tests-", 0), 0u) << a;
  EXPECT_TRUE(ipc::IsValidChannelName(a));
  // The length limit is exactly 128 bytes: 128 passes and 129 fails, matching the 129-byte name
  // refused in the responder test.
  const std::vector<std::pair<std::string, bool>> table = {
      {"PlayHarborInstaller.exe-0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"..", true},  // names are hashed into a folder name, never used as a path
      {"\xC3\xA9", false},
  };
  for (const auto& [name, ok] : table) EXPECT_EQ(ipc::IsValidChannelName(name), ok) << name;
}
