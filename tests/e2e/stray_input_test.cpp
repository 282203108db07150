// Whole silent runs over inputs that once slipped through: a pseudo-protocol
// whose text is also part of the stored source, a "from-source" member of
// the wrong type, a second installer refused without a word, analytics
// objects that another process holds or that cannot be used, a download
// folder refused without a reason. Each run ends by itself with its own
// code and says why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "e2e_install_env.h"
#include "foundation/product_env.h"
#include "platform/named_mutex.h"
#include "platform/winpath.h"
#include "support/file_system_mount.h"
#include "support/held_lock.h"
#include "support/measured_run.h"

namespace e2e {
namespace {

constexpr auto kStrayRunLimit = 90s;
const std::string kStrayProductKey = "SOFTWARE\\Corvane\\PlayHarbor";

// A REG_SZ value as the registry holds it ("1:" and UTF-16LE hex, with its
// terminating zero), back to text; only ASCII is expected here.
std::string StraySzText(const std::string& value) {
  if (value.rfind("1:", 0) != 0) return "<not REG_SZ: " + value + ">";
  std::string text;
  for (size_t i = 2; i + 4 <= value.size(); i += 4) {
    const unsigned unit = std::stoul(value.substr(i + 2, 2) + value.substr(i, 2), nullptr, 16);
    if (unit == 0) break;
    text += static_cast<char>(unit);
  }
  return text;
}

size_t StrayOccurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class StoredSourceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }
};

// The pseudo-protocol is taken out of the stored source as a member: a URL
// that is also text elsewhere in the JSON, or JSON punctuation, leaves every
// other member as it was.
TEST_P(StoredSourceTest, PseudoProtocolLeavesTheStoredSourceWhole) {
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  const nlohmann::json from_source = {{"client_pseudo_protocol", GetParam()}};
  ASSERT_EQ(env.RunSilent({"--from-source", from_source.dump()}), 0) << env.Log();
  const std::string stored = StraySzText(env.Registry("HKLM", kStrayProductKey, "InstallSource"));
  const nlohmann::json doc = nlohmann::json::parse(stored, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << stored;
  EXPECT_EQ(doc, nlohmann::json({{"channel_id", kChannel}, {"display_name", "Game"}, {"client_pseudo_protocol", ""}}))
      << stored;
  // The store client still got the caller's URL.
  std::vector<nlohmann::json> store;
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !(store = env.StandinLines("PlayHarbor.exe.jsonl")).empty(); }, 30s));
  EXPECT_NE(store[0]["argv"].dump().find(nlohmann::json(GetParam()).dump().substr(1)), std::string::npos)
      << store[0].dump();
}

// "a" is in "channel_id", "{" opens the object, a quote and a backslash are
// escaped in the text.
INSTANTIATE_TEST_SUITE_P(Protocols, StoredSourceTest, ::testing::Values("a", "{", "P://x?q=\"\\"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return std::string(info.index == 0   ? "TextOfAnotherMember"
                                              : info.index == 1 ? "JsonPunctuation"
                                                                : "QuoteAndBackslash");
                         });

class MistypedFromSourceTest : public StoredSourceTest {};

// A "from-source" member of the wrong type is refused alone: the run takes
// the block's channel and stores a source that is JSON, with the option's
// good members and without the odd one.
TEST_P(MistypedFromSourceTest, OnlyTheOddMemberIsRefused) {
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  const std::string from_source = R"({"client_pseudo_protocol":)" + GetParam() + R"(,"build_id":9})";
  ASSERT_EQ(env.RunSilent({"--from-source", from_source}), 0) << env.Log();
  EXPECT_EQ(env.Registry("HKLM", kStrayProductKey, "ChannelId"), InstallEnv::Qword(kChannel));
  const std::string stored = StraySzText(env.Registry("HKLM", kStrayProductKey, "InstallSource"));
  const nlohmann::json doc = nlohmann::json::parse(stored, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << stored;
  EXPECT_EQ(doc, nlohmann::json({{"channel_id", kChannel}, {"display_name", "Game"}, {"build_id", 9}})) << stored;
  const std::string log = env.Log();
  EXPECT_NE(log.find("from source: member client_pseudo_protocol refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("json to struct error"), std::string::npos) << log;
}

std::string MistypedValueName(const ::testing::TestParamInfo<std::string>& info) {
  static const char* const kNames[] = {"Number", "Object", "Null", "Array"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(WrongTypes, MistypedFromSourceTest, ::testing::Values("5", R"({"k":1})", "null", R"(["x"])"),
                         MistypedValueName);

// A second installer refused by the instance mutex says why on stderr and
// in the log, silent or windowed (where its box cannot be shown without a
// display), and exits 101.
TEST(SecondInstallerTest, RefusalSaysWhyOnStderrAndInTheLog) {
  ::unsetenv("DISPLAY");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"silent", {"--mode", "2"}}, {"windowed", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallEnv env;
    env.Stamp();
    bool exists = true;
    auto first = platform::NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
    ASSERT_NE(first, nullptr);
    const testing_support::MeasuredRun run = testing_support::RunMeasured(env.program(), c.args, kStrayRunLimit);
    EXPECT_TRUE(run.ended_by_itself);
    EXPECT_EQ(run.exit_code, 101) << run.err;
    const std::string reason = "another installer is running (it holds the named mutex PlayHarborInstaller.exe)";
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    const std::string log = env.Log();
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_EQ(log.find("start-up failed"), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
  }
}

struct AnalyticsObjectCase {
  const char* name;
  // Makes the object unusable; may keep a lock alive in *keep.
  std::function<void(const fs::path& root, std::unique_ptr<testing_support::HeldFileLock>* keep)> prepare;
  std::string line;  // the one log line
};

void PrintTo(const AnalyticsObjectCase& c, std::ostream* os) { *os << c.name; }

class AnalyticsObjectTest : public ::testing::TestWithParam<AnalyticsObjectCase> {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }
};

// Objects only analytics needs, held by another process for the whole run
// or unusable: analytics goes without them, with one log line, and the
// install ends with its own code.
TEST_P(AnalyticsObjectTest, InstallEndsWithItsOwnCode) {
  const AnalyticsObjectCase& c = GetParam();
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  std::unique_ptr<testing_support::HeldFileLock> keep;
  c.prepare(env.sysroot().path(), &keep);
  if (HasFatalFailure()) return;
  const testing_support::MeasuredRun run = testing_support::RunMeasured(env.program(), {"--mode", "2"}, kStrayRunLimit);
  const std::string log = env.Log();
  EXPECT_TRUE(run.ended_by_itself) << log;
  EXPECT_EQ(run.exit_code, 0) << run.err << "\n" << log;
  EXPECT_EQ(StrayOccurrences(log, c.line), 1u) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_EQ(log.find("start-up failed"), std::string::npos) << log;
  EXPECT_EQ(run.err.find("start-up failed"), std::string::npos) << run.err;
}

std::vector<AnalyticsObjectCase> AnalyticsObjectCases() {
  const fs::path key_mutex = fs::path("objects/mutex/local/TTallyClient_7QAZ51RTK2MX8PDC");
  const std::string without_mutex = "analytics goes on without its store mutex this run: ";
  return {
      // A lock on its open byte, held past the start-up's bounded wait.
      {"KeyMutexHeldByAnotherProcess",
       [key_mutex](const fs::path& root, std::unique_ptr<testing_support::HeldFileLock>* keep) {
         *keep = std::make_unique<testing_support::HeldFileLock>(root / key_mutex, 1, 1);
         ASSERT_TRUE((*keep)->held());
       },
       without_mutex + "the named mutex TTallyClient_7QAZ51RTK2MX8PDC stays locked by another process"},
      {"KeyMutexThatCannotBeOpened",
       [key_mutex](const fs::path& root, std::unique_ptr<testing_support::HeldFileLock>*) {
         fs::create_directories(root / key_mutex);
       },
       without_mutex + "the named mutex TTallyClient_7QAZ51RTK2MX8PDC cannot be opened"},
      {"RequestStoreThatCannotBeOpened",
       [](const fs::path&, std::unique_ptr<testing_support::HeldFileLock>*) {
         MultiInst::Instance().Init("PlayHarbor");
         const std::string db = MultiInst::Instance().GetUserDataDirectory(UserDataDirectory::Db, true);
         const auto host = platform::winpath::ToHost(db + "\\zq_7QAZ51RTK2MX8PDC_0e.db");
         ASSERT_TRUE(host);
         fs::create_directories(*host);
       },
       "analytics goes on without its request store this run: "},
      {"AnalyticsIdSectionThatCannotBeOpened",
       [](const fs::path& root, std::unique_ptr<testing_support::HeldFileLock>*) {
         fs::create_directories(root / "objects/section/PlayHarborInstaller.exe.ZPGuid");
       },
       "machine id .ZPGuid: computed alone this run: the shared section PlayHarborInstaller.exe.ZPGuid cannot be "
       "opened"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalyticsObjectTest, ::testing::ValuesIn(AnalyticsObjectCases()),
                         [](const ::testing::TestParamInfo<AnalyticsObjectCase>& info) { return info.param.name; });

// A download folder that cannot be used fails the download with 2, and the
// log says which folder and why.
TEST(DownloadFolderTest, RefusedFolderLogsItsReason) {
  ::unsetenv("DISPLAY");
  struct Case {
    const char* folder;
    std::string reason;
  } cases[] = {
      {"/proc/self", "download directory /proc/self cannot be used: "},
      {"/sys/kernel", "download directory /sys/kernel cannot be used: /sys/kernel is on the kernel's sysfs file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    InstallEnv env;
    env.AddPackage({});
    env.StartServers();
    env.Stamp();
    EXPECT_EQ(env.RunSilent({"--download-directory", c.folder}), 2) << env.Log();
    const std::string log = env.Log();
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("file system, which holds no files"), std::string::npos) << log;
  }
}

struct StrayKernelFolder {
  fs::path folder;
  std::string type;  // as the refusal names it
};

// The first writable control-group hierarchy of the machine, or nothing.
std::optional<StrayKernelFolder> StrayCgroupMount() {
  std::ifstream mounts("/proc/mounts");
  std::string device, point, type, options;
  while (mounts >> device >> point >> type >> options) {
    mounts.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if ((type == "cgroup" || type == "cgroup2") && options.rfind("rw", 0) == 0) return StrayKernelFolder{point, type};
  }
  return std::nullopt;
}

// A download folder that does not exist yet below a kernel file system is
// refused before any level of it is made: a new control group (or bpf
// folder) would stay on the machine after the refusal.
TEST(DownloadFolderTest, MissingFolderBelowAKernelFileSystemIsRefusedWithNothingMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a bpf file system and tries control groups";
  ::unsetenv("DISPLAY");
  InstallEnv env;
  // A private bpf file system (gone with the test) and the machine's own
  // control groups, under a name of this test.
  const fs::path bpf = env.sysroot().path() / "bpf";
  testing_support::FileSystemMount mount(bpf, "bpf", "mode=0755");
  std::vector<StrayKernelFolder> cases;
  if (mount.ok()) cases.push_back({bpf, "bpf"});
  if (std::optional<StrayKernelFolder> cgroup = StrayCgroupMount()) cases.push_back(*cgroup);
  if (cases.empty()) GTEST_SKIP() << "neither a bpf file system nor control groups: " << mount.error();
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  for (const StrayKernelFolder& c : cases) {
    const fs::path top = c.folder / ("velmars-test-" + std::to_string(::getpid()));
    const fs::path folder = top / "a" / "b";
    SCOPED_TRACE(folder.string());
    const int code = env.RunSilent({"--download-directory", folder.string()});
    const bool made = fs::exists(top);
    // Whatever a failing run made goes again, deepest first.
    for (const fs::path& level : {folder, top / "a", top}) ::rmdir(level.c_str());
    EXPECT_EQ(code, 2) << env.Log();
    EXPECT_FALSE(made);
    const std::string log = env.Log();
    EXPECT_NE(log.find("download directory " + folder.string() + " cannot be used: " + c.folder.string() +
                       " is on the kernel's " + c.type + " file system"),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace e2e
