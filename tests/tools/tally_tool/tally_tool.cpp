// tally_tool [--key K] [--db FOLDER] [--debug] [--no-storage] [--events N]
//            [--name EVENT] [--tag T] [--wait-ms MS] [--uninit-ms MS]
//            [--device-id] [--bad-store] [--hold] [--timing] [--direct N]
// Initialises the SDK, reports N events named EVENT with the parameter
// "tag" = T and "n" = the event's number, then waits MS milliseconds and
// stops the SDK (or, with --hold, waits forever to be killed). Prints
// "device_id=<id>" with --device-id and "reported=N" once the events are
// queued.
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <atomic>

#include "report/pipeline/request_body.h"
#include "report/tally_client.h"
#include "report/uploader/analytics_endpoint.h"
#include "report/uploader/tcp_uploader.h"

namespace {

// Sends events without the SDK. Four threads share one atomic counter, so each index from 0 to
// events-1 is claimed by exactly one thread, and each thread packs and uploads through its own
// TcpUploader. A failed pack or upload only raises failed. The return is 0 either way, and the
// printed JSON line carries the failure count.
int UploadDirectly(const std::string& app_key, const std::string& name, int events) {
  // Set before any thread starts, so every body packed below is made after it.
  SetRequestAppKey(app_key);
  AnalyticsEndpoint endpoint = GetAnalyticsEndpoint();
  std::atomic<int> next{0}, failed{0};
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      TcpUploader uploader;
      // next++ hands out 0, 1, 2 and so on, and a thread stops at the first value that reaches
      // events; with events 0 no upload happens.
      for (int n = next++; n < events; n = next++) {
        std::string body, reply;
        ParamMap params = {{"n", std::to_string(n)}, {"event_code", name}};
        if (!PackRequestBody(name, params, body) || !uploader.Upload(endpoint.host, endpoint.port, body, reply)) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The time runs from before the threads start to the last join, so packing is included.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("{\"events\": %d, \"failed\": %d, \"seconds\": %.3f}\n", events, failed.load(), seconds);
  return 0;
}

}  // namespace

// Arguments are read left to right, so a later flag overrides an earlier one (--bad-store after
// --db wins), and unknown arguments are ignored.
int main(int argc, char** argv) {
  TallyConfig config;
  config.app_key = "7QZN05WKQ4QU6VDN";
  int events = 0, wait_ms = 0;
  std::string name = "tool_event", tag;
  bool device_id = false, hold = false, timing = false;
  int direct = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag at the end with no value gets an empty string, which atoi turns into 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--key") config.app_key = next();
    else if (a == "--db") config.db_path = next();
    else if (a == "--debug") config.debug = true;
    else if (a == "--no-storage") config.use_storage = false;
    else if (a == "--events") events = std::atoi(next().c_str());
    else if (a == "--name") name = next();
    else if (a == "--tag") tag = next();
    else if (a == "--wait-ms") wait_ms = std::atoi(next().c_str());
    else if (a == "--uninit-ms") config.uninit_wait_ms = std::atoi(next().c_str());
    else if (a == "--device-id") device_id = true;
    else if (a == "--bad-store") config.db_path = "/proc/velmars-no-such-folder";
    else if (a == "--hold") hold = true;
    else if (a == "--timing") timing = true;
    else if (a == "--direct") direct = std::atoi(next().c_str());
  }
  // Any --direct value of 0 or more skips the SDK entirely; only the default -1 takes the SDK
  // path.
  if (direct >= 0) return UploadDirectly(config.app_key, name, direct);
  TallyClient::InitSDK(config);
  if (device_id) std::printf("device_id=%s\n", TallyClient::TallyDeviceId().c_str());
  using Clock = std::chrono::steady_clock;
  // Time per Report call in microseconds, that is, how long queueing costs the caller, not the
  // upload.
  std::vector<double> report_us;
  auto begin = Clock::now();
  for (int n = 0; n < events; ++n) {
    auto t0 = Clock::now();
    TallyClient::Report(name, {{"tag", tag}, {"n", std::to_string(n)}}, Tally::kPriorityNormal);
    report_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // With --timing the tool waits and stops the SDK before printing, so seconds includes the uninit
  // wait, and neither reported= nor --hold applies.
  if (timing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    TallyClient::UninitSDK();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(report_us.begin(), report_us.end());
    // Index q * (size - 1) truncated: with 100 samples, at(0.99) reads index 98 (0.99 * 99 =
    // 98.01) and at(0.5) reads index 49; an empty list gives 0.
    auto at = [&](double q) { return report_us.empty() ? 0.0 : report_us[static_cast<size_t>(q * (report_us.size() - 1))]; };
    std::printf("{\"events\": %d, \"seconds\": %.3f, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f}\n",
                events, seconds, at(0.5), at(0.99), report_us.empty() ? 0.0 : report_us.back());
    return 0;
  }
  std::printf("reported=%d\n", events);
  // Flushed so a test reading the pipe sees the line before the wait or the endless hold.
  std::fflush(stdout);
  if (hold) {
    // Never returns and never calls UninitSDK, so a test can kill the process while events are
    // still queued.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  TallyClient::UninitSDK();
  return 0;
}
