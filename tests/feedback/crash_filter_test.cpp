#include "tool/feedback/crash_filter.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "downloader/ranger.h"
#include "foundation/logger.h"
#include "platform/crash_record.h"
#include "platform/thread.h"
#include "report/tally_client.h"
#include "support/analytics_service_fixture.h"
#include "support/held_lock.h"
#include "support/installer_program.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using feedback::ModuleLocation;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ModuleLocation FakeModules(uintptr_t address) {
  if (address >= 0x400000 && address < 0x500000) return {"PlayHarborInstaller.exe", 0x400000};
  if (address >= 0x7f0000000000 && address < 0x7f0000100000) return {"libc.so.6", 0x7f0000000000};
  return {"Unknown", 0};
}

TEST(CrashReportTest, EventsAndLinesOfAnAccessViolation) {
  auto report = feedback::BuildCrashReport(0xC0000005u, 0x401234, {0x7f0000000100, 0x4010a0, 0x123}, FakeModules);
  EXPECT_EQ(report.first, (velmars_report::ParamMap{{"code", "3221225477"}, {"type", "0"}}));
  EXPECT_EQ(report.second, (velmars_report::ParamMap{
                               {"code", "3221225477"},
                               {"type", "1"},
                               {"extra_code", "PlayHarborInstaller.exe|0x400000|0x401234"},
                               {"detail_code_0", "libc.so.6|256"},
                               {"detail_code_1", "PlayHarborInstaller.exe|4256"},
                               {"detail_code_2", "Unknown|291"},
                           }));
  EXPECT_EQ(report.log_lines, (std::vector<std::string>{
                                  "Crash detected! Code: 0xC0000005, Address: 0x401234",
                                  "Module: PlayHarborInstaller.exe Base: 0x400000",
                                  "frames 3",
                                  "[0] libc.so.6 0x7f0000000000 0x7f0000000100",
                                  "[1] PlayHarborInstaller.exe 0x400000 0x4010a0",
                                  "[2] Unknown 0x0 0x123",
                              }));
}

TEST(CrashReportTest, FrameCountsAndUnknownAddress) {
  struct Case {
    size_t frames;
    size_t detail_keys;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {8, 8}, {12, 8}};
  for (const auto& c : cases) {
    std::vector<uintptr_t> frames(c.frames, 0x400010);
    auto report = feedback::BuildCrashReport(0xC0000409u, 0x99, frames, FakeModules);
    size_t keys = 0;
    for (const auto& [key, value] : report.second) keys += key.rfind("detail_code_", 0) == 0;
    EXPECT_EQ(keys, c.detail_keys) << c.frames;
    EXPECT_EQ(report.second.count("detail_code_" + std::to_string(c.detail_keys)), 0u);
    EXPECT_EQ(report.second["extra_code"], "Unknown|0x0|0x99");
    EXPECT_EQ(report.first.at("code"), "3221226505");
    EXPECT_EQ(report.log_lines[2], "frames " + std::to_string(c.frames));
  }
}

TEST(CrashReportTest, ExceptionCodesOfSignals) {
  struct Case {
    int signal;
    uint32_t code;
  } cases[] = {{SIGSEGV, 0xC0000005u}, {SIGBUS, 0xC0000005u},  {SIGILL, 0xC000001Du},
               {SIGFPE, 0xC0000094u},  {SIGABRT, 0xC0000409u}, {SIGTERM, 0}};
  for (const auto& c : cases) EXPECT_EQ(platform::crash::ExceptionCodeOfSignal(c.signal), c.code) << c.signal;
}

TEST(ModuleOfAddressTest, ProgramLibraryAndNothing) {
  ModuleLocation own = feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(&FakeModules));
  EXPECT_EQ(own.name, fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_NE(own.base, 0u);
  ModuleLocation libc = feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(&::write));
  EXPECT_EQ(libc.name.rfind("libc.so", 0), 0u) << libc.name;
  int on_stack = 0;
  EXPECT_EQ(feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(&on_stack)).name, "Unknown");
  EXPECT_EQ(feedback::GetModuleOfAddress(0).base, 0u);
}

// A module loaded after the table was first taken is found too.
TEST(ModuleOfAddressTest, LibraryLoadedLater) {
  EXPECT_EQ(feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(&::write)).name.rfind("libc.so", 0), 0u);
  void* library = ::dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(library, nullptr);
  void* symbol = ::dlsym(library, "zlibVersion");
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(symbol)).name, "libz.so.1");
}

platform::crash::CrashFacts SampleFacts(int frames) {
  platform::crash::CrashFacts facts;
  facts.code = 0xC0000005u;
  facts.address = 0x401234;
  std::strcpy(facts.module.name, "PlayHarborInstaller.exe");
  facts.module.base = 0x400000;
  facts.frame_count = frames;
  for (int i = 0; i < frames && i < platform::crash::kMaxFrames; ++i) {
    facts.frames[i] = 0x7f0000000100 + 16 * i;
    std::strcpy(facts.frame_modules[i].name, i % 2 ? "Unknown" : "libc.so.6");
    facts.frame_modules[i].base = i % 2 ? 0 : 0x7f0000000000;
  }
  return facts;
}

std::string RecordText(const platform::crash::CrashFacts& facts) {
  std::string text;
  for (int i = 0; i < platform::crash::RecordLineCount(facts); ++i) {
    platform::FixedText line;
    platform::crash::FormatRecordLine(facts, i, line);
    text += line.view();
  }
  return text;
}

// The record gives back every fact the report is made of.
TEST(CrashRecordTest, RecordCarriesTheReportsFacts) {
  for (int frames : {0, 1, 3, 8}) {
    auto facts = SampleFacts(frames);
    std::string text = RecordText(facts);
    auto parsed = platform::crash::ParseRecord(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(parsed->kept[0] || parsed->kept[1]);
    auto original = feedback::BuildCrashReport(facts);
    auto again = feedback::BuildCrashReport(parsed->facts);
    EXPECT_EQ(again.first, original.first);
    EXPECT_EQ(again.second, original.second);
    EXPECT_EQ(again.log_lines, original.log_lines);
    parsed = platform::crash::ParseRecord(text + "kept 1\n");
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->kept[0]);
    EXPECT_TRUE(parsed->kept[1]);
  }
  EXPECT_EQ(feedback::BuildCrashReport(SampleFacts(3)).second.at("detail_code_1"),
            "Unknown|" + std::to_string(0x7f0000000110));
}

TEST(CrashRecordTest, RecordsThatAreNotWholeAreRefused) {
  std::string good = RecordText(SampleFacts(2));
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 4),  // no "end"
      good.substr(0, good.size() - 1),  // cut inside the last line
      replace("installer_crash", "installer_crash2"),
      replace("code 3221225477", "code 99999999999"),
      replace("code 3221225477", "code -5"),
      replace("address 0x401234", "address 401234"),
      replace("address 0x401234", "address 0x40123g"),
      replace("frames 2", "frames 9"),
      replace("frames 2", "frames 3"),  // one frame missing
      replace("frame 1 ", "frame 0 "),
      replace("module 0x400000 PlayHarborInstaller.exe", "module 0x400000"),
      replace("PlayHarborInstaller.exe", std::string("Play\0Harbor", 11)),
      replace("PlayHarborInstaller.exe", "Play\rHarbor"),
      good + "kept 2\n",
      good + "sent 0\n",
      good + std::string(platform::crash::kMaxRecordBytes, '\n'),
  };
  for (const auto& text : cases) EXPECT_FALSE(platform::crash::ParseRecord(text)) << text;
}

TEST(CrashRecordTest, HandlerFormattingMatchesTheLogger) {
  platform::FixedText text;
  text.Add("x").Decimal(0).Add(' ').Decimal(18446744073709551615ull).Add(' ').HexUpper(0xC0000409u).Add(' ');
  text.Pointer(0).Add(' ').Pointer(0x7fABCDEF0123);
  EXPECT_EQ(text.view(), "x0 18446744073709551615 C0000409 0x0 0x7fabcdef0123");
  platform::RefreshLocalTimeOffset();
  // The handler's time is read between two of the logger's; when those two
  // fall in one minute, so does the handler's, and the texts agree up to it.
  for (int attempt = 0;; ++attempt) {
    std::string before = base::Logger::TimeText();
    platform::FixedText time;
    platform::AddLogTime(time);
    std::string after = base::Logger::TimeText();
    if (before.substr(0, 13) != after.substr(0, 13) && attempt < 5) continue;
    ASSERT_EQ(time.view().size(), after.size());
    EXPECT_EQ(std::string(time.view()).substr(0, 13), after.substr(0, 13)) << time.view() << " / " << after;
    break;
  }
}

class CrashRecordFileTest : public ::testing::Test {
 protected:
  testing_support::TestSysroot sysroot_;
  fs::path folder_ = sysroot_.path() / "records";

  fs::path Write(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0600)) {
    fs::create_directories(folder_);
    fs::path path = folder_ / name;
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }
};

TEST_F(CrashRecordFileTest, OwnRecordIsPrivateNamedByProcessAndLocked) {
  auto own = platform::crash::RecordFile::CreateOwn(folder_);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->path().filename(), "crash_" + std::to_string(::getpid()) + ".rec");
  EXPECT_EQ(fs::status(own->path()).permissions() & fs::perms::all, fs::perms(0600));
  // A second record of the same process id (an earlier process) is kept.
  auto second = platform::crash::RecordFile::CreateOwn(folder_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path().filename(), "crash_" + std::to_string(::getpid()) + ".1.rec");
  // Another open file description cannot claim it while it is open.
  std::unique_ptr<platform::crash::RecordFile> claimed;
  EXPECT_EQ(platform::crash::RecordFile::ClaimLeftOver(own->path(), &claimed),
            platform::crash::RecordFile::Claim::kLive);
  EXPECT_EQ(platform::crash::RecordFile::List(folder_, own->path()), std::vector<fs::path>{second->path()});
  own.reset();
  EXPECT_EQ(
      platform::crash::RecordFile::ClaimLeftOver(folder_ / ("crash_" + std::to_string(::getpid()) + ".rec"), &claimed),
      platform::crash::RecordFile::Claim::kClaimed);
}

// A process killed between making a record's temporary file and renaming
// it leaves the file behind; a later run removes it, and only such files.
TEST_F(CrashRecordFileTest, AbandonedTemporaryFilesAreRemovedLater) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const fs::path abandoned = Write(".crash_AbC123", "");
  const fs::path held = Write(".crash_HeLd99", "");
  const fs::path fresh = Write(".crash_NeW000", "");
  const fs::path record = Write("crash_4242.rec", "");
  const fs::path other = Write(".crash_longer_name", "");
  for (const fs::path& p : {abandoned, held, record, other}) fs::last_write_time(p, old);
  // Still being made by a live process: its write lock is held.
  testing_support::HeldFileLock lock(held, 0, 0);
  ASSERT_TRUE(lock.held());

  EXPECT_EQ(platform::crash::RecordFile::RemoveAbandonedTemporaries(folder_), 1);
  EXPECT_FALSE(fs::exists(abandoned));
  for (const fs::path& p : {held, fresh, record, other}) EXPECT_TRUE(fs::exists(p)) << p;
}

// A record shows under its own name only once it is locked: a process
// that claims records the moment they appear never takes one being made
// for a dead process's.
TEST_F(CrashRecordFileTest, RecordIsLockedBeforeItHasItsName) {
  using Claim = platform::crash::RecordFile::Claim;
  fs::create_directories(folder_);
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::atomic<bool> making{true};
  std::atomic<int> seen{0};
  std::atomic<int> claimed{0};
  platform::Thread claimer([&] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd p{watch, POLLIN, 0};
      int ready = ::poll(&p, 1, 10);
      ssize_t n = ready > 0 ? ::read(watch, buf, sizeof(buf)) : 0;
      if (n <= 0 && !making.load()) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        std::string name = event->len ? event->name : "";
        if (name.rfind("crash_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".rec") continue;
        ++seen;
        std::unique_ptr<platform::crash::RecordFile> taken;
        if (platform::crash::RecordFile::ClaimLeftOver(folder_ / name, &taken) == Claim::kClaimed) ++claimed;
      }
    }
  });
  int made = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<platform::crash::RecordFile>> records;
    for (int i = 0; i < 50; ++i) {
      records.push_back(platform::crash::RecordFile::CreateOwn(folder_));
      if (records.back()) ++made;
    }
    for (auto& record : records) {
      if (record) record->Remove();
    }
  }
  making = false;
  claimer.join();
  ::close(watch);
  EXPECT_EQ(made, 1000);
  EXPECT_EQ(claimed.load(), 0);
  EXPECT_GT(seen.load(), 0);
  EXPECT_TRUE(fs::is_empty(folder_));  // no temporary file left behind
}

TEST_F(CrashRecordFileTest, FilesNotToTrust) {
  using Claim = platform::crash::RecordFile::Claim;
  std::string good = RecordText(SampleFacts(1));
  fs::path open_to_group = Write("crash_11.rec", good, fs::perms(0640));
  fs::path large = Write("crash_12.rec", std::string(platform::crash::kMaxRecordBytes + 1, 'x'));
  fs::create_directories(folder_);
  fs::create_symlink(Write("elsewhere", good), folder_ / "crash_13.rec");
  std::unique_ptr<platform::crash::RecordFile> claimed;
  EXPECT_EQ(platform::crash::RecordFile::ClaimLeftOver(open_to_group, &claimed), Claim::kUntrusted);
  EXPECT_EQ(platform::crash::RecordFile::ClaimLeftOver(large, &claimed), Claim::kTooLarge);
  EXPECT_EQ(platform::crash::RecordFile::ClaimLeftOver(folder_ / "crash_13.rec", &claimed), Claim::kUntrusted);
  EXPECT_EQ(platform::crash::RecordFile::ClaimLeftOver(folder_ / "crash_14.rec", &claimed), Claim::kGone);
  EXPECT_FALSE(claimed);
}

// Records of earlier processes: delivered once, then removed; what cannot
// be trusted or is still in use stays, with a log line.
TEST_F(CrashRecordFileTest, LeftOverRecordsAreDeliveredOnce) {
  base::Logger::Instance().Start("velmars_install", std::ios_base::app);
  auto with_code = [](uint32_t code) {
    auto facts = SampleFacts(3);
    facts.code = code;
    return RecordText(facts);
  };
  Write("crash_101.rec", with_code(1));
  Write("crash_102.rec", with_code(2) + "kept 0\n");
  Write("crash_103.rec", with_code(3).substr(0, 40));
  Write("crash_104.rec", "");
  Write("crash_105.rec", with_code(5));  // the store takes only type 0 of it
  fs::path live = Write("crash_106.rec", with_code(6));
  Write("notes.txt", with_code(7));
  std::unique_ptr<platform::crash::RecordFile> holder;  // its process still runs
  ASSERT_EQ(platform::crash::RecordFile::ClaimLeftOver(live, &holder), platform::crash::RecordFile::Claim::kClaimed);

  std::multiset<std::string> sent;  // "<code>/<type>"
  auto deliver = [&](const feedback::CrashReport& report, const bool kept[2], std::chrono::steady_clock::time_point,
                     bool crashing) -> unsigned {
    EXPECT_FALSE(crashing);
    const velmars_report::ParamMap* events[] = {&report.first, &report.second};
    unsigned done = 0;
    for (int i = 0; i < 2; ++i) {
      if (kept[i]) continue;
      sent.insert(events[i]->at("code") + "/" + events[i]->at("type"));
      if (report.first.at("code") != "5" || i == 0) done |= 1u << i;
    }
    return done;
  };
  feedback::DeliverLeftOverCrashRecords(folder_, fs::path(), deliver);
  EXPECT_EQ(sent, (std::multiset<std::string>{"1/0", "1/1", "2/1", "5/0", "5/1"}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"crash_103.rec", "crash_105.rec", "crash_106.rec", "notes.txt"}));

  // Again: only what was not kept yet; the live one still waits.
  sent.clear();
  feedback::DeliverLeftOverCrashRecords(folder_, fs::path(), deliver);
  EXPECT_EQ(sent, (std::multiset<std::string>{"5/1"}));
  holder.reset();
  sent.clear();
  feedback::DeliverLeftOverCrashRecords(folder_, fs::path(),
                                        [&](auto& report, const bool kept[2], auto deadline, bool) {
                                          deliver(report, kept, deadline, false);
                                          return 3u;
                                        });
  EXPECT_EQ(sent, (std::multiset<std::string>{"5/1", "6/0", "6/1"}));
  left.clear();
  for (const auto& e : fs::directory_iterator(folder_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"crash_103.rec", "notes.txt"}));

  ASSERT_TRUE(base::Logger::Instance().WaitWritten(5s));
  std::string log = ReadText(base::Logger::Instance().log_path());
  for (const char* line :
       {"crash_103.rec does not parse: left alone", "crash_106.rec belongs to a running process: left alone",
        "crash_101.rec delivered", "crash_105.rec not delivered yet: kept for the next run"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// A record's events through the analytics SDK: the record goes once they
// are in the store or the service took them, and stays otherwise.
struct StoreCase {
  const char* name;
  bool store_opens;
  int verdict;  // every upload's answer
  bool record_kept;
};

void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class LeftOverDeliveryTest : public CrashRecordFileTest, public ::testing::WithParamInterface<StoreCase> {
 protected:
  void TearDown() override { TallyClient::UninitSDK(); }
  fs::path DbFile() const { return sysroot_.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db"); }
  // installer_crash events the service received, as "<code>/<type>".
  std::multiset<std::string> Received(const testing_support::AnalyticsService& service) const {
    std::multiset<std::string> found;
    for (const auto& r : service.Requests()) {
      for (const auto& e : r["request"]["events"]) {
        if (e["name"] == "installer_crash") found.insert(e["params"].value("code", "") + "/" + e["params"].value("type", ""));
      }
    }
    return found;
  }
  void ExpectReceived(const testing_support::AnalyticsService& service, const std::multiset<std::string>& expected) {
    testing_support::WaitUntil([&] { return Received(service) == expected; }, 10s);
    EXPECT_EQ(Received(service), expected);
  }
};

TEST_P(LeftOverDeliveryTest, RecordGoesOnlyOnceItsEventsAreStoredOrDelivered) {
  const StoreCase& c = GetParam();
  testing_support::AnalyticsService service(&sysroot_);
  service.SetReply(testing_support::AnalyticsService::Verdict(c.verdict));
  fs::create_directories(DbFile().parent_path());
  if (!c.store_opens) fs::create_directories(DbFile());  // a folder where the store's file goes
  TallyConfig config;
  config.app_key = "AAAABBBBCCCCDDDD";
  config.db_path = "C:\\db";
  TallyClient::InitSDK(config);
  auto facts = SampleFacts(2);
  facts.code = 77;
  fs::path record = Write("crash_201.rec", RecordText(facts));

  feedback::DeliverLeftOverCrashRecords(folder_, fs::path(), feedback::DeliverToRequestStore);
  EXPECT_EQ(fs::exists(record), c.record_kept);
  if (c.record_kept) {
    // Refused by the service and lost with the transport: nothing is marked.
    auto left = platform::crash::ParseRecord(ReadText(record));
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->kept[0] || left->kept[1]);
    ExpectReceived(service, {"77/0", "77/0", "77/0", "77/1", "77/1", "77/1"});  // three attempts each
  } else if (c.store_opens) {
    EXPECT_EQ(testing_support::Sqlite(DbFile(), "SELECT count(*) FROM tally_events WHERE event_code = 'installer_crash'"),
              "2\n");
  } else {
    ExpectReceived(service, {"77/0", "77/1"});
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LeftOverDeliveryTest,
                         ::testing::Values(StoreCase{"StoreAndServiceRefuse", false, -1, true},
                                           StoreCase{"ServiceTakesThem", false, 0, false},
                                           StoreCase{"StoreKeepsThem", true, -1, false}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// Death tests: the child is a fork of this process, on this test's machine.
class CrashDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  fs::path EventsFile() const { return sysroot_.path() / "crash-events.json"; }
  fs::path RecordFolder() const { return sysroot_.path() / "records"; }
  fs::path ProductLogPath() const {
    return sysroot_.path() / "drives/c/Users" / UserName() / "AppData/Local/Temp/Corvane/PlayHarbor/velmars_install.log";
  }
  std::string ProductLog() const { return ReadText(ProductLogPath()); }
  static std::string UserName() {
    std::string out;
    testing_support::RunProgram({"id", "-un"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // In the child: the log, and the filter with a delivery that keeps the
  // events where the parent can read them.
  void StartChild() const {
    base::Logger::Instance().Start("velmars_install", std::ios_base::app);
    fs::path out = EventsFile();
    feedback::CrashFilterSetup setup;
    setup.record_folder = RecordFolder();
    setup.deliver = [out](const feedback::CrashReport& report, const bool*, std::chrono::steady_clock::time_point,
                          bool crashing) -> unsigned {
      if (!crashing) return 0;
      nlohmann::json events = nlohmann::json::array();
      for (const auto* params : {&report.first, &report.second}) {
        events.push_back({{"name", "installer_crash"}, {"params", *params}});
      }
      std::ofstream(out) << events.dump();
      return 3;
    };
    feedback::InstallCrashFilter(std::move(setup));
  }
  // The two crash events the child recorded.
  std::vector<nlohmann::json> CrashEvents() const {
    std::vector<nlohmann::json> found;
    nlohmann::json events = nlohmann::json::parse(ReadText(EventsFile()), nullptr, false);
    if (!events.is_array()) return found;
    for (const auto& e : events) {
      if (e["name"] == "installer_crash") found.push_back(e["params"]);
    }
    return found;
  }
  // The child's crash record: its only file in the record folder.
  std::optional<platform::crash::ParsedRecord> Record() const {
    std::vector<fs::path> files = platform::crash::RecordFile::List(RecordFolder());
    if (files.size() != 1) return std::nullopt;
    return platform::crash::ParseRecord(ReadText(files[0]));
  }

  // Both events of an access violation, its crash lines in the log, and a
  // record that holds the same facts and says both events were kept.
  void ExpectAccessViolationReported(const std::string& faulting_module) const {
    auto events = CrashEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (nlohmann::json{{"code", "3221225477"}, {"type", "0"}}));
    EXPECT_EQ(events[1]["code"], "3221225477");
    EXPECT_EQ(events[1]["type"], "1");
    EXPECT_EQ(events[1]["extra_code"].get<std::string>().rfind(faulting_module + "|0x", 0), 0u) << events[1];
    EXPECT_TRUE(events[1].contains("detail_code_0"));
    EXPECT_FALSE(events[1].contains("detail_code_8"));

    std::string log = ProductLog();
    EXPECT_NE(log.find("[operator ()]: Crash detected! Code: 0xC0000005, Address: 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("[operator ()]: Module: " + faulting_module + " Base: 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("[operator ()]: frames "), std::string::npos);
    EXPECT_NE(log.find("[operator ()]: [0] "), std::string::npos);

    auto record = Record();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->kept[0] && record->kept[1]);
    auto report = feedback::BuildCrashReport(record->facts);
    EXPECT_EQ(nlohmann::json(report.second), events[1]);
    for (const auto& line : report.log_lines)
      EXPECT_NE(log.find("[operator ()]: " + line + "\n"), std::string::npos) << line;
  }

  testing_support::TestSysroot sysroot_;
};

[[gnu::noinline]] void WriteThrough(volatile int* p) { *p = 1; }

TEST_F(CrashDeathTest, AccessViolationIsReportedThenTheProcessDies) {
  EXPECT_EXIT(
      {
        StartChild();
        WriteThrough(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // The faulting instruction lies in this program.
  ExpectAccessViolationReported(fs::read_symlink("/proc/self/exe").filename().string());
}

TEST_F(CrashDeathTest, UncaughtExceptionInAThreadIsReportedAsAbort) {
  EXPECT_EXIT(
      {
        StartChild();
        platform::Thread([] { throw std::runtime_error("nobody catches this"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto events = CrashEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["code"], "3221226505");
  EXPECT_EQ(events[1]["type"], "1");
  EXPECT_NE(ProductLog().find("Crash detected! Code: 0xC0000409"), std::string::npos);
}

volatile bool g_never = false;

[[gnu::noinline]] int Overflow(int depth) {
  if (g_never) return 0;
  volatile char room[4096];
  room[0] = static_cast<char>(depth);
  return Overflow(depth + 1) + room[0];
}

// The handler runs on the thread's own alternate stack.
TEST_F(CrashDeathTest, StackOverflowOnAWorkerThreadIsReported) {
  EXPECT_EXIT(
      {
        StartChild();
        platform::Thread([] { Overflow(0); }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  ASSERT_EQ(CrashEvents().size(), 2u);
  EXPECT_NE(ProductLog().find("Crash detected! Code: 0xC0000005"), std::string::npos);
}

// The downloader's threads: the one that runs a download (its result
// callback runs there) and the one that answers a refused start.
TEST_F(CrashDeathTest, StackOverflowOnADownloaderThreadIsReported) {
  struct Case {
    const char* name;
    const char* url;
  } cases[] = {{"run", "http://127.0.0.1:1/a.bin"}, {"refused start", ""}};
  const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(RecordFolder());
    fs::remove(EventsFile());
    fs::remove(ProductLogPath());
    EXPECT_EXIT(
        {
          StartChild();
          ranger::Ranger downloader;
          pid_t main_thread = ::getpid();
          downloader
              .start(
                  c.url, "C:\\Downloads\\a.bin",
                  [main_thread](ranger::Result) {
                    if (::syscall(SYS_gettid) != main_thread) Overflow(0);
                  },
                  nullptr, nullptr)
              .wait();
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    ExpectAccessViolationReported(program);
  }
}

TEST_F(CrashDeathTest, AStuckDeliveryDoesNotKeepTheProcessPastTheLimit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        base::Logger::Instance().Start("velmars_install", std::ios_base::app);
        feedback::CrashFilterSetup setup;
        setup.record_folder = RecordFolder();
        setup.deliver = [](const feedback::CrashReport&, const bool*, std::chrono::steady_clock::time_point, bool) {
          std::this_thread::sleep_for(30s);
          return 3u;
        };
        feedback::InstallCrashFilter(std::move(setup));
        WriteThrough(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(ProductLog().find("Crash detected!"), std::string::npos);
  // Nothing was kept: the record waits for the next run.
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->kept[0] || record->kept[1]);
}

TEST(ThreadTest, EveryProductThreadHasItsOwnSignalStack) {
  auto stack_of_thread = [] {
    stack_t s{};
    ::sigaltstack(nullptr, &s);
    return s;
  };
  stack_t a{}, b{};
  std::latch both_running(2);  // so that the two stacks exist at once
  platform::Thread first([&] {
    a = stack_of_thread();
    both_running.arrive_and_wait();
  });
  platform::Thread second(
      [&](int) {
        b = stack_of_thread();
        both_running.arrive_and_wait();
      },
      1);
  first.join();
  second.join();
  EXPECT_FALSE(a.ss_flags & SS_DISABLE);
  EXPECT_FALSE(b.ss_flags & SS_DISABLE);
  EXPECT_NE(a.ss_sp, b.ss_sp);
  EXPECT_GE(a.ss_size, 64u * 1024);
  stack_t plain{};
  std::thread([&] { plain = stack_of_thread(); }).join();
  EXPECT_TRUE(plain.ss_flags & SS_DISABLE);

  stack_t stoppable{};
  bool stopped = false;
  {
    platform::JThread worker([&](std::stop_token stop) {
      stoppable = stack_of_thread();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
  }
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(stoppable.ss_flags & SS_DISABLE);
}

// platform::Async: std::async's future, on a thread with its own stack.
TEST(ThreadTest, AsyncTasksHaveTheirOwnSignalStack) {
  auto stack_of_task = [](int tag) {
    stack_t s{};
    ::sigaltstack(nullptr, &s);
    return std::make_pair(s, tag);
  };
  auto first = platform::Async(stack_of_task, 7);
  auto second = platform::Async([&] { return stack_of_task(8); });
  auto [a, seven] = first.get();
  auto [b, eight] = second.get();
  EXPECT_EQ(seven, 7);
  EXPECT_EQ(eight, 8);
  EXPECT_FALSE(a.ss_flags & SS_DISABLE);
  EXPECT_FALSE(b.ss_flags & SS_DISABLE);
  EXPECT_GE(a.ss_size, 64u * 1024);

  // Like std::async: the exception reaches get(), and the last future of a
  // running task waits for it.
  auto failing = platform::Async([] { throw std::runtime_error("task failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  std::atomic<bool> finished{false};
  {
    auto dropped = platform::Async([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

// The real program: a stamped installer that crashes while it runs.
class InstallerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = (sysroot_.path() / "PlayHarborInstaller.exe").string();
    ASSERT_EQ(
        testing_support::StampInstaller(program_, R"({"channel_id":2077,"display_name":"Game","install_mode":2})"), 0);
  }
  std::string Log() const {
    std::string out;
    testing_support::RunProgram({"id", "-un"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return ReadText(sysroot_.path() / "drives/c/Users" / out / "AppData/Local/Temp/Corvane/PlayHarbor/velmars_install.log");
  }
  // Starts the installer, waits until it runs its front end, delivers the
  // signal and returns how the process ended.
  int CrashWith(int sig) {
    pid_t pid = testing_support::SpawnProgram(program_, {});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Log().find("not install bcc") != std::string::npos; }, 20s))
        << Log();
    // A fault is delivered to the thread that faults: aim at the main
    // thread, not at whichever thread the kernel would pick.
    ::syscall(SYS_tgkill, pid, pid, sig);
    int status = 0;
    bool ended = testing_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return status;
  }

  testing_support::TestSysroot sysroot_;
  std::string program_;
};

TEST_F(InstallerCrashTest, SegmentationFaultIsLoggedAndEndsByTheSignal) {
  int status = CrashWith(SIGSEGV);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string log = Log();
  EXPECT_NE(log.find("[operator ()]: Crash detected! Code: 0xC0000005, Address: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("[operator ()]: frames "), std::string::npos) << log;
  // The exit path did not run.
  EXPECT_EQ(log.find("log end"), std::string::npos);
}

TEST_F(InstallerCrashTest, AbortIsLoggedAndEndsByTheSignal) {
  int status = CrashWith(SIGABRT);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(Log().find("[operator ()]: Crash detected! Code: 0xC0000409"), std::string::npos) << Log();
}

// An installer made to fail from outside (a preloaded library) at a chosen
// point, as a user's crash would happen: inside the registry's lock, the
// logger's lock, the analytics store's write, or with a stack overflow or
// an exception on the logger's worker thread.
struct FaultCase {
  const char* name;
  const char* fault;  // VELMARS_FAULT of tests/tools/fault_shim
  int signal;
  uint32_t code;
  const char* module;  // where the process stopped
  // The crashed thread held a lock the delivery needs (or was the store's
  // own thread, or reporting was not up yet): the next run delivers from
  // the crash record.
  bool from_record;
  // VELMARS_FAULT_AFTER: counting starts after this text ("": at once).
  const char* after = "not install bcc";
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

// Runs of the installer, one after the other, on one machine.
class InstallerRunsTest : public InstallerCrashTest {
 protected:
  // Runs the installer once; with a fault, until it dies of it.
  int RunOnce(const char* fault, std::chrono::seconds limit, const std::function<bool()>& done = {},
              const char* after = "not install bcc") {
    if (fault) {
      std::string shim = (testing_support::BuildDir() / "tests/tools/fault_shim/libfault_shim.so").string();
      ::setenv("LD_PRELOAD", shim.c_str(), 1);
      ::setenv("VELMARS_FAULT", fault, 1);
      if (*after) ::setenv("VELMARS_FAULT_AFTER", after, 1);
    }
    pid_t pid = testing_support::SpawnProgram(program_, {});
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VELMARS_FAULT");
    ::unsetenv("VELMARS_FAULT_AFTER");
    EXPECT_GT(pid, 0);
    last_pid_ = pid;
    int status = 0;
    bool reaped = false;
    bool ended = testing_support::WaitUntil(
        [&] { return (reaped = ::waitpid(pid, &status, WNOHANG) == pid) || (done && done()); }, limit);
    if (reaped) return status;
    if (!ended || done) {
      ::kill(pid, SIGTERM);
      if (!testing_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    return status;
  }
  // installer_crash events the service accepted, as "<code>/<type>", from
  // its request number `from` on.
  std::multiset<std::string> Accepted(const testing_support::AnalyticsService& service, size_t from = 0) const {
    std::multiset<std::string> found;
    std::vector<nlohmann::json> requests = service.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const nlohmann::json& r = requests[i];
      if (r.value("reply_mode", "") != "verdict") continue;
      for (const auto& e : r["request"]["events"]) {
        if (e["name"] == "installer_crash") {
          found.insert(e["params"].value("code", "") + "/" + e["params"].value("type", ""));
        }
      }
    }
    return found;
  }
  std::vector<fs::path> Records() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(sysroot_.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind("crash_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".rec")
        found.push_back(e.path());
    }
    return found;
  }

  pid_t last_pid_ = 0;
};

class InstallerFaultTest : public InstallerRunsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InstallerFaultTest, CrashIsReportedOnceAndEndsByItsSignal) {
  const FaultCase& c = GetParam();
  testing_support::AnalyticsService service(&sysroot_);
  // The gateway is unreachable: its retries need not take half a minute,
  // but a run must last well past the analytics store's 5 s reload, which
  // sends what an earlier run stored.
  sysroot_.MergeJson("settings.json", {{"timing_scale", 0.35}});
  std::string code = std::to_string(c.code);
  const std::multiset<std::string> both{code + "/0", code + "/1"};

  // 1: the crash. Whatever the service takes now or later, once each.
  int status = RunOnce(c.fault, 60s, {}, c.after);
  ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status << "\n" << Log();
  EXPECT_EQ(WTERMSIG(status), c.signal);
  std::string log = Log();
  std::string crash_line = fmt::format("[operator ()]: Crash detected! Code: 0x{:X}, Address: 0x", c.code);
  size_t at = log.find(crash_line);
  ASSERT_NE(at, std::string::npos) << log;
  // A line of this run (its process id), followed by its module and frames.
  size_t line_start = log.rfind('\n', at) + 1;
  EXPECT_NE(log.substr(line_start, at - line_start).find("." + std::to_string(last_pid_) + "]"), std::string::npos)
      << log.substr(line_start, at - line_start + 80);
  EXPECT_NE(log.find(std::string("[operator ()]: Module: ") + c.module + " Base: 0x", at), std::string::npos)
      << log.substr(at, 400);
  EXPECT_NE(log.find("[operator ()]: frames ", at), std::string::npos);
  EXPECT_NE(log.find("[operator ()]: [0] ", at), std::string::npos);

  // 2: the next run delivers what is still missing.
  RunOnce(nullptr, 90s, [&] { return Accepted(service) == both && Records().empty(); });
  EXPECT_EQ(Accepted(service), both);
  EXPECT_TRUE(Records().empty()) << Records().size();

  if (c.from_record) {
    EXPECT_NE(Log().find(".rec delivered"), std::string::npos);
  }

  // 3: nothing more.
  size_t requests = service.Requests().size();
  RunOnce(nullptr, 15s, [&] { return false; });
  EXPECT_EQ(Accepted(service), both);
  EXPECT_GT(service.Requests().size(), requests);  // it did report its own events
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InstallerFaultTest,
    ::testing::Values(FaultCase{"RegistryLock", "registry:3:segv", SIGSEGV, 0xC0000005u, "libfault_shim.so", true},
                      // The start-up's first look at the registry, long before reporting is up.
                      FaultCase{"RegistryCheckAtStartUp", "registry:1:segv", SIGSEGV, 0xC0000005u, "libfault_shim.so",
                                true, ""},
                      FaultCase{"LoggerLock", "log_lock:2:segv", SIGSEGV, 0xC0000005u, "libfault_shim.so", true},
                      FaultCase{"StoreWrite", "store:1:segv", SIGSEGV, 0xC0000005u, "libfault_shim.so", true},
                      FaultCase{"WorkerStackOverflow", "log_write:2:overflow", SIGSEGV, 0xC0000005u, "libfault_shim.so",
                                false},
                      FaultCase{"UncaughtException", "log_write:2:throw", SIGABRT, 0xC0000409u, "libc.so.6", false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A crash at the first step of the start-up, before the registry, the
// configuration and reporting: its lines are in the log and its record
// holds its facts, and the next run delivers both events from the record.
struct StartFault {
  const char* name;
  const char* how;  // VELMARS_FAULT_POINT "start:<how>"
  int signal;
};

void PrintTo(const StartFault& c, std::ostream* out) { *out << c.how; }

class StartFaultTest : public InstallerRunsTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaultTest, CrashLeavesItsLinesAndItsRecord) {
  const StartFault& c = GetParam();
  testing_support::AnalyticsService service(&sysroot_);
  sysroot_.MergeJson("settings.json", {{"timing_scale", 0.35}});
  const std::multiset<std::string> both{"3221225477/0", "3221225477/1"};

  ::setenv("VELMARS_FAULT_POINT", (std::string("start:") + c.how).c_str(), 1);
  int status = RunOnce(nullptr, 60s);
  ::unsetenv("VELMARS_FAULT_POINT");
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << Log();
  EXPECT_EQ(WTERMSIG(status), c.signal);
  const std::string log = Log();
  // It went no further than the first step.
  EXPECT_EQ(log.find("[cmd]: "), std::string::npos) << log;
  const std::string pid = "." + std::to_string(last_pid_) + "][operator ()]: ";
  EXPECT_NE(log.find(pid + "Crash detected! Code: 0xC0000005, Address: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find(pid + "Module: PlayHarborInstaller.exe Base: 0x"), std::string::npos) << log;
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].filename(), "crash_" + std::to_string(last_pid_) + ".rec");
  auto record = platform::crash::ParseRecord(ReadText(Records()[0]));
  ASSERT_TRUE(record) << ReadText(Records()[0]);
  EXPECT_FALSE(record->kept[0] || record->kept[1]);  // nothing could keep them yet
  for (const auto& line : feedback::BuildCrashReport(record->facts).log_lines) {
    EXPECT_NE(log.find(pid + line + "\n"), std::string::npos) << line;
  }
  EXPECT_TRUE(Accepted(service).empty());

  RunOnce(nullptr, 90s, [&] { return Accepted(service) == both && Records().empty(); });
  EXPECT_EQ(Accepted(service), both);
  EXPECT_TRUE(Records().empty()) << Records().size();
  EXPECT_NE(Log().find(".rec delivered"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, StartFaultTest,
                         ::testing::Values(StartFault{"AccessViolation", "segv", SIGSEGV},
                                           StartFault{"BusError", "bus", SIGBUS}),
                         [](const ::testing::TestParamInfo<StartFault>& info) { return std::string(info.param.name); });

// A crash whose events the next run can neither store nor send: its record
// stays, and the run after that delivers it.
TEST_F(InstallerRunsTest, RecordWhoseEventsCannotBeStoredWaitsForALaterRun) {
  sysroot_.MergeJson("settings.json", {{"timing_scale", 0.35}});
  const std::multiset<std::string> both{"3221225477/0", "3221225477/1"};
  {
    // 1: dies while the logger's lock is held, so the crash keeps nothing.
    testing_support::AnalyticsService service(&sysroot_);
    int status = RunOnce("log_lock:2:segv", 60s);
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << Log();
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_TRUE(Accepted(service).empty());
  }
  fs::path record = Records()[0];
  std::vector<fs::path> stores;
  for (const auto& e : fs::recursive_directory_iterator(sysroot_.path())) {
    if (e.path().filename().string().rfind("zq_", 0) == 0 && e.path().extension() == ".db") stores.push_back(e.path());
  }
  ASSERT_EQ(stores.size(), 1u);

  // 2: the store cannot open (a folder holds its name) and the service
  // refuses every upload: the record stays as it was.
  fs::remove(stores[0]);
  fs::create_directories(stores[0]);
  {
    testing_support::AnalyticsService refusing(&sysroot_);
    refusing.SetReply(testing_support::AnalyticsService::Verdict(-1));
    RunOnce(nullptr, 60s, [&] { return Log().find("not delivered yet: kept for the next run") != std::string::npos; });
  }
  EXPECT_NE(Log().find(record.filename().string() + " not delivered yet: kept for the next run"), std::string::npos)
      << Log();
  ASSERT_EQ(Records(), std::vector<fs::path>{record});
  auto left = platform::crash::ParseRecord(ReadText(record));
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->kept[0] || left->kept[1]);

  // 3: store and service back: delivered once, and the record goes. (The
  // service's list still holds the uploads it refused.)
  fs::remove_all(stores[0]);
  testing_support::AnalyticsService service(&sysroot_);
  const size_t refused = service.Requests().size();
  RunOnce(nullptr, 90s, [&] { return Accepted(service, refused) == both && Records().empty(); });
  EXPECT_EQ(Accepted(service, refused), both);
  EXPECT_TRUE(Records().empty());
  EXPECT_NE(Log().find(record.filename().string() + " delivered"), std::string::npos);
}

}  // namespace
