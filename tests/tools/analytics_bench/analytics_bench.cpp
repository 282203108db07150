// Measures the analytics wire path on this machine:
//   pack     the cost of packing one typical installer event (µs)
//   unpack   the cost of reading one verdict reply (µs)
//   upload   requests per second with N workers through pack -> TCP ->
//            the local analytics service -> unpack
// and reports the service's own decode time per request beside them.
// Usage: analytics_bench [--seconds S] [--workers N] [--packs N]
// Prints one JSON object.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/pipeline/request_body.h"
#include "report/uploader/tcp_uploader.h"
#include "support/analytics_service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// An event shaped like the installer's: its own parameters, the common
// ones and the SDK's fixed keys.
ParamMap TypicalEvent(int seq) {
  ParamMap p = {
      {"A3", "3f2a9c1e5b7d4f60a8c2e4b6d8f0a1c3"},
      {"A34", "1733990400123"},
      {"A50", "3f2a9c1e5b7d4f60a8c2e4b6d8f0a1c3"},
      {"A67", "PlayHarborInstaller.exe"},
      {"A88", "1733990400"},
      {"A99", "Y"},
      {"A100", std::to_string(seq)},
      {"channel_id", "3101"},
      {"install_mode", "2"},
      {"installer_version", "3.0.100.1"},
      {"os_version", "10.0.19045"},
      {"cpu", "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz"},
      {"gpu", "NVIDIA GeForce RTX 3060"},
      {"memory_mb", "16384"},
      {"disk_free_mb", "204800"},
      {"event_code", "install_download_progress"},
      {"event_time", "1733990400123"},
      {"log_id", "6F1C2A3B-4D5E-6F70-8192-A3B4C5D6E7F8"},
      {"log_version", "1.1.2.3"},
      {"platform", "win"},
      {"report_count", "0"},
      {"seq", std::to_string(seq)},
      {"progress", "57"},
      {"speed_kbps", "10240"},
      {"url", "https://cdn.example.com/packages/main_client_3.0.100.1.7z?sign=a1b2c3&t=1733990400"},
  };
  return p;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Options are read as flag/value pairs. A lone trailing flag is ignored because of i + 1 < argc.
// An unknown flag is skipped together with the argument after it. A non-numeric value becomes 0
// through atof/atoi.
int main(int argc, char** argv) {
  double seconds = 5;
  int workers = 4;
  int packs = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--workers")) workers = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--packs")) packs = std::atoi(argv[i + 1]);
  }
  SessionKeyPair session = MakeSessionKey(ResolveKeyMaterial(platform::Settings{}));
  const std::string app_key = "BENCHAPPKEY12345";

  // Packing: rounds of 1000, the median round.
  std::vector<double> pack_us;
  std::string body;
  size_t body_size = 0;
  // Runs max(1, packs / 1000) rounds of 1000 packs each, so the default 20000 gives 20 rounds and
  // packs=500 still gives one. Each entry in pack_us is the round's total time divided by 1000, in
  // µs per pack.
  for (int round = 0; round < std::max(1, packs / 1000); ++round) {
    auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      if (!PackRequestBody("install_download_progress", TypicalEvent(i), app_key, session, body)) return 1;
    }
    pack_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 1000);
    // body keeps the last frame packed. That frame is sent once below to get a real reply for the
    // unpack timing.
    body_size = body.size();
  }

  testing_support::AnalyticsService service(nullptr, seconds + 120);
  TcpUploader uploader;

  // One reply to time the unpacking.
  std::string reply;
  // Any failure here exits with 1 before timing, so unpack is never measured against an empty or
  // rejected reply.
  if (!uploader.Upload(service.host(), service.port(), body, reply) || !UnpackResponse(reply, session)) {
    std::fprintf(stderr, "the local analytics service did not answer\n");
    return 1;
  }
  std::vector<double> unpack_us;
  for (int round = 0; round < 20; ++round) {
    auto start = Clock::now();
    // The result is ignored inside the timed loop because the same reply already unpacked once
    // above.
    for (int i = 0; i < 500; ++i) UnpackResponse(reply, session);
    unpack_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 500);
  }

  // All workers share these counters and the stop flag, which they capture by reference.
  std::atomic<long> delivered{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      TcpUploader own;
      // Workers start seq a million apart, e.g. worker 2 at 2000000, so their events carry
      // distinct seq values unless one worker sends over a million requests.
      int seq = w * 1000000;
      while (!stop.load()) {
        std::string frame, answer;
        // The && chain short-circuits, so a failed pack skips the upload. A failure at any of the
        // three steps counts as one failed request.
        bool ok = PackRequestBody("install_download_progress", TypicalEvent(seq++), app_key, session, frame) &&
                  own.Upload(service.host(), service.port(), frame, answer) && UnpackResponse(answer, session);
        ++(ok ? delivered : failed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Workers see stop only between requests, so each finishes the request in flight. The elapsed
  // time measured after the joins includes that tail.
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // The +1 counts the single upload made for the unpack timing. The wait gives up after 10
  // seconds, so decode_us may cover fewer requests than were sent.
  service.WaitForRequests(static_cast<size_t>(delivered + failed + 1), std::chrono::seconds(10));
  std::vector<double> decode_us;
  for (const auto& r : service.Requests()) {
    // Only requests the service marks ok contribute a decode time. With none, Median returns 0.
    if (r.value("ok", false)) decode_us.push_back(r["decode_us"].get<double>());
  }
  double pack = Median(pack_us);
  double decode = Median(decode_us);
  // service_decode_over_pack falls back to 0 when pack is 0, which avoids dividing by zero.
  nlohmann::json out = {
      {"frame_bytes", body_size},
      {"params", TypicalEvent(0).size()},
      {"pack_us", pack},
      {"unpack_us", Median(unpack_us)},
      {"workers", workers},
      {"seconds", elapsed},
      {"delivered", delivered.load()},
      {"failed", failed.load()},
      {"requests_per_second", delivered.load() / elapsed},
      {"service_decode_us", decode},
      {"service_decode_over_pack", pack > 0 ? decode / pack : 0},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
