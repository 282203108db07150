#include "foundation/log_rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = base::LogRateLimit::Clock;

// A steady stream of events gives one line per interval, whatever its rate,
// and the lines' counts add up to every event.
TEST(LogRateLimitTest, ALineAnIntervalCarryingEveryEvent) {
  base::LogRateLimit limit(5s);
  const Clock::time_point start{};
  uint64_t lines = 0;
  uint64_t counted = 0;
  // 10,000 events over 22 s.
  for (int i = 0; i < 10000; ++i) {
    if (const uint64_t n = limit.Note(start + i * 2200us)) {
      ++lines;
      counted += n;
    }
  }
  EXPECT_EQ(lines, 5u);  // at 0, 5, 10, 15 and 20 s
  counted += limit.TakeDue(start + 30s);
  EXPECT_EQ(counted, 10000u);
}

TEST(LogRateLimitTest, QuietSummaryComesOnlyOnceTheIntervalHasPassed) {
  base::LogRateLimit limit(5s);
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  EXPECT_EQ(limit.TakeDue(t0), 0u) << "nothing counted";
  EXPECT_EQ(limit.Note(t0), 1u) << "the first event is logged at once";
  EXPECT_EQ(limit.Note(t0 + 1s), 0u);
  EXPECT_EQ(limit.Note(t0 + 2s), 0u);
  EXPECT_EQ(limit.TakeDue(t0 + 4s), 0u) << "within the interval";
  EXPECT_EQ(limit.TakeDue(t0 + 5s), 2u);
  EXPECT_EQ(limit.TakeDue(t0 + 9s), 0u) << "taken once";
  // A summary starts no interval: the next event is a line of its own.
  EXPECT_EQ(limit.Note(t0 + 6s), 1u);
  EXPECT_EQ(limit.Note(t0 + 7s), 0u);
}

}  // namespace
