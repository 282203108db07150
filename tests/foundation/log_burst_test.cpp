#include "foundation/log_burst.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_file.h"
#include "support/test_sysroot.h"

// Every test case runs in its own process (ctest), so each one gets a fresh
// process-wide logger.

namespace {

using namespace std::chrono_literals;

std::string LogText() { return testing_support::ReadFileText(base::Logger::Instance().log_path()); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (20 s at most) until the log holds `what`.
bool WaitLogged(const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (LogText().find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void PeerLine(base::LogBurst& burst, int n) { LOG_BURST(burst, "peer said {}", n); }
void PeerLineWithoutArguments(base::LogBurst& burst) { LOG_BURST(burst, "peer poked"); }

TEST(LogBurst, OneLinePerWindowAndTheCountWhenTheLogStops) {
  testing_support::TestSysroot root;
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  base::LogBurst burst("peer said", std::chrono::hours(1));
  for (int i = 0; i < 10000; ++i) PeerLine(burst, i);
  EXPECT_EQ(burst.skipped(), 9999u);
  // Within the window the writer writes no count.
  base::LogBurst::WriteCounts(false);
  EXPECT_TRUE(base::LogBurst::AnyLeftOut());
  EXPECT_EQ(burst.skipped(), 9999u);
  base::Logger::Instance().Stop();
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "peer said "), 1u) << log;
  EXPECT_NE(log.find("[PeerLine]: peer said 0\n"), std::string::npos) << log;
  // The count line names the calling function, comes before the end.
  const size_t count = log.find("[PeerLine]: peer said: 9999 more not written since its last line");
  ASSERT_NE(count, std::string::npos) << log;
  EXPECT_LT(count, log.find("log end"));
}

TEST(LogBurst, TheWriterWritesTheCountOfAnEndedBurstByItself) {
  testing_support::TestSysroot root;
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  base::LogBurst burst("peer said", 300ms);
  for (int i = 0; i < 500; ++i) PeerLine(burst, i);
  // No further call: the writer looks once the window has passed.
  EXPECT_TRUE(WaitLogged("peer said: 499 more not written")) << LogText();
  EXPECT_EQ(burst.skipped(), 0u);
  EXPECT_FALSE(base::LogBurst::AnyLeftOut());
  base::Logger::Instance().Stop();
  EXPECT_EQ(Count(LogText(), "more not written"), 1u) << LogText();
}

TEST(LogBurst, TheNextLineAfterTheWindowCarriesTheCount) {
  testing_support::TestSysroot root;
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  base::LogBurst burst("peer poked", 0ms);
  // A window of nothing: every line is written.
  for (int i = 0; i < 3; ++i) PeerLineWithoutArguments(burst);
  EXPECT_EQ(burst.skipped(), 0u);
  base::LogBurst slow("peer said", 200ms);
  uint64_t skipped = 0;
  ASSERT_TRUE(slow.Admit("f", &skipped));
  EXPECT_EQ(skipped, 0u);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(slow.Admit("f", &skipped));
  // Whichever comes first after the window, the writer's count line or the
  // next line, carries the seven (the next line then counts itself too).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool admitted = false;
  while (!admitted && slow.skipped() > 0 && std::chrono::steady_clock::now() < deadline) {
    admitted = slow.Admit("f", &skipped);
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  base::Logger::Instance().Stop();
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "peer poked\n"), 3u) << log;
  if (admitted) {
    EXPECT_GE(skipped, 7u);
  } else {
    EXPECT_NE(log.find("peer said: 7 more not written"), std::string::npos) << log;
  }
  EXPECT_EQ(base::LogBurst::SkippedText(0), "");
  EXPECT_EQ(base::LogBurst::SkippedText(12), " (12 more like it not written)");
}

TEST(LogBurst, ManyThreadsAtOnceWriteOneLine) {
  testing_support::TestSysroot root;
  base::Logger::Instance().Start("velmars_install", std::ios::app);
  base::LogBurst burst("peer said", std::chrono::hours(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&burst] {
      for (int i = 0; i < 2000; ++i) PeerLine(burst, i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(burst.skipped(), 8u * 2000 - 1);
  base::Logger::Instance().Stop();
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "peer said "), 1u);
  EXPECT_NE(log.find("peer said: 15999 more not written"), std::string::npos) << log;
}

// The product log itself stays below twice its rotation size: the older
// half is in ".1".
TEST(LogBurst, TheProductLogRotatesAtItsSize) {
  testing_support::TestSysroot root;
  base::Logger& logger = base::Logger::Instance();
  logger.Start("velmars_install", std::ios::app);
  const std::string payload(1000, 'p');
  const int lines = static_cast<int>(base::kLogRotateBytes / 1000) + 1000;
  for (int i = 0; i < lines; ++i) LOG("line {} {}", i, payload);
  logger.Stop();
  const std::filesystem::path log = logger.log_path();
  const std::filesystem::path rotated = platform::RotatedPath(log);
  ASSERT_TRUE(std::filesystem::exists(rotated));
  EXPECT_LE(std::filesystem::file_size(rotated), base::kLogRotateBytes);
  EXPECT_LE(std::filesystem::file_size(log), base::kLogRotateBytes);
  const std::string text = LogText();
  EXPECT_NE(text.find("line " + std::to_string(lines - 1) + " "), std::string::npos);
  EXPECT_NE(text.find("log end"), std::string::npos);
}

}  // namespace
