// JSON from every local origin is read within the bounded parser's depth
// and a size limit: a document nested far too deep, or longer than its
// origin allows, is refused like malformed text and the defaults apply;
// nothing recurses on it later.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/bounded_json.h"
#include "global_config/appended_block.h"
#include "global_config/g_config.h"
#include "ipc/ipc_packet.h"
#include "platform/firewall_store.h"
#include "support/test_sysroot.h"
#include "tool/auto_continue_install.h"
#include "tool/local_tables.h"

namespace {

namespace fs = std::filesystem;

// Valid JSON with an app_id, nested `depth` levels deep.
std::string DeepDocument(size_t depth) {
  // Each level adds one '[' and one ']' inside the value of "x", so depth 3 gives
  // {"app_id":"com.deep","x":[[[]]]} and the text grows by two bytes per level.
  return R"({"app_id":"com.deep","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Valid JSON with an app_id, one byte longer than `limit`.
std::string LongDocument(size_t limit) {
  const std::string head = R"({"app_id":"com.long","x":")";
  // The head is 26 bytes and the closing quote and brace are 2, so the filler is limit - 27 bytes
  // and the total is limit + 1. For example, limit 100 gives 73 'a' and 101 bytes. `limit` must be
  // at least 27, or the unsigned subtraction wraps.
  return head + std::string(limit + 1 - head.size() - 2, 'a') + "\"}";
}

// One way JSON enters the program. `limit` is the size that the "one byte too long" text for this
// origin is built against.
struct OriginCase {
  const char* name;
  size_t limit;  // bytes the origin reads
  // Feeds the text through the origin and checks that it was refused.
  std::function<void(testing_support::TestSysroot&, const std::string&)> refused;
};

TEST(BoundedInputTest, DeepOrLongJsonOfEveryOriginIsRefused) {
  // Each lambda checks refusal in that origin's own terms: kept earlier values, "null" with
  // defaults, nullopt, or a thrown exception.
  const OriginCase cases[] = {
      {"command line", kMaxInstallJsonBytes,
       [](testing_support::TestSysroot&, const std::string& text) {
         GConfig config;
         // A known document is set first, so the test can see that the refused text changes
         // neither install_json nor the app_id taken from it.
         config.install_json = R"({"app_id":"com.block"})";
         config.ApplyInstallJson(text, true);
         EXPECT_EQ(config.install_config.app_id, "com.block");
         EXPECT_EQ(config.install_json, R"({"app_id":"com.block"})");
         EXPECT_FALSE(config.app_id_from_source);
       }},
      {"appended block", kMaxInstallJsonBytes,
       [](testing_support::TestSysroot& sysroot, const std::string& text) {
         const fs::path program = sysroot.path() / "stamped.exe";
         // The eight NUL bytes are part of the block handed to MakeInstallConfigTrailer, so the
         // trailer describes the block together with them.
         std::string block = text + std::string(8, '\0');
         std::ofstream(program, std::ios::binary) << "MZ-program" << block << MakeInstallConfigTrailer(block);
         GConfig config;
         config.own_file_path = program.string();
         config.ReadInstallConfig();
         EXPECT_EQ(config.install_json, text);  // read whole, then refused by the parser
         // An empty text with false makes ApplyInstallJson parse the stored install_json. When
         // that is refused, install_json becomes "null", no app_id is set and channel 2000
         // applies.
         config.ApplyInstallJson("", false);
         EXPECT_EQ(config.install_json, "null");
         EXPECT_EQ(config.install_config.app_id.value_or(""), "");
         EXPECT_EQ(config.install_config.channel_id, 2000u);
       }},
      {"continued task's install JSON", kMaxInstallJsonBytes,
       [](testing_support::TestSysroot& sysroot, const std::string& text) {
         InstallContinuedTaskStore();
         // A continued task with count 1 whose install JSON is the refused text.
         ASSERT_TRUE(SaveContinueInstallTaskInfo({1, text, "", 0}));
         GConfig config;
         config.own_file_path = (sysroot.path() / "none").string();
         // With --auto-continue-install=1, InitInstallConfig takes the saved task. continue_count
         // of 1 shows the task was used even though its JSON ended as "null".
         config.SetCommandLine({"p", "--auto-continue-install=1"});
         EXPECT_TRUE(config.InitInstallConfig());
         EXPECT_EQ(config.continue_count, 1);
         EXPECT_EQ(config.install_json, "null");
         EXPECT_EQ(config.install_config.app_id.value_or(""), "");
       }},
      {"continued task file", kMaxJsonBytes,
       [](testing_support::TestSysroot& sysroot, const std::string& text) {
         // The task file is written straight under the host path of the continue-install
         // directory, so TryGetContinueInstallTaskInfo finds it and must refuse it.
         const fs::path dir = sysroot.Host(ContinueInstallDataDirectory()) / "continue_install_task";
         fs::create_directories(dir);
         std::ofstream(dir / "task.json", std::ios::binary) << text;
         EXPECT_EQ(TryGetContinueInstallTaskInfo(), std::nullopt);
       }},
      {"IPC packet", ipc::kMaxPacketBytes,
       [](testing_support::TestSysroot&, const std::string& text) {
         // Unlike the other origins, the IPC parser refuses by throwing a nlohmann::json
         // exception.
         EXPECT_THROW(ipc::ParseWire(text), nlohmann::json::exception);
       }},
      {"stored client update info", kMaxJsonBytes,
       [](testing_support::TestSysroot&, const std::string& text) {
         EXPECT_EQ(ParseClientUpdateInfo(text), std::nullopt);
       }},
      {"firewall store", kMaxJsonBytes,
       [](testing_support::TestSysroot& sysroot, const std::string& text) {
         sysroot.WriteFile("firewall.json", text);
         EXPECT_EQ(platform::firewall::ReadRules(), std::nullopt);
       }},
  };
  // Every origin is tried with all three texts. Each pair gets a fresh sysroot, so files written
  // for one case never reach the next.
  for (const OriginCase& c : cases) {
    // 200000 levels is far past the depth bound and kMaxJsonDepth + 1 is just past it. The long
    // text is built from this origin's own limit.
    for (const auto& [kind, text] : {std::pair<const char*, std::string>{"200000 levels", DeepDocument(200000)},
                                     {"65 levels", DeepDocument(kMaxJsonDepth + 1)},
                                     {"one byte too long", LongDocument(c.limit)}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind);
      testing_support::TestSysroot sysroot;
      c.refused(sysroot, text);
    }
  }
}

// The same origins still read documents within their bounds.
TEST(BoundedInputTest, DocumentsWithinTheBoundsAreRead) {
  // One level below kMaxJsonDepth, which the same readers must still accept.
  const std::string text = DeepDocument(kMaxJsonDepth - 1);
  testing_support::TestSysroot sysroot;
  GConfig config;
  config.install_json = R"({"app_id":"com.block"})";
  config.ApplyInstallJson(text, true);
  EXPECT_EQ(config.install_config.app_id, "com.deep");
  EXPECT_EQ(ipc::ParseWire(text)["app_id"], "com.deep");
  // LongDocument(limit - 1) is exactly limit bytes, the longest text the origin should take.
  EXPECT_EQ(ipc::ParseWire(LongDocument(ipc::kMaxPacketBytes - 1))["app_id"], "com.long");
  GConfig long_config;
  // Stored install JSON of exactly kMaxInstallJsonBytes bytes, parsed through the empty-text path.
  long_config.install_json = LongDocument(kMaxInstallJsonBytes - 1);
  long_config.ApplyInstallJson("", false);
  EXPECT_EQ(long_config.install_config.app_id, "com.long");
}

}  // namespace
