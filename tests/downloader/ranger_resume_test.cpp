// A download killed with SIGKILL continues from its resume index.
#include "downloader/ranger.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "download_test_util.h"
#include "support/child_process.h"
#include "support/nginx_fixture.h"
#include "support/test_sysroot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using download_test::MiB;

// A child process downloads 12 MiB in 2 MiB slices while the test polls its index. Once at least
// one slice's worth of bytes is recorded, the child is killed. The test then checks the index
// layout and the temporary file's bytes, and finishes the same download in-process from that
// index.
TEST(RangerResumeTest, KilledDownloadResumesFromIndex) {
  testing_support::TestSysroot sysroot;
  // Flushes every 500 ms instead of 10 s.
  sysroot.WriteJson("settings.json", {{"timing_scale", 0.05}});
  fs::path www = sysroot.path() / "www";
  std::string data = download_test::Payload(12 * MiB, 7);
  download_test::WriteBytes(www / "big.bin", data);
  testing_support::NginxOptions options(www);
  // The rate limit keeps the transfer slow, so the download is still partial when the child is
  // killed.
  options.limit_rate = "1m";
  testing_support::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  const std::string url = nginx.Url("/big.bin");
  const std::string target = "C:\\Downloads\\big.bin";
  // The index sits beside the target with a .rgindex suffix; sysroot.Host turns the Windows-style
  // path into the host file the child writes.
  fs::path index_host = sysroot.Host(target + ".rgindex");

  testing_support::ChildProcess child({(testing_support::BuildDir() / "tests/tools/ranger_get/ranger_get").string(),
                                       url, target, "--threads", "4", "--slice-size", std::to_string(2 * MiB)});
  ASSERT_TRUE(child.started());
  nlohmann::json doc;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int64_t recorded = 0;
  // Polls every 50 ms for up to 10 s, summing each slice's capacity, until 2 MiB (one slice's
  // size) has been flushed.
  while (std::chrono::steady_clock::now() < deadline && recorded < 2 * MiB) {
    std::this_thread::sleep_for(50ms);
    std::string bytes = download_test::ReadBytes(index_host);
    // 29 is the length of the header literal, so an index no longer than that holds no JSON yet
    // and is not parsed.
    if (bytes.size() <= 29) continue;
    doc = nlohmann::json::parse(bytes.substr(29));
    recorded = 0;
    for (auto& s : doc["slices"]) recorded += s["capacity"].get<int64_t>();
  }
  ASSERT_GE(recorded, 2 * MiB) << "no progress recorded in time";
  // SIGKILL leaves the child no chance to clean up, so the files on disk are whatever the last
  // periodic flush wrote.
  ASSERT_NE(child.Signal(SIGKILL, 5s), -1);
  ASSERT_FALSE(fs::exists(sysroot.Host(target)));

  // The index as bytes: header, then compact JSON with sorted keys.
  std::string bytes = download_test::ReadBytes(index_host);
  ASSERT_EQ(bytes.substr(0, 29), "RANGER:SLICED-DOWNLOADER(2.0)");
  doc = nlohmann::json::parse(bytes.substr(29));
  EXPECT_EQ(bytes.substr(29), doc.dump());
  EXPECT_EQ(bytes.substr(29, 16), "{\"content_md5\":\"");
  EXPECT_EQ(doc["file_size"], 12 * MiB);
  EXPECT_EQ(doc["url"], url);
  EXPECT_EQ(doc["redirect_url"], url);
  EXPECT_EQ(doc["target_tmp_file_path"], target + ".ranger");
  // 12 MiB cut into 2 MiB slices gives 6 slices numbered from 1; for example slice 3 spans 4194304
  // to 6291455.
  ASSERT_EQ(doc["slices"].size(), 6u);
  std::vector<int64_t> capacities;
  for (size_t i = 0; i < 6; ++i) {
    auto& s = doc["slices"][i];
    EXPECT_EQ(s["index"], i + 1);
    EXPECT_EQ(s["begin"], static_cast<int64_t>(i) * 2 * MiB);
    EXPECT_EQ(s["end"], static_cast<int64_t>(i + 1) * 2 * MiB - 1);
    capacities.push_back(s["capacity"].get<int64_t>());
    EXPECT_LE(capacities.back(), 2 * MiB);
  }
  // Every recorded byte is already the right byte in the temporary file.
  std::string tmp = download_test::ReadBytes(sysroot.Host(target + ".ranger"));
  ASSERT_EQ(tmp.size(), data.size());
  for (size_t i = 0; i < 6; ++i) {
    size_t begin = i * 2 * MiB;
    // Only the first capacity bytes of each slice are compared, because bytes past that point were
    // not recorded as written.
    EXPECT_EQ(tmp.compare(begin, capacities[i], data, begin, capacities[i]), 0) << "slice " << i + 1;
  }

  ranger::Ranger r;
  r.set_thread_num(4);
  // Policy 1 with a 2 MiB value repeats the child's --slice-size, so the new run's slices match
  // those in the loaded index.
  r.options().slice_policy = 1;
  r.options().slice_policy_value = 2 * MiB;
  std::string log;
  r.options().verbose_functor = [&](const std::string& line) { log += line; };
  auto future = r.start(url, target, nullptr, nullptr, nullptr);
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), ranger::SUCCESSED);
  EXPECT_NE(log.find("Load exist slice success.\n"), std::string::npos);
  for (size_t i = 0; i < 6; ++i) {
    // Finished and untouched slices are skipped. A partial slice must resume at begin plus
    // capacity: slice 2 holding 1 MiB would log "Slice<2>, Range: 3145728-".
    if (capacities[i] == 0 || capacities[i] == 2 * MiB) continue;
    std::string range = "Slice<" + std::to_string(i + 1) + ">, Range: " +
                        std::to_string(i * 2 * MiB + capacities[i]) + "-";
    EXPECT_NE(log.find(range), std::string::npos) << range;
  }
  EXPECT_TRUE(download_test::ReadBytes(sysroot.Host(target)) == data);
  // A successful finish removes the index.
  EXPECT_FALSE(fs::exists(index_host));
}

}  // namespace
