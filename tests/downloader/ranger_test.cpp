/*
 * Runs ranger::Ranger end to end against a local nginx that serves seeded payloads from a test
 * sysroot. The tests cover refused arguments, file-info retries, slicing, redirects, stop, pause
 * and resume, servers that ignore ranges, index reuse with hash checks, and TLS and protocol
 * limits. RangerEnv builds on download_test::ServedMachine: it serves a payload under www, maps a
 * C:\Downloads name to its host path, and attaches the verbose capture that Logged() reads back.
 * Each test makes its own env, server and Ranger. It bounds the shared future from start with
 * Await, then judges the run by the result code, the captured log lines and the files left at the
 * target, .ranger and .rgindex paths.
 */
#include "downloader/ranger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "download_test_util.h"
#include "support/nginx_fixture.h"
#include "support/test_sysroot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using download_test::MiB;

struct RangerEnv : download_test::ServedMachine {
  // www is created up front, so a test that never calls Serve still has a document root for nginx.
  RangerEnv() { fs::create_directories(www); }
  std::string Serve(const std::string& name, size_t size, uint32_t seed = 1) {
    std::string data = download_test::Payload(size, seed);
    download_test::WriteBytes(www / name, data);
    return data;
  }
  // Targets are Windows-style paths under C:\Downloads; sysroot.Host gives the host file behind
  // one.
  fs::path Host(const std::string& name) { return sysroot.Host("C:\\Downloads\\" + name); }
  void Log(ranger::Ranger& r) { verbose.Attach(r); }
};

// Bounds the wait so a hung download fails the test instead of blocking it. UNKNOWN_ERROR is
// returned so the caller's comparison fails too.
ranger::Result Await(std::shared_future<ranger::Result> future, std::chrono::seconds limit = 60s) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "download did not end in time";
    return ranger::UNKNOWN_ERROR;
  }
  return future.get();
}

// Waits until pred() holds, at most `limit`.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The deadline is checked only after pred fails, so a condition that already holds returns
    // true at once; otherwise pred is polled every 10 ms.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each refused start must report the same code through both the future and the callback. An empty
// URL gives INVALID_URL; a '?' in the file name or a path ending in a backslash gives
// INVALID_TARGET_FILE_PATH.
TEST(RangerTest, StartRefusesBadArgumentsThroughFutureAndCallback) {
  RangerEnv env;
  ranger::Ranger r;
  struct Case {
    std::string url;
    std::string target;
    ranger::Result expected;
  } cases[] = {
      {"", "C:\\Downloads\\a.bin", ranger::INVALID_URL},
      {"http://127.0.0.1:1/a", "C:\\Downloads\\a?.bin", ranger::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/a", "C:\\Downloads\\", ranger::INVALID_TARGET_FILE_PATH},
  };
  for (const Case& c : cases) {
    // Starts at -1, so a callback that never fires shows as a mismatch.
    std::atomic<int> called{-1};
    auto future = r.start(c.url, c.target, [&](ranger::Result res) { called = res; }, nullptr, nullptr);
    EXPECT_EQ(Await(future), c.expected);
    EXPECT_EQ(called.load(), c.expected);
  }
  r.stop();  // no run: nothing happens
  r.pause();
  // In these tests 0 is the state whenever nothing runs; 1 is seen while downloading and 2 while
  // paused.
  EXPECT_EQ(r.state(), 0);
}

TEST(RangerTest, FileInfoFailuresAreRetriedOnce) {
  RangerEnv env;
  testing_support::NginxServer nginx(env.www);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  env.Log(r);
  EXPECT_EQ(Await(r.start(nginx.Url("/missing.bin"), "C:\\Downloads\\m.bin", nullptr, nullptr, nullptr)),
            ranger::FETCH_FILE_INFO_FAILED);
  EXPECT_NE(env.Logged().find("HTTP response code error, code: 404.\n"), std::string::npos);
  EXPECT_NE(env.Logged().find("Fetching file size failed, retry...\n"), std::string::npos);
  // Blanks only pass the check, then fail the request.
  EXPECT_EQ(Await(r.start("   ", "C:\\Downloads\\m.bin", nullptr, nullptr, nullptr)),
            ranger::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(r.state(), 0);
}

TEST(RangerTest, EmptyRemoteFileCreatesEmptyTarget) {
  RangerEnv env;
  env.Serve("empty.bin", 0);
  testing_support::NginxServer nginx(env.www);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  // A zero-byte file still ends with an empty target and no leftover .ranger or .rgindex. The
  // forward-slash target path is accepted too.
  EXPECT_EQ(Await(r.start(nginx.Url("/empty.bin"), "C:/Downloads/empty.bin", nullptr, nullptr, nullptr)),
            ranger::SUCCESSED);
  EXPECT_TRUE(fs::exists(env.Host("empty.bin")));
  EXPECT_EQ(fs::file_size(env.Host("empty.bin")), 0u);
  EXPECT_FALSE(fs::exists(env.Host("empty.bin.ranger")));
  EXPECT_FALSE(fs::exists(env.Host("empty.bin.rgindex")));
}

// Whatever stands at the index's name that is not a regular file is a
// damaged index: the download starts over instead of waiting on it or
// reading through a link, and its own index replaces the odd one.
TEST(RangerTest, AnOddFileAtTheIndexStartsTheDownloadOver) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& index, const fs::path& outside)> make;
  } cases[] = {
      {"fifo", [](const fs::path& index, const fs::path&) { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); }},
      {"link", [](const fs::path& index, const fs::path& outside) { fs::create_symlink(outside, index); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangerEnv env;
    std::string data = env.Serve("odd.bin", 3 * MiB, 5);
    testing_support::NginxServer nginx(env.www);
    ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
    fs::create_directories(env.Host("odd.bin").parent_path());
    // An index that would claim the whole file, were it read.
    const fs::path outside = env.sysroot.path() / "outside.rgindex";
    const std::string claimed = "RANGER:SLICED-DOWNLOADER(2.0){}";
    download_test::WriteBytes(outside, claimed);
    c.make(env.Host("odd.bin.rgindex"), outside);
    ranger::Ranger r;
    env.Log(r);
    EXPECT_EQ(Await(r.start(nginx.Url("/odd.bin"), "C:\\Downloads\\odd.bin", nullptr, nullptr, nullptr)),
              ranger::SUCCESSED);
    EXPECT_TRUE(download_test::ReadBytes(env.Host("odd.bin")) == data);
    // The link's target keeps its bytes, so replacing the odd index never wrote through the
    // symlink.
    EXPECT_EQ(download_test::ReadBytes(outside), claimed);
  }
}

TEST(RangerTest, FifteenMebibytesIsOneSlice) {
  RangerEnv env;
  std::string data = env.Serve("one.bin", 15 * MiB);
  testing_support::NginxServer nginx(env.www);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  // Eight threads do not split the file: under the default policy a file of up to 15 MiB stays one
  // slice.
  r.set_thread_num(8);
  env.Log(r);
  std::atomic<int> results{0};
  EXPECT_EQ(Await(r.start(nginx.Url("/one.bin"), "C:\\Downloads\\one.bin", [&](ranger::Result) { ++results; },
                          nullptr, nullptr)),
            ranger::SUCCESSED);
  EXPECT_EQ(results.load(), 1);
  // 15 × 1048576 = 15728640 bytes, so the slice ends at 15728639; no "<2>" line may appear.
  EXPECT_NE(env.Logged().find("<1> [0~15728639] (15728640), Disk: 0, Buffer: 0\r\n"), std::string::npos);
  EXPECT_EQ(env.Logged().find("<2>"), std::string::npos);
  EXPECT_NE(env.Logged().find("Disk cache per slice: 2097152.\n"), std::string::npos);
  EXPECT_TRUE(download_test::ReadBytes(env.Host("one.bin")) == data);
  EXPECT_FALSE(fs::exists(env.Host("one.bin.ranger")));
  EXPECT_FALSE(fs::exists(env.Host("one.bin.rgindex")));
  EXPECT_EQ(r.state(), 0);
}

TEST(RangerTest, SeveralSlicesAboveFifteenMebibytesWithHash) {
  RangerEnv env;
  // 35 MiB + 123 = 36700283 bytes. With the default policy above 15 MiB that is 10 MiB slices, and
  // the fourth slice takes the remainder: 31457280 to 36700282, which is 5 MiB + 123 = 5243003
  // bytes.
  std::string data = env.Serve("many.bin", 35 * MiB + 123);
  testing_support::NginxServer nginx(env.www);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  r.set_thread_num(3);
  r.options().hash_type = 3;
  env.Log(r);
  // A copy is hashed with FileSHA256 before the download starts, and that digest is given with
  // hash_type 3.
  download_test::WriteBytes(env.www / "copy.bin", data);
  std::string sha;
  ASSERT_EQ(ranger::FileSHA256((env.www / "copy.bin").string(), nullptr, &sha), ranger::SUCCESSED);
  r.options().hash_value = sha;
  EXPECT_EQ(Await(r.start(nginx.Url("/many.bin"), "C:\\Downloads\\many.bin", nullptr, nullptr, nullptr)),
            ranger::SUCCESSED)
      << env.Logged();
  std::string log = env.Logged();
  EXPECT_NE(log.find("<4> [31457280~36700282] (5243003)"), std::string::npos) << log;
  EXPECT_NE(log.find("Hash check passed.\n"), std::string::npos);
  EXPECT_TRUE(download_test::ReadBytes(env.Host("many.bin")) == data);
}

TEST(RangerTest, RedirectIsFollowedAndRecorded) {
  RangerEnv env;
  std::string data = env.Serve("real.bin", 3 * MiB);
  testing_support::NginxOptions options{env.www};
  // nginx redirects /old.bin to /real.bin. The log must show the final URL and its size, 3 ×
  // 1048576 = 3145728.
  options.redirects = {{"/old.bin", "/real.bin"}};
  testing_support::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  env.Log(r);
  EXPECT_EQ(Await(r.start(nginx.Url("/old.bin"), "C:\\Downloads\\real.bin", nullptr, nullptr, nullptr)),
            ranger::SUCCESSED);
  EXPECT_NE(env.Logged().find("Redirect URL: " + nginx.Url("/real.bin") + ".\n"), std::string::npos);
  EXPECT_NE(env.Logged().find("File size: 3145728.\n"), std::string::npos);
  EXPECT_TRUE(download_test::ReadBytes(env.Host("real.bin")) == data);
}

TEST(RangerTest, StopEndsCanceledAndKeepsIndex) {
  RangerEnv env;
  // 24 MiB under the default policy splits into 10, 10 and 4 MiB, so the kept index has 3 slices.
  // The 1m rate limit keeps the run going long enough to stop it.
  env.Serve("slow.bin", 24 * MiB);
  testing_support::NginxOptions options{env.www};
  options.limit_rate = "1m";
  testing_support::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  r.set_thread_num(3);
  r.options().partial_slice_policy = 1;
  std::atomic<int64_t> seen{0};
  auto future = r.start(nginx.Url("/slow.bin"), "C:\\Downloads\\slow.bin", nullptr,
                        [&](int64_t, int64_t got) { seen = got; }, nullptr);
  // A second start while the first runs is refused and leaves it alone.
  EXPECT_EQ(Await(r.start(nginx.Url("/slow.bin"), "C:\\Downloads\\x.bin", nullptr, nullptr, nullptr)),
            ranger::ALREADY_DOWNLOADING);
  // Waiting for nonzero progress makes sure bytes exist to be kept when the run stops.
  ASSERT_TRUE(WaitUntil([&] { return seen > 0; }));
  EXPECT_EQ(r.state(), 1);
  auto stopped_at = std::chrono::steady_clock::now();
  r.stop();
  EXPECT_EQ(r.state(), 0);
  EXPECT_EQ(Await(future), ranger::CANCELED);
  // Stop must cut the transfers quickly: the future is ready within 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  EXPECT_FALSE(fs::exists(env.Host("slow.bin")));
  std::string index = download_test::ReadBytes(env.Host("slow.bin.rgindex"));
  ASSERT_GT(index.size(), 29u);
  auto doc = nlohmann::json::parse(index.substr(29));
  ASSERT_EQ(doc["slices"].size(), 3u);
  int64_t kept = 0;
  for (auto& s : doc["slices"]) kept += s["capacity"].get<int64_t>();
  EXPECT_GT(kept, 0);  // partial_slice_policy 1 keeps stopped slices' bytes
}

TEST(RangerTest, StopRightAfterStartIsNotLost) {
  RangerEnv env;
  env.Serve("s.bin", 4 * MiB);
  testing_support::NginxOptions options{env.www};
  options.limit_rate = "1m";
  testing_support::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  auto future = r.start(nginx.Url("/s.bin"), "C:\\Downloads\\s.bin", nullptr, nullptr, nullptr);
  // Stop is called before the run has made any visible progress, and it must still end the run as
  // CANCELED rather than be missed.
  r.stop();
  EXPECT_EQ(Await(future, 10s), ranger::CANCELED);
  EXPECT_EQ(r.state(), 0);
}

TEST(RangerTest, PauseFreezesAndResumeFinishes) {
  RangerEnv env;
  std::string data = env.Serve("p.bin", 3 * MiB);
  testing_support::NginxOptions options{env.www};
  options.limit_rate = "2m";
  testing_support::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  std::mutex mutex;
  std::vector<int64_t> progress, speeds;
  auto future = r.start(
      nginx.Url("/p.bin"), "C:\\Downloads\\p.bin", nullptr,
      [&](int64_t total, int64_t got) {
        EXPECT_EQ(total, 3 * MiB);
        std::lock_guard lock(mutex);
        progress.push_back(got);
      },
      [&](int64_t bytes) {
        std::lock_guard lock(mutex);
        speeds.push_back(bytes);
      });
  // Pause is called only after some bytes have arrived, so the frozen value checked below is past
  // zero.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !progress.empty() && progress.back() > 0;
  }));
  r.pause();
  EXPECT_EQ(r.state(), 2);
  std::this_thread::sleep_for(300ms);  // let the last turn settle
  size_t progress_mark, speed_mark;
  {
    std::lock_guard lock(mutex);
    progress_mark = progress.size();
    speed_mark = speeds.size();
  }
  // While paused, at least 3 more progress reports must repeat the same byte count, and the last
  // speed report must be 0. The 300 ms wait first lets reports already in flight land.
  std::this_thread::sleep_for(2100ms);
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(progress.size(), progress_mark + 3);
    for (size_t i = progress_mark; i < progress.size(); ++i) EXPECT_EQ(progress[i], progress[progress_mark]);
    ASSERT_GE(speeds.size(), speed_mark + 1);
    EXPECT_EQ(speeds.back(), 0);
  }
  r.resume();
  EXPECT_EQ(r.state(), 1);
  EXPECT_EQ(Await(future), ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host("p.bin")) == data);
}

TEST(RangerTest, ServerIgnoringRangesNeverMixesSlices) {
  RangerEnv env;
  std::string data = env.Serve("nr.bin", 1 * MiB);
  testing_support::NginxOptions options{env.www};
  // max_ranges 0 makes nginx ignore Range headers and answer with the whole file and status 200.
  options.max_ranges = 0;
  testing_support::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  {
    // One whole-file slice takes the plain 200 answer.
    ranger::Ranger r;
    EXPECT_EQ(Await(r.start(nginx.Url("/nr.bin"), "C:\\Downloads\\nr.bin", nullptr, nullptr, nullptr)),
              ranger::SUCCESSED);
    EXPECT_TRUE(download_test::ReadBytes(env.Host("nr.bin")) == data);
  }
  {
    // Ranged slices refuse the whole file instead of writing it at their offsets.
    ranger::Ranger r;
    r.set_thread_num(4);
    r.options().slice_policy = 1;
    // 1 MiB in 256 KiB slices gives 4 ranged slices, each of which gets the 200 answer.
    r.options().slice_policy_value = 256 * 1024;
    env.Log(r);
    EXPECT_EQ(Await(r.start(nginx.Url("/nr.bin"), "C:\\Downloads\\nr2.bin", nullptr, nullptr, nullptr)),
              ranger::SLICE_DOWNLOAD_FAILED);
    EXPECT_NE(env.Logged().find("refused response: HTTP 200"), std::string::npos);
    EXPECT_FALSE(fs::exists(env.Host("nr2.bin")));
    // The temporary file keeps its full size, all zeros, so no slice wrote the whole body at its
    // own offset.
    EXPECT_TRUE(download_test::ReadBytes(env.Host("nr2.bin.ranger")) == std::string(MiB, '\0'));
  }
}

// The first run downloads everything but cannot rename onto a folder, leaving a complete index.
// The second run loads that index, verifies without refetching, fails the check and drops both
// files. The third run with the right MD5 downloads from scratch.
TEST(RangerTest, CompleteIndexIsStillVerifiedAndAFailedCheckStartsOver) {
  RangerEnv env;
  std::string data = env.Serve("h.bin", 2 * MiB);
  testing_support::NginxServer nginx(env.www);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  // A folder in the target's place fails the rename: a complete index stays.
  fs::create_directories(env.Host("h.bin"));
  EXPECT_EQ(Await(r.start(nginx.Url("/h.bin"), "C:\\Downloads\\h.bin", nullptr, nullptr, nullptr)),
            ranger::RENAME_TMP_FILE_FAILED);
  EXPECT_TRUE(fs::exists(env.Host("h.bin.rgindex")));
  fs::remove(env.Host("h.bin"));

  // A 32-character hash value that this test expects to fail verification.
  r.options().hash_value = std::string(32, '0');
  env.Log(r);
  EXPECT_EQ(Await(r.start(nginx.Url("/h.bin"), "C:\\Downloads\\h.bin", nullptr, nullptr, nullptr)),
            ranger::HASH_VERIFY_NOT_PASS);
  EXPECT_NE(env.Logged().find("All of slices have been downloaded.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.Host("h.bin")));
  // The failed check drops the temporary file and the index with it.
  EXPECT_FALSE(fs::exists(env.Host("h.bin.rgindex")));
  EXPECT_FALSE(fs::exists(env.Host("h.bin.ranger")));
  r.options().hash_value = download_test::Md5OfFile(env.www / "h.bin");
  EXPECT_EQ(Await(r.start(nginx.Url("/h.bin"), "C:\\Downloads\\h.bin", nullptr, nullptr, nullptr)),
            ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host("h.bin")) == data);
}

}  // namespace

namespace {

// A self-signed certificate is unknown to the system store, so the first start fails inside curl.
// After settings.json names the certificate as ca_file, the same Ranger object succeeds, so the
// setting takes effect without a new Ranger.
TEST(RangerTest, HttpsChecksPeerAgainstSystemStorePlusCaFile) {
  RangerEnv env;
  std::string data = env.Serve("tls.bin", 100 * 1024);
  fs::path certs = env.sysroot.path() / "certs";
  ASSERT_TRUE(testing_support::MakeSelfSignedCertificate(certs));
  testing_support::NginxOptions options(env.www);
  options.tls_certificate = (certs / "cert.pem").string();
  options.tls_key = (certs / "key.pem").string();
  testing_support::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  ranger::Ranger r;
  env.Log(r);
  // Unknown issuer: refused.
  EXPECT_EQ(Await(r.start(nginx.Url("/tls.bin"), "C:\\Downloads\\tls.bin", nullptr, nullptr, nullptr)),
            ranger::FETCH_FILE_INFO_FAILED);
  EXPECT_NE(env.Logged().find("curl_easy_perform failed"), std::string::npos);
  // Trusted through the settings' CA bundle.
  env.sysroot.WriteJson("settings.json", {{"ca_file", (certs / "cert.pem").string()}});
  EXPECT_EQ(Await(r.start(nginx.Url("/tls.bin"), "C:\\Downloads\\tls.bin", nullptr, nullptr, nullptr)),
            ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host("tls.bin")) == data);
}

TEST(RangerTest, OnlyHttpAndHttpsAreFetched) {
  RangerEnv env;
  download_test::WriteBytes(env.sysroot.path() / "secret.txt", "secret");
  ranger::Ranger r;
  env.Log(r);
  for (std::string url : {"file://" + (env.sysroot.path() / "secret.txt").string(), std::string("ftp://127.0.0.1:1/x")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Await(r.start(url, "C:\\Downloads\\secret.txt", nullptr, nullptr, nullptr)),
              ranger::FETCH_FILE_INFO_FAILED);
  }
  EXPECT_NE(env.Logged().find("Unsupported protocol"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.Host("secret.txt")));
}

}  // namespace

namespace {

// A package URL at https is never continued over plain http; a redirect
// within https still works.
TEST(RangerTest, RedirectFromHttpsDownToHttpIsRefused) {
  // Two servers share one root: plain http and https. On the https server, /down.bin redirects to
  // the plain server and /moved.bin redirects to a path on itself.
  RangerEnv env;
  std::string data = env.Serve("p.bin", 100 * 1024);
  testing_support::NginxServer plain(env.www);
  ASSERT_TRUE(plain.ok()) << plain.ErrorLog();
  fs::path certs = env.sysroot.path() / "certs";
  ASSERT_TRUE(testing_support::MakeSelfSignedCertificate(certs));
  // The CA file is set first, so the certificate is trusted and only the scheme change can cause
  // the refusal.
  env.sysroot.WriteJson("settings.json", {{"ca_file", (certs / "cert.pem").string()}});
  testing_support::NginxOptions options(env.www);
  options.tls_certificate = (certs / "cert.pem").string();
  options.tls_key = (certs / "key.pem").string();
  options.redirects = {{"/down.bin", plain.Url("/p.bin")}, {"/moved.bin", "/p.bin"}};
  testing_support::NginxServer secure(options);
  ASSERT_TRUE(secure.ok()) << secure.ErrorLog();
  ranger::Ranger r;
  env.Log(r);
  EXPECT_EQ(Await(r.start(secure.Url("/down.bin"), "C:\\Downloads\\p.bin", nullptr, nullptr, nullptr)),
            ranger::FETCH_FILE_INFO_FAILED);
  // In libcurl, CURLcode 1 is CURLE_UNSUPPORTED_PROTOCOL: the http hop is refused as a protocol,
  // not as a network failure.
  EXPECT_NE(env.Logged().find("curl_easy_perform failed, CURLcode: 1("), std::string::npos) << env.Logged();
  EXPECT_FALSE(fs::exists(env.Host("p.bin")));
  EXPECT_EQ(Await(r.start(secure.Url("/moved.bin"), "C:\\Downloads\\p.bin", nullptr, nullptr, nullptr)),
            ranger::SUCCESSED);
  EXPECT_TRUE(download_test::ReadBytes(env.Host("p.bin")) == data);
}

}  // namespace
