/*
 * Tests how a download slice buffers incoming chunks in its cache and writes them into the shared
 * ".ranger" temp file at the slice's offset. Each test builds a fixture manager that splits a
 * 200-byte file into slices, then starts one slice on a curl multi handle and feeds it bytes
 * through OnData. Stop must come after a status is set, because the status and the partial-slice
 * policy together decide whether received bytes survive.
 */
#include "downloader/slice.h"

#include <gtest/gtest.h>

#include "download_test_util.h"
#include "downloader/slice_manager.h"
#include "support/test_sysroot.h"

namespace {

constexpr char kTarget[] = "C:\\d\\f.bin";

struct Fixture {
  testing_support::TestSysroot sysroot;
  ranger::Options options;
  std::shared_ptr<ranger::SliceManager> manager;
  CURLM* multi = curl_multi_init();
  Fixture() {
    options.url = "http://127.0.0.1:9/f.bin";
    options.target_file_path = kTarget;
    // Policy 1 with value 100 on a 200-byte file puts slice 1's bytes at offset 100, where the
    // first test reads them back.
    options.slice_policy = 1;
    options.slice_policy_value = 100;
    manager = std::make_shared<ranger::SliceManager>(options, "");
    manager->set_file_size(200);
    EXPECT_EQ(manager->MakeSlices(true), ranger::SUCCESSED);
  }
  ~Fixture() {
    manager->Release();
    curl_multi_cleanup(multi);
  }
  std::string Tmp() { return download_test::ReadBytes(sysroot.Host(std::string(kTarget) + ".ranger")); }
};

TEST(SliceTest, CacheGathersChunksAndWritesOnFlush) {
  Fixture f;
  auto& slice = *f.manager->slices()[1];
  // The cache holds 10 bytes here, so the chunk sizes below are chosen around that limit.
  ASSERT_EQ(slice.Start(f.multi, 10, -1), ranger::SUCCESSED);
  EXPECT_TRUE(slice.OnData("abcdef", 6));
  EXPECT_EQ(slice.cached_bytes(), 6);
  EXPECT_EQ(slice.bytes_on_disk(), 0);
  EXPECT_TRUE(slice.OnData("ghijk", 5));  // does not fit: the cache is written first
  EXPECT_EQ(slice.bytes_on_disk(), 6);
  EXPECT_EQ(slice.cached_bytes(), 5);
  EXPECT_TRUE(slice.OnData(std::string(25, 'z').data(), 25));  // larger than the cache: direct
  // 36 is the 6 bytes flushed earlier, plus the 5 cached bytes written before the big chunk, plus
  // the 25 written directly.
  EXPECT_EQ(slice.bytes_on_disk(), 36);
  EXPECT_EQ(slice.cached_bytes(), 0);
  EXPECT_TRUE(slice.OnData("12", 2));
  EXPECT_TRUE(f.manager->FlushAllSlices());
  EXPECT_TRUE(f.Tmp().substr(100, 38) == "abcdefghijk" + std::string(25, 'z') + "12");
  // Marking the slice completed lets Stop keep its 38 bytes rather than drop them.
  slice.status = ranger::Slice::kCompleted;
  EXPECT_EQ(slice.Stop(f.multi), ranger::SUCCESSED);
  EXPECT_EQ(slice.bytes_on_disk(), 38);
}

TEST(SliceTest, StopKeepsOrDropsByPolicy) {
  struct Case {
    int policy;
    int32_t status;
    int64_t kept;
  } cases[] = {
      {0, ranger::Slice::kDownloading, 0}, {0, ranger::Slice::kFailed, 0},
      {1, ranger::Slice::kDownloading, 4}, {1, ranger::Slice::kFailed, 0},
      {0, ranger::Slice::kEndedWithoutEnd, 4}, {1, ranger::Slice::kCompleted, 4},
  };
  // A fresh fixture per case keeps one case's written bytes out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.policy << "/" << c.status);
    Fixture f;
    f.options.partial_slice_policy = c.policy;
    auto& slice = *f.manager->slices()[0];
    ASSERT_EQ(slice.Start(f.multi, 1024, -1), ranger::SUCCESSED);
    ASSERT_TRUE(slice.OnData("data", 4));
    slice.status = c.status;
    EXPECT_EQ(slice.Stop(f.multi), ranger::SUCCESSED);
    // A kept count of 4 means the "data" chunk survived Stop; 0 means it was dropped.
    EXPECT_EQ(slice.received(), c.kept);
    EXPECT_EQ(slice.curl(), nullptr);
  }
}

TEST(SliceTest, ZeroCacheWritesStraightThrough) {
  Fixture f;
  auto& slice = *f.manager->slices()[0];
  ASSERT_EQ(slice.Start(f.multi, 0, -1), ranger::SUCCESSED);
  EXPECT_TRUE(slice.OnData("xy", 2));
  EXPECT_EQ(slice.bytes_on_disk(), 2);
  EXPECT_TRUE(f.Tmp().substr(0, 2) == "xy");
  slice.status = ranger::Slice::kCompleted;
  slice.Stop(f.multi);
}

TEST(SliceTest, ClosedWriterRefusesBytes) {
  Fixture f;
  auto& slice = *f.manager->slices()[0];
  f.manager->writer()->Close();
  EXPECT_FALSE(slice.OnData("xy", 2));
  // With the writer closed, a real chunk fails but an empty one still succeeds.
  EXPECT_TRUE(slice.OnData("", 0));
}

}  // namespace
