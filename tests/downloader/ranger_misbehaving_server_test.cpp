// The downloader against a server that stalls, resets, omits headers,
// answers ranges with error pages, trickles, sends more than announced or
// changes the file between runs; and the digest computed while it arrives.
#include "downloader/ranger.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "download_test_util.h"
#include "platform/curl_transport.h"
#include "platform/file_io.h"
#include "platform/request_budget.h"
#include "support/holding_listener.h"
#include "support/installer_program.h"
#include "support/misbehaving_server.h"
#include "support/tmpfs_mount.h"
#include "support/test_sysroot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using download_test::MiB;

struct Env : download_test::ServedMachine {
  std::string data;
  std::unique_ptr<testing_support::MisbehavingServer> server;
  ranger::Ranger r;

  explicit Env(size_t size = 300 * 1024) {
    data = download_test::Payload(size, 3);
    download_test::WriteBytes(www / "f.bin", data);
    server = std::make_unique<testing_support::MisbehavingServer>(www, 60);
    verbose.Attach(r);
  }
  std::shared_future<ranger::Result> Start(const std::string& mode) {
    return r.start(server->Url(mode, "f.bin"), "C:\\Downloads\\f.bin", nullptr, nullptr, nullptr);
  }
  ranger::Result Get(const std::string& mode, std::chrono::seconds limit = 30s) {
    auto future = Start(mode);
    if (future.wait_for(limit) != std::future_status::ready) {
      r.stop();
      ADD_FAILURE() << "download did not end in time";
      future.wait();
    }
    return future.get();
  }
  // Starts a slow download in 64 KiB slices and stops it once 200 KiB
  // have arrived.
  void Interrupt(const std::string& mode) {
    r.set_thread_num(1);
    r.options().slice_policy = 1;
    r.options().slice_policy_value = 64 * 1024;
    auto done = std::make_shared<std::atomic<int64_t>>(0);
    auto future = r.start(server->Url(mode, "f.bin"), "C:\\Downloads\\f.bin", nullptr,
                          [done](int64_t, int64_t received) { *done = received; }, nullptr);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (*done < 200 * 1024 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    r.stop();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(future.get(), ranger::CANCELED);
    ASSERT_TRUE(fs::exists(Host(".rgindex")));
  }
  nlohmann::json Index() { return nlohmann::json::parse(download_test::ReadBytes(Host(".rgindex")).substr(29)); }
  int64_t Recorded() {
    const nlohmann::json doc = Index();
    int64_t sum = 0;
    for (const auto& s : doc["slices"]) sum += s["capacity"].get<int64_t>();
    return sum;
  }
  fs::path Host(const std::string& suffix = "") { return sysroot.Host("C:\\Downloads\\f.bin" + suffix); }
};

TEST(RangerMisbehavingServerTest, StallTriggersLowSpeedLimitThenGivesUp) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  env.r.options().min_speed = 1000;
  env.r.options().min_speed_duration = 1;
  env.r.options().slice_max_failed_times = 2;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(env.Get("stall"), ranger::SLICE_DOWNLOAD_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(env.Logged().find("Re-download slice<1>.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.Host()));
}

TEST(RangerMisbehavingServerTest, StopDuringStallIsCanceled) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  auto future = env.r.start(env.server->Url("stall", "f.bin"), "C:\\Downloads\\f.bin", nullptr, nullptr, nullptr);
  std::this_thread::sleep_for(500ms);
  env.r.stop();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), ranger::CANCELED);
}

// A program started while slices wait on a stalled server (a setup, the
// store client) inherits none of the downloader's connections.
TEST(RangerMisbehavingServerTest, ConnectionsAreNotInheritedByPrograms) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  auto future = env.r.start(env.server->Url("stall", "f.bin"), "C:\\Downloads\\f.bin", nullptr, nullptr, nullptr);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(env.Host(".ranger")); }, 20s)) << env.Logged();
  std::this_thread::sleep_for(300ms);  // the slices connect and stall
  int total = 0;
  EXPECT_EQ(testing_support::InheritableTcpSockets(&total), std::vector<std::string>{});
  EXPECT_GT(total, 0);  // the transfer's connection is there to be looked at
  env.r.stop();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
}

TEST(RangerMisbehavingServerTest, ResetMidBodyIsRetried) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  EXPECT_EQ(env.Get("reset"), ranger::SUCCESSED);
  EXPECT_NE(env.Logged().find("Re-download slice<1>.\n"), std::string::npos);
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == env.data);
}

TEST(RangerMisbehavingServerTest, NoContentLengthNeedsAHash) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  EXPECT_EQ(env.Get("nolength"), ranger::NOT_CLEARLY_RESULT);
  EXPECT_NE(env.Logged().find("File size: -1.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.Host()));
  download_test::WriteBytes(env.www / "copy.bin", env.data);
  env.r.options().hash_value = download_test::Md5OfFile(env.www / "copy.bin");
  EXPECT_EQ(env.Get("nolength"), ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == env.data);
}

TEST(RangerMisbehavingServerTest, HeadRefusedUnlessFileInfoByGet) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  EXPECT_EQ(env.Get("nohead"), ranger::FETCH_FILE_INFO_FAILED);
  EXPECT_NE(env.Logged().find("HTTP response code error, code: 405.\n"), std::string::npos);
  env.r.options().fetch_file_info_head = false;
  EXPECT_EQ(env.Get("nohead"), ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == env.data);
}

TEST(RangerMisbehavingServerTest, ErrorPageOnRangesIsNeverWritten) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  EXPECT_EQ(env.Get("503range"), ranger::SLICE_DOWNLOAD_FAILED);
  EXPECT_NE(env.Logged().find("refused response: HTTP 503"), std::string::npos);
  EXPECT_TRUE(download_test::ReadBytes(env.Host(".ranger")) == std::string(env.data.size(), '\0'));
}

TEST(RangerMisbehavingServerTest, ChangedSizeBetweenRunsStartsAfresh) {
  Env env(2 * MiB);
  ASSERT_TRUE(env.server->ok());
  env.r.set_thread_num(2);
  env.r.options().slice_policy = 1;
  env.r.options().slice_policy_value = 512 * 1024;
  env.r.options().partial_slice_policy = 1;
  auto future = env.r.start(env.server->Url("slow", "f.bin"), "C:\\Downloads\\f.bin", nullptr, nullptr, nullptr);
  std::this_thread::sleep_for(400ms);
  env.r.stop();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(future.get(), ranger::CANCELED);
  ASSERT_TRUE(fs::exists(env.Host(".rgindex")));

  std::string changed = download_test::Payload(MiB + 5, 9);
  download_test::WriteBytes(env.www / "f.bin", changed);
  EXPECT_EQ(env.Get("slow"), ranger::SUCCESSED);
  EXPECT_NE(env.Logged().find("File size has changed, tmp file expired: 2097152 -> 1048581.\n"), std::string::npos);
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == changed);
}

}  // namespace

namespace {

TEST(RangerMisbehavingServerTest, BytesPastASliceFailItAndNeverLand) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  env.r.set_thread_num(3);
  env.r.options().slice_policy = 1;
  env.r.options().slice_policy_value = 100 * 1024;
  env.r.options().partial_slice_policy = 1;
  EXPECT_EQ(env.Get("overlong"), ranger::SLICE_DOWNLOAD_FAILED);
  EXPECT_NE(env.Logged().find("received bytes past its end"), std::string::npos);
  std::string tmp = download_test::ReadBytes(env.Host(".ranger"));
  ASSERT_EQ(tmp.size(), env.data.size());
  size_t foreign = 0;
  for (size_t i = 0; i < tmp.size(); ++i) {
    if (tmp[i] != '\0' && tmp[i] != env.data[i]) ++foreign;
  }
  EXPECT_EQ(foreign, 0u);
}

}  // namespace

namespace {

// A server that accepts and never answers: the file-info request (HEAD, or
// GET when HEAD is not used) ends by its low-speed limit, so the run fails
// instead of hanging; the limit follows timing_scale.
TEST(RangerMisbehavingServerTest, SilentServerFailsTheFileInfoRequestInBoundedTime) {
  Env env;
  ASSERT_TRUE(env.server->ok());
  env.sysroot.WriteJson("settings.json", {{"timing_scale", 0.02}});  // 30 s read limit -> 0.6 s
  for (bool head : {true, false}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    env.r.options().fetch_file_info_head = head;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(env.Get("silent", 20s), ranger::FETCH_FILE_INFO_FAILED);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);  // two attempts of 0.6 s each
    EXPECT_LT(took, 10s);
    EXPECT_NE(env.Logged().find("curl_easy_perform failed, CURLcode: 28("), std::string::npos);
    EXPECT_FALSE(fs::exists(env.Host()));
  }
  // A stop still ends a request that is waiting for its answer.
  env.sysroot.WriteJson("settings.json", {{"timing_scale", 1}});
  auto future = env.r.start(env.server->Url("silent", "f.bin"), "C:\\Downloads\\f.bin", nullptr, nullptr, nullptr);
  std::this_thread::sleep_for(300ms);
  env.r.stop();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), ranger::CANCELED);
}

// The file grew after its size was read: every ranged answer names another
// total. The run must fail and leave nothing to resume, never report a cut
// file as complete.
TEST(RangerMisbehavingServerTest, ContentRangeTotalOtherThanTheFileSizeFailsAndDropsTheBytes) {
  Env env(2 * MiB);
  ASSERT_TRUE(env.server->ok());
  env.r.set_thread_num(3);
  env.r.options().slice_policy = 1;
  env.r.options().slice_policy_value = 256 * 1024;
  EXPECT_EQ(env.Get("grown"), ranger::SLICE_DOWNLOAD_FAILED);
  EXPECT_NE(env.Logged().find("remote file size changed: 2097152, was 2096152"), std::string::npos) << env.Logged();
  EXPECT_FALSE(fs::exists(env.Host()));
  EXPECT_FALSE(fs::exists(env.Host(".ranger")));
  EXPECT_FALSE(fs::exists(env.Host(".rgindex")));
  // Once the sizes agree again the download succeeds from nothing.
  EXPECT_EQ(env.Get("file"), ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == env.data);
}

// The file changed to other bytes of the same size between two runs: the
// resumed run mixes both and fails its hash check, which drops the bytes, so
// the next run downloads the new file whole instead of failing for ever.
TEST(RangerMisbehavingServerTest, SameSizeChangeBetweenRunsEndsInTheNewFile) {
  Env env(MiB);
  ASSERT_TRUE(env.server->ok());
  // Stopped once some of the old bytes are stored, so the next run mixes.
  env.Interrupt("slow");
  ASSERT_GT(env.Recorded(), 0);

  std::string changed = download_test::Payload(MiB, 11);
  download_test::WriteBytes(env.www / "f.bin", changed);
  env.r.options().hash_value = download_test::Md5OfFile(env.www / "f.bin");
  EXPECT_EQ(env.Get("slow"), ranger::HASH_VERIFY_NOT_PASS);
  EXPECT_NE(env.Logged().find("Load exist slice success.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.Host()));
  EXPECT_FALSE(fs::exists(env.Host(".rgindex")));
  EXPECT_FALSE(fs::exists(env.Host(".ranger")));
  EXPECT_EQ(env.Get("slow"), ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == changed);
}

}  // namespace

namespace {

TEST(RangerMisbehavingServerTest, SlicesFinishingOutOfOrderGiveTheFilesDigest) {
  Env env(600 * 1024);
  ASSERT_TRUE(env.server->ok());
  env.r.options().keep_digest = true;
  env.r.set_thread_num(4);
  env.r.options().slice_policy = 1;
  env.r.options().slice_policy_value = 100 * 1024;
  ASSERT_EQ(env.Get("lagfirst"), ranger::SUCCESSED);
  ASSERT_TRUE(download_test::ReadBytes(env.Host()) == env.data);
  EXPECT_EQ(env.r.last_digest(), download_test::Md5OfFile(env.Host()));
  EXPECT_FALSE(env.r.last_run_resumed());
  // The later slices were written first and had to be read back.
  const std::string log = env.Logged();
  const size_t at = log.find("Hash computed while downloading, ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("Hash computed while downloading, 0 bytes read back"), std::string::npos) << log;
}

TEST(RangerMisbehavingServerTest, ResumedDownloadHashesTheStoredBytesToo) {
  Env env(MiB);
  ASSERT_TRUE(env.server->ok());
  env.r.options().keep_digest = true;
  env.Interrupt("slow");
  ASSERT_GT(env.Recorded(), 0);
  ASSERT_EQ(env.Get("slow"), ranger::SUCCESSED);
  EXPECT_NE(env.Logged().find("Load exist slice success.\n"), std::string::npos);
  EXPECT_TRUE(env.r.last_run_resumed());
  ASSERT_TRUE(download_test::ReadBytes(env.Host()) == env.data);
  EXPECT_EQ(env.r.last_digest(), download_test::Md5OfFile(env.Host()));
}

TEST(RangerMisbehavingServerTest, CorruptedStoredByteIsCaught) {
  for (bool expected_hash : {false, true}) {
    SCOPED_TRACE(expected_hash ? "with an expected hash" : "digest only");
    Env env(MiB);
    ASSERT_TRUE(env.server->ok());
    env.r.options().keep_digest = true;
    const std::string good_md5 = download_test::Md5OfFile(env.www / "f.bin");
    env.Interrupt("slow");
    ASSERT_GT(env.Recorded(), 1000);
    std::string tmp = download_test::ReadBytes(env.Host(".ranger"));
    tmp[1000] = static_cast<char>(tmp[1000] ^ 0x20);
    download_test::WriteBytes(env.Host(".ranger"), tmp);
    if (expected_hash) {
      env.r.options().hash_value = good_md5;
      EXPECT_EQ(env.Get("slow"), ranger::HASH_VERIFY_NOT_PASS);
      EXPECT_NE(env.Logged().find("Hash check not pass.\n"), std::string::npos);
      EXPECT_FALSE(fs::exists(env.Host()));
      EXPECT_EQ(env.r.last_digest(), "");
    } else {
      ASSERT_EQ(env.Get("slow"), ranger::SUCCESSED);
      EXPECT_EQ(env.r.last_digest(), download_test::Md5OfFile(env.Host()));
      EXPECT_NE(env.r.last_digest(), good_md5);
    }
  }
}

// The size the file's publisher announced is the most that is written,
// whatever the server says or sends.
TEST(RangerMisbehavingServerTest, NothingIsWrittenPastTheSizeLimit) {
  struct Case {
    const char* mode;
    int64_t under;  // the limit is the file size minus this
    ranger::Result result;
    const char* logged;
  };
  const Case cases[] = {
      {"file", 1, ranger::FETCH_FILE_INFO_FAILED, "File size exceeds the limit: 307200 > 307199.\n"},
      {"nolength", 1000, ranger::NOT_CLEARLY_RESULT, "received more than the size limit 306200.\n"},
      {"file", 0, ranger::SUCCESSED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " under " + std::to_string(c.under));
    Env env(300 * 1024);
    ASSERT_TRUE(env.server->ok());
    const int64_t limit = static_cast<int64_t>(env.data.size()) - c.under;
    env.r.options().size_limit = limit;
    EXPECT_EQ(env.Get(c.mode), c.result);
    EXPECT_NE(env.Logged().find(c.logged), std::string::npos) << env.Logged();
    for (const char* suffix : {"", ".ranger"}) {
      std::error_code ec;
      if (fs::exists(env.Host(suffix))) {
        EXPECT_LE(static_cast<int64_t>(fs::file_size(env.Host(suffix), ec)), limit);
      }
    }
    EXPECT_EQ(fs::exists(env.Host()), c.result == ranger::SUCCESSED);
  }
}

TEST(RangerMisbehavingServerTest, TricklingServerEndsByTheScaledLowSpeedLimit) {
  Env env(64 * 1024);
  ASSERT_TRUE(env.server->ok());
  env.sysroot.WriteJson("settings.json", {{"timing_scale", 0.1}});  // 30 s -> 3 s
  env.r.options().min_speed = 1024;
  env.r.options().min_speed_duration = 30;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(env.Get("trickle"), ranger::SLICE_DOWNLOAD_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(env.Logged().find("Slice<1> download failed 28("), std::string::npos) << env.Logged();
  EXPECT_FALSE(fs::exists(env.Host()));
  // A server that keeps up passes under the same limit, even after a pause
  // longer than the limit's window.
  env.sysroot.WriteJson("settings.json", {{"timing_scale", 0.01}});  // 30 s -> 2 s, the floor
  env.data = download_test::Payload(2 * MiB, 4);
  download_test::WriteBytes(env.www / "f.bin", env.data);
  auto future = env.Start("slow");
  std::this_thread::sleep_for(300ms);
  env.r.pause();
  std::this_thread::sleep_for(2500ms);
  env.r.resume();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), ranger::SUCCESSED) << env.Logged();
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == env.data);
}

TEST(RangerMisbehavingServerTest, ChangedValidatorBetweenRunsStartsFromNothing) {
  Env env(MiB);
  ASSERT_TRUE(env.server->ok());
  env.r.options().keep_digest = true;
  env.Interrupt("validated");
  ASSERT_FALSE(env.Index()["etag"].get<std::string>().empty());
  const std::string changed = download_test::Payload(MiB, 12);
  std::this_thread::sleep_for(20ms);  // another modification time
  download_test::WriteBytes(env.www / "f.bin", changed);
  ASSERT_EQ(env.Get("validated"), ranger::SUCCESSED);
  EXPECT_NE(env.Logged().find("Validator has changed, tmp file expired: "), std::string::npos);
  EXPECT_FALSE(env.r.last_run_resumed());
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == changed);
  EXPECT_EQ(env.r.last_digest(), download_test::Md5OfFile(env.Host()));
}

// HEAD does not tell that the file changed; the resumed ranges carry the
// stored validator in If-Range, the server answers with the whole new file,
// and the run starts again from nothing instead of mixing the versions.
TEST(RangerMisbehavingServerTest, IfRangeOfAChangedFileRestartsTheDownload) {
  Env env(MiB);
  ASSERT_TRUE(env.server->ok());
  env.r.options().keep_digest = true;
  env.Interrupt("validated");
  const std::string changed = download_test::Payload(MiB, 13);
  std::this_thread::sleep_for(20ms);
  download_test::WriteBytes(env.www / "f.bin", changed);
  download_test::WriteBytes(env.www / "f.bin.novalidators", "");
  ASSERT_EQ(env.Get("validated"), ranger::SUCCESSED);
  const std::string log = env.Logged();
  EXPECT_NE(log.find("Load exist slice success.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("remote file has changed: the whole file came for a range.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Remote file has changed, download again from the beginning.\n"), std::string::npos);
  EXPECT_TRUE(download_test::ReadBytes(env.Host()) == changed);
  EXPECT_EQ(env.r.last_digest(), download_test::Md5OfFile(env.Host()));
}

}  // namespace

namespace {

// Peak resident size of this process, in bytes.
int64_t PeakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// Servers that send zeros for as long as the client reads: the size limit
// (the size the caller was given) caps what reaches the disk, and nothing
// in memory grows with what the server announces.
TEST(RangerMisbehavingServerTest, NeverTakesMoreThanTheSizeLimitFromAnEndlessServer) {
  struct Case {
    const char* mode;
    ranger::Result result;
  } cases[] = {
      {"huge", ranger::FETCH_FILE_INFO_FAILED},  // announces 2^62 bytes
      {"endless", ranger::NOT_CLEARLY_RESULT},   // no size, ignores ranges
  };
  constexpr int64_t kLimit = MiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Env env;
    ASSERT_TRUE(env.server->ok());
    env.r.options().size_limit = kLimit;
    std::atomic<int64_t> largest{0};
    std::atomic<bool> running{true};
    std::thread watcher([&] {
      while (running) {
        const auto size = static_cast<int64_t>(platform::AllocatedBytes(env.Host(".ranger")));
        if (size > largest) largest = size;
        std::this_thread::sleep_for(2ms);
      }
    });
    EXPECT_EQ(env.Get(c.mode, 60s), c.result) << env.Logged();
    running = false;
    watcher.join();
    EXPECT_FALSE(fs::exists(env.Host()));
    EXPECT_LE(largest.load(), kLimit);
    if (fs::exists(env.Host(".ranger"))) {
      EXPECT_LE(static_cast<int64_t>(fs::file_size(env.Host(".ranger"))), kLimit);
    }
    EXPECT_LT(PeakResidentBytes(), int64_t{1} << 30);
  }
}

// The temporary file on a full disk: the run fails and keeps the system's
// reason for its caller.
TEST(RangerMisbehavingServerTest, AFullDiskIsReportedWithTheSystemsReason) {
  Env env(MiB);
  ASSERT_TRUE(env.server->ok());
  testing_support::TmpfsMount disk(env.sysroot.Host("C:\\Downloads"), 256 * 1024);
  ASSERT_TRUE(disk.ok());
  env.r.options().slice_max_failed_times = 1;
  EXPECT_NE(env.Get("file"), ranger::SUCCESSED);
  EXPECT_EQ(env.r.last_system_error(), ENOSPC) << env.Logged();
  EXPECT_FALSE(fs::exists(env.Host()));
}

// A request follows up to ten redirects; the eleventh ends it, and with it
// the run.
TEST(RangerMisbehavingServerTest, RedirectsAreFollowedUpToTenARequest) {
  struct Case {
    const char* mode;
    ranger::Result result;
    bool loop;
  } cases[] = {
      {"hop10", ranger::SUCCESSED, false},
      {"hop11", ranger::FETCH_FILE_INFO_FAILED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Env env;
    ASSERT_TRUE(env.server->ok());
    EXPECT_EQ(env.Get(c.mode), c.result) << env.Logged();
    EXPECT_EQ(env.r.last_run_redirect_loop(), c.loop);
    if (c.result == ranger::SUCCESSED) {
      EXPECT_EQ(download_test::ReadBytes(env.Host()), env.data);
    }
  }
}

// A server that redirects without end: the run ends at the first request
// that meets more than ten redirects, asks nothing again (no second
// file-information request, no slice started or retried after it) and says
// why. The requests are counted at the server.
TEST(RangerMisbehavingServerTest, ARedirectLoopEndsTheRunWithoutAskingAgain) {
  constexpr int kSlices = 4;
  struct Case {
    const char* mode;
    ranger::Result result;
    int most_requests;
    const char* line;
  } cases[] = {
      // The file-information request loops.
      {"loop", ranger::FETCH_FILE_INFO_FAILED, platform::kMaxRedirects + 1, "more than 10 redirects"},
      // The file information arrives; every slice's request loops. Only the
      // slices started at once have asked.
      {"getloop", ranger::SLICE_DOWNLOAD_FAILED, kSlices * (platform::kMaxRedirects + 1),
       "met more than 10 redirects, the run ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Env env(MiB);
    ASSERT_TRUE(env.server->ok());
    env.r.set_thread_num(kSlices);
    env.r.options().slice_policy = 1;
    env.r.options().slice_policy_value = MiB / kSlices;
    EXPECT_EQ(env.Get(c.mode, 60s), c.result) << env.Logged();
    EXPECT_TRUE(env.r.last_run_redirect_loop());
    const int requests = env.server->Requests(c.mode);
    EXPECT_GT(requests, platform::kMaxRedirects);
    EXPECT_LE(requests, c.most_requests);
    EXPECT_NE(env.Logged().find(c.line), std::string::npos) << env.Logged();
    EXPECT_EQ(env.Logged().find("Re-download"), std::string::npos) << env.Logged();
    EXPECT_FALSE(fs::exists(env.Host()));
  }
}

// One budget over several runs of the same file, as the install's tries
// share it: a server that sends every GET through 10 redirects and then
// answers 503 gets no more requests than the budget (each hop one) and the
// file-information requests that succeeded (given back), however many
// slices ask at once; once a request is refused the run ends and the next
// one asks nothing.
TEST(RangerMisbehavingServerTest, ARequestBudgetBoundsTheRequestsOfEveryRun) {
  constexpr int64_t kBudget = 60;
  constexpr int kSlices = 4;
  constexpr int kRuns = 15;
  Env env(MiB);
  ASSERT_TRUE(env.server->ok());
  auto budget = std::make_shared<platform::RequestBudget>(kBudget);
  env.r.set_thread_num(kSlices);
  env.r.options().slice_policy = 1;
  env.r.options().slice_policy_value = MiB / kSlices;
  env.r.options().request_budget = budget;
  int runs = 0;
  while (runs < kRuns && !budget->spent()) {
    ++runs;
    EXPECT_NE(env.Get("deep10", 60s), ranger::SUCCESSED);
  }
  EXPECT_TRUE(budget->spent()) << env.Logged();
  EXPECT_LT(runs, kRuns);
  // The server counts a request once it has read it, which may come after
  // the run's end: every request the runs sent is waited for.
  const int64_t sent = budget->sent();
  testing_support::WaitUntil([&] { return env.server->Requests("deep") >= sent; }, 30s);
  const int requests = env.server->Requests("deep");
  EXPECT_GT(requests, platform::kMaxRedirects + 1);
  EXPECT_LE(requests, kBudget + runs);
  EXPECT_NE(env.Logged().find("The request budget is spent, the run ends."), std::string::npos) << env.Logged();
  EXPECT_FALSE(env.r.last_run_redirect_loop());

  // Spent: the next run sends nothing at all.
  EXPECT_EQ(env.Get("deep10", 60s), ranger::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(budget->sent(), sent);
  EXPECT_NE(env.Logged().find("the request budget is spent"), std::string::npos) << env.Logged();
}

// Requests that delivered their part are given back: a sound download
// sends more requests than a small budget holds (the file information
// through two redirects, then each slice) and still arrives whole.
TEST(RangerMisbehavingServerTest, ASoundDownloadGivesItsRequestsBack) {
  constexpr int64_t kBudget = 5;
  constexpr int kSlices = 8;
  Env env(MiB);
  ASSERT_TRUE(env.server->ok());
  auto budget = std::make_shared<platform::RequestBudget>(kBudget);
  env.r.set_thread_num(2);
  env.r.options().slice_policy = 1;
  env.r.options().slice_policy_value = MiB / kSlices;
  env.r.options().request_budget = budget;
  EXPECT_EQ(env.Get("hop2"), ranger::SUCCESSED) << env.Logged();
  EXPECT_EQ(download_test::ReadBytes(env.Host()), env.data);
  EXPECT_FALSE(budget->spent());
  EXPECT_GE(budget->sent(), 3 + kSlices);
}

}  // namespace
