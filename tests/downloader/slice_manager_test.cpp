/*
 * Tests ranger::SliceManager directly, with no server. It covers how a file size is cut into
 * slices, how the .rgindex resume file is written and reloaded, and how Finish checks the hash and
 * moves the temporary file into place. Fixture gives each case a fresh sysroot and Options aimed
 * at kTarget. Make builds a manager with a redirect URL, sets the size and calls MakeSlices, which
 * also creates the .ranger file at that size. Tests feed bytes through Slice::OnData and set
 * status by hand, call FlushIndexFile, LoadExistSlice or Finish, inspect the files, and end each
 * manager with Release.
 */
#include "downloader/slice_manager.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "download_test_util.h"
#include "support/test_sysroot.h"

namespace {

using ranger::SliceManager;

constexpr char kTarget[] = "C:\\Downloads\\pkg.bin";

struct Fixture {
  testing_support::TestSysroot sysroot;
  ranger::Options options;
  Fixture() {
    options.url = "http://127.0.0.1:1/pkg.bin";
    options.target_file_path = kTarget;
    options.stop_event->Reset();
  }
  std::shared_ptr<SliceManager> Make(int64_t size, bool ranges = true) {
    // The second argument is the redirect URL; it comes back as redirect_url in the written index.
    auto m = std::make_shared<SliceManager>(options, "http://127.0.0.1:1/real/pkg.bin");
    m->set_file_size(size);
    // Passing false for ranges yields a single slice with no end: {0, -1}.
    EXPECT_EQ(m->MakeSlices(ranges), ranger::SUCCESSED);
    return m;
  }
};

std::vector<std::pair<int64_t, int64_t>> Bounds(SliceManager& m) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (auto& s : m.slices()) out.emplace_back(s->begin(), s->end());
  return out;
}

// Policy 0 keeps up to 15 MiB as one slice; above that it cuts 10 MiB slices, so 15 MiB + 1 ends
// with a 5 MiB + 1 slice. Policy 1 takes a fixed size: 4 on 10 bytes gives 4, 4, 2. Policy 2 takes
// a count: 3 on 10 bytes gives 3, 3, 4, with the last slice taking the rest. A count of 11 on 10
// bytes and the unknown policy 5 give no slices. No ranges or a size of -1 give one open slice.
TEST(SliceManagerTest, SlicePolicies) {
  constexpr int64_t MiB = 1048576;
  struct Case {
    int policy;
    int64_t value;
    int64_t size;
    bool ranges;
    std::vector<std::pair<int64_t, int64_t>> bounds;
  } cases[] = {
      {0, 0, 15 * MiB, true, {{0, 15 * MiB - 1}}},
      {0, 0, 15 * MiB + 1, true, {{0, 10 * MiB - 1}, {10 * MiB, 15 * MiB}}},
      {0, 0, 22 * MiB, true, {{0, 10 * MiB - 1}, {10 * MiB, 20 * MiB - 1}, {20 * MiB, 22 * MiB - 1}}},
      {1, 4, 10, true, {{0, 3}, {4, 7}, {8, 9}}},
      {2, 3, 10, true, {{0, 2}, {3, 5}, {6, 9}}},
      {2, 11, 10, true, {}},
      {5, 0, 10, true, {}},
      {0, 0, 10, false, {{0, -1}}},
      {0, 0, -1, true, {{0, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.policy << "/" << c.value << "/" << c.size);
    Fixture f;
    f.options.slice_policy = c.policy;
    f.options.slice_policy_value = c.value;
    auto m = f.Make(c.size, c.ranges);
    EXPECT_EQ(Bounds(*m), c.bounds);
    // Slices with an end are numbered by position from 1; the open-ended slice has index 0.
    for (auto& s : m->slices()) EXPECT_EQ(s->index(), s->has_end() ? &s - &m->slices()[0] + 1 : 0);
    // The temporary file is pre-sized to the file size, or to 0 when the size is -1.
    EXPECT_EQ(std::filesystem::file_size(f.sysroot.Host(std::string(kTarget) + ".ranger")),
              static_cast<uintmax_t>(c.size < 0 ? 0 : c.size));
    m->Release();
  }
}

TEST(SliceManagerTest, IndexFileIsHeaderAndCompactSortedJson) {
  Fixture f;
  f.options.slice_policy = 1;
  f.options.slice_policy_value = 6;
  // Slices of 6 on 10 bytes give [0,5] and [6,9]. The 5 bytes fed to slice 1 become its capacity,
  // while slice 2 records 0.
  auto m = f.Make(10);
  m->set_content_md5("abc==");
  ASSERT_TRUE(m->slices()[0]->OnData("12345", 5));
  ASSERT_TRUE(m->FlushIndexFile());
  std::string bytes = download_test::ReadBytes(f.sysroot.Host(std::string(kTarget) + ".rgindex"));
  ASSERT_GT(bytes.size(), 29u);
  EXPECT_EQ(bytes.substr(0, 29), "RANGER:SLICED-DOWNLOADER(2.0)");
  auto doc = nlohmann::json::parse(bytes.substr(29));
  std::string expected =
      R"({"content_md5":"abc==","file_size":10,"redirect_url":"http://127.0.0.1:1/real/pkg.bin",)"
      R"("slices":[{"begin":0,"capacity":5,"end":5,"index":1},{"begin":6,"capacity":0,"end":9,"index":2}],)"
      R"("target_tmp_file_path":"C:\\Downloads\\pkg.bin.ranger","update_time":)" +
      std::to_string(doc["update_time"].get<int64_t>()) + R"(,"url":"http://127.0.0.1:1/pkg.bin"})";
  EXPECT_EQ(bytes.substr(29), expected);
  EXPECT_NEAR(doc["update_time"].get<double>(), static_cast<double>(time(nullptr)), 5);
  // No .rgindex.tmp may be left behind once the flush returns.
  EXPECT_FALSE(std::filesystem::exists(f.sysroot.Host(std::string(kTarget) + ".rgindex.tmp")));
  m->Release();
}

// Each case first writes a real index in which slice 1 is full (6 bytes) and slice 2 holds 2. It
// then edits the JSON, rewrites it after the header and reloads it with size 10 and MD5 "abc==".
// On success slice 1 is completed, slice 2 is idle with 2 bytes, and 6 + 2 = 8 bytes count as
// downloaded.
TEST(SliceManagerTest, LoadExistSliceAcceptsOnlyTheSameDownload) {
  using Mutate = std::function<void(nlohmann::json&, Fixture&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    ranger::Result expected;
  } cases[] = {
      {"same", [](nlohmann::json&, Fixture&) {}, ranger::SUCCESSED},
      {"no index", [](nlohmann::json& j, Fixture&) { j = nullptr; }, ranger::OPEN_INDEX_FILE_FAILED},
      {"missing member", [](nlohmann::json& j, Fixture&) { j.erase("url"); }, ranger::INVALID_INDEX_FORMAT},
      {"wrong type", [](nlohmann::json& j, Fixture&) { j["file_size"] = "10"; }, ranger::INVALID_INDEX_FORMAT},
      {"size changed", [](nlohmann::json& j, Fixture&) { j["file_size"] = 11; }, ranger::TMP_FILE_EXPIRED},
      {"too old", [](nlohmann::json& j, Fixture& f) {
         f.options.tmp_file_max_age = 60;
         // With tmp_file_max_age at 60, an update_time 61 s older is one second too old.
         j["update_time"] = j["update_time"].get<int64_t>() - 61;
       }, ranger::TMP_FILE_EXPIRED},
      {"md5 changed", [](nlohmann::json& j, Fixture& f) {
         f.options.content_md5_enabled = true;
         // content_md5 is compared only when content_md5_enabled is set; the "md5 ignored" case
         // loads despite the mismatch.
         j["content_md5"] = "other";
       }, ranger::TMP_FILE_EXPIRED},
      {"md5 ignored", [](nlohmann::json& j, Fixture&) { j["content_md5"] = "other"; }, ranger::SUCCESSED},
      {"foreign tmp file", [](nlohmann::json& j, Fixture& f) {
         // This file exists with exactly the expected 10 bytes, yet an index pointing at it is
         // still refused.
         download_test::WriteBytes(f.sysroot.Host("C:\\Windows\\victim.bin"), std::string(10, 'v'));
         j["target_tmp_file_path"] = "C:\\Windows\\victim.bin";
       }, ranger::TMP_FILE_CANNOT_RW},
      {"tmp deleted", [](nlohmann::json&, Fixture& f) {
         std::filesystem::remove(f.sysroot.Host(std::string(kTarget) + ".ranger"));
       }, ranger::TMP_FILE_CANNOT_RW},
      {"tmp size", [](nlohmann::json&, Fixture& f) {
         download_test::WriteBytes(f.sysroot.Host(std::string(kTarget) + ".ranger"), "short");
       }, ranger::TMP_FILE_SIZE_ERROR},
      {"url", [](nlohmann::json& j, Fixture&) { j["url"] = "http://127.0.0.1:1/other"; }, ranger::URL_DIFFERENT},
      {"redirect", [](nlohmann::json& j, Fixture&) { j["redirect_url"] = "http://x/"; },
       ranger::REDIRECT_URL_DIFFERENT},
      {"redirect unchecked", [](nlohmann::json& j, Fixture& f) {
         f.options.check_redirect_url = false;
         j["redirect_url"] = "http://x/";
       }, ranger::SUCCESSED},
      {"overlapping slices", [](nlohmann::json& j, Fixture&) { j["slices"][1]["begin"] = 2; },
       ranger::INVALID_INDEX_FORMAT},
      {"capacity past end", [](nlohmann::json& j, Fixture&) { j["slices"][1]["capacity"] = 9; },
       ranger::INVALID_INDEX_FORMAT},
      {"index far outside any integer", [](nlohmann::json& j, Fixture&) { j["slices"][0]["index"] = 7e40; },
       ranger::INVALID_INDEX_FORMAT},
      {"end at the largest integer", [](nlohmann::json& j, Fixture&) {
         // An end at the int64 maximum cannot have 1 added to it without overflow.
         j["slices"] = {{{"begin", 0}, {"capacity", 0}, {"end", std::numeric_limits<int64_t>::max()}, {"index", 0}}};
       }, ranger::INVALID_INDEX_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.options.slice_policy = 1;
    f.options.slice_policy_value = 6;
    {
      auto m = f.Make(10);
      ASSERT_TRUE(m->slices()[0]->OnData("123456", 6));
      ASSERT_TRUE(m->slices()[1]->OnData("78", 2));
      ASSERT_TRUE(m->FlushIndexFile());
      m->Release();
    }
    auto index_host = f.sysroot.Host(std::string(kTarget) + ".rgindex");
    auto doc = nlohmann::json::parse(download_test::ReadBytes(index_host).substr(29));
    c.mutate(doc, f);
    // A null document stands for no index file, so the file is removed instead of rewritten.
    if (doc.is_null()) {
      std::filesystem::remove(index_host);
    } else {
      download_test::WriteBytes(index_host, "RANGER:SLICED-DOWNLOADER(2.0)" + doc.dump());
    }
    auto m = std::make_shared<SliceManager>(f.options, "http://127.0.0.1:1/real/pkg.bin");
    // The size and content MD5 passed here are compared with the ones stored in the index.
    EXPECT_EQ(m->LoadExistSlice(10, "abc=="), c.expected);
    if (c.expected == ranger::SUCCESSED) {
      ASSERT_EQ(m->slices().size(), 2u);
      EXPECT_EQ(m->slices()[0]->status, ranger::Slice::kCompleted);
      EXPECT_EQ(m->slices()[1]->status, ranger::Slice::kIdle);
      EXPECT_EQ(m->slices()[1]->bytes_on_disk(), 2);
      EXPECT_EQ(m->DownloadedBytes(), 8);
    }
    m->Release();
  }
}

TEST(SliceManagerTest, BadHeaderIsInvalidFormat) {
  Fixture f;
  download_test::WriteBytes(f.sysroot.Host(std::string(kTarget) + ".rgindex"), "RANGER:SLICED-DOWNLOADER(1.0){}");
  auto m = std::make_shared<SliceManager>(f.options, "");
  // The same manager is reused for three loads. A header with another version string is refused
  // before any JSON is read.
  EXPECT_EQ(m->LoadExistSlice(10, ""), ranger::INVALID_INDEX_FORMAT);
  download_test::WriteBytes(f.sysroot.Host(std::string(kTarget) + ".rgindex"), "RANGER:SLICED-DOWNLOADER(2.0){not json");
  EXPECT_EQ(m->LoadExistSlice(10, ""), ranger::INVALID_INDEX_FORMAT);
  // An index nested far too deep is refused before it is built.
  download_test::WriteBytes(f.sysroot.Host(std::string(kTarget) + ".rgindex"),
                            "RANGER:SLICED-DOWNLOADER(2.0){\"slices\":" + std::string(100000, '[') +
                                std::string(100000, ']') + "}");
  EXPECT_EQ(m->LoadExistSlice(10, ""), ranger::INVALID_INDEX_FORMAT);
}

TEST(SliceManagerTest, CheckHashAndFinish) {
  std::string data = "0123456789";
  struct Case {
    const char* name;
    std::string hash;
    int type;
    bool fill;
    ranger::Result expected;
  } cases[] = {
      {"no hash", "", 0, true, ranger::SUCCESSED},
      {"md5 upper case", "781E5E245D69B566979B86E28D23F2C7", 0, true, ranger::SUCCESSED},
      {"sha256", "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882", 3, true, ranger::SUCCESSED},
      {"wrong md5", "00000000000000000000000000000000", 0, true, ranger::HASH_VERIFY_NOT_PASS},
      {"unknown type", "00", 9, true, ranger::CALCULATE_HASH_FAILED},
      {"short", "", 0, false, ranger::SLICE_DOWNLOAD_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.options.hash_value = c.hash;
    f.options.hash_type = c.type;
    auto m = f.Make(10);
    ASSERT_TRUE(m->slices()[0]->OnData(data.data(), c.fill ? 10 : 9));
    // No download loop runs here, so the slice is marked completed by hand before Finish.
    m->slices()[0]->status = ranger::Slice::kCompleted;
    EXPECT_EQ(m->Finish(true, nullptr), c.expected);
    bool done = c.expected == ranger::SUCCESSED;
    // A failed hash check drops the bytes, so no later run resumes them.
    bool kept = !done && c.expected != ranger::HASH_VERIFY_NOT_PASS;
    EXPECT_EQ(std::filesystem::exists(f.sysroot.Host(kTarget)), done);
    EXPECT_EQ(std::filesystem::exists(f.sysroot.Host(std::string(kTarget) + ".rgindex")), kept);
    EXPECT_EQ(std::filesystem::exists(f.sysroot.Host(std::string(kTarget) + ".ranger")), kept);
    if (done) { EXPECT_TRUE(download_test::ReadBytes(f.sysroot.Host(kTarget)) == data); }
    m->Release();
  }
}

TEST(SliceManagerTest, UnknownSizeWithoutHashIsNotClear) {
  Fixture f;
  auto m = f.Make(-1);
  ASSERT_TRUE(m->slices()[0]->OnData("abc", 3));
  m->slices()[0]->status = ranger::Slice::kCompleted;
  // With size -1 and no hash, nothing can confirm the 3 bytes are the whole file, so the result is
  // NOT_CLEARLY_RESULT and no target is made.
  EXPECT_EQ(m->Finish(true, nullptr), ranger::NOT_CLEARLY_RESULT);
  EXPECT_FALSE(std::filesystem::exists(f.sysroot.Host(kTarget)));
  m->Release();
}

TEST(SliceManagerTest, DumpSlicesLines) {
  Fixture f;
  std::string log;
  f.options.verbose_functor = [&](const std::string& s) { log += s; };
  f.options.slice_policy = 1;
  f.options.slice_policy_value = 6;
  auto m = f.Make(10);
  // MakeSlices itself logs one "\r\n"-ended line per slice: index, inclusive range, length, then
  // disk and buffer counts.
  EXPECT_EQ(log, "<1> [0~5] (6), Disk: 0, Buffer: 0\r\n<2> [6~9] (4), Disk: 0, Buffer: 0\r\n");
  m->Release();
}

}  // namespace

namespace {

// However large the announced file, the slice list stays short: slices
// grow instead, and still tile the file.
TEST(SliceManagerTest, SliceCountIsBoundedWhateverTheFileSize) {
  Fixture f;
  f.options.slice_policy = 1;
  f.options.slice_policy_value = 1;
  const int64_t size = 1000000;
  // A slice size of 1 on 1,000,000 bytes would mean a million slices. At most 10000 may exist, and
  // they must tile from 0 to the size.
  auto m = f.Make(size);
  ASSERT_FALSE(m->slices().empty());
  EXPECT_LE(m->slices().size(), 10000u);
  int64_t next = 0;
  for (auto& s : m->slices()) {
    EXPECT_EQ(s->begin(), next);
    // Each slice must begin right after the previous one's end, so any gap or overlap fails here.
    next = s->end() + 1;
  }
  EXPECT_EQ(next, size);
  m->Release();
}

}  // namespace
