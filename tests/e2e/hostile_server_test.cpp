// Whole installs against servers that misbehave on purpose: a reply with a
// header bomb, JSON nested 100,000 deep, a reply that trickles, one that
// never ends, one larger than allowed, and a carousel picture that never
// ends. Each run ends with its road's code within its limits, no crash, and
// no more than the cap on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e_install_env.h"

namespace e2e {
namespace {

constexpr uintmax_t kPictureCap = 8u * 1024 * 1024;  // the install window's picture limit

struct HostileCase {
  std::string name;
  // The client-update route's reply, made from the sound one.
  std::function<nlohmann::json(const nlohmann::json& sound)> client_update;
  nlohmann::json picture;  // a carousel picture's reply (window run), or null (silent run)
  int exit_code;
  std::string log_line;
  // Limits shrink with it. A case about a size cap raises it, so that on a
  // slow machine the cap strikes before the time limits do.
  double timing_scale = 0.01;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> HostileCases() {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto sound = [](const nlohmann::json& reply) { return reply; };
  return {
      // The libcurl attempts fail on the status; the fallback client then
      // reads the header (it used a recursive regular expression there).
      {"HeaderBomb",
       [](const nlohmann::json& reply) {
         nlohmann::json r = reply;
         r["status"] = 502;
         r["headers"] = {{"Content-Type", "application/json; charset=" + std::string(40000, 'a')}};
         return r;
       },
       nullptr, 1, "winhttp post error"},
      {"DeepJson",
       [deep](const nlohmann::json&) { return nlohmann::json{{"status", 200}, {"body", "{\"code\":" + deep + "}"}}; },
       nullptr, 6, "json parse fail"},
      {"Trickle",
       [](const nlohmann::json& reply) {
         nlohmann::json r = reply;
         r["trickle"] = 0.3;
         return r;
       },
       nullptr, 1, "winhttp post error, httpcode 200, errorcode 28"},
      {"EndlessBody", [](const nlohmann::json&) { return nlohmann::json{{"status", 200}, {"endless", true}}; },
       nullptr, 1, "winhttp post error, httpcode 200, errorcode 23", 0.5},
      {"LargerThanAllowed",
       [](const nlohmann::json&) {
         return nlohmann::json{{"status", 200}, {"body", std::string(1024, ' ')}, {"repeat", 17 * 1024}};
       },
       nullptr, 1, "winhttp post error, httpcode 200, errorcode 23", 0.5},
      // The picture's failure is the skin's picture; the install goes on.
      {"OversizedPicture", sound, {{"status", 200}, {"endless", true}}, 0, "install comps success"},
  };
}

class HostileServerInstallTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }
};

TEST_P(HostileServerInstallTest, EndsWithItsRoadsCode) {
  const HostileCase& c = GetParam();
  InstallEnv env;
  env.sysroot().MergeJson("settings.json", {{"timing_scale", c.timing_scale}});
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  nlohmann::json routes = {{"/v3/zwyz_client_update",
                            c.client_update({{"status", 200},
                                             {"json", {{"code", 0}, {"msg", "ok"}, {"data", env.ComponentList()}}}})}};
  nlohmann::json block = {{"channel_id", kChannel}, {"display_name", "Game"}};
  if (!c.picture.is_null()) {
    routes["/carousel.png"] = c.picture;
    block["carousel_image_url"] = {env.gateway()->Url("/carousel.png")};
  }
  env.gateway()->SetReplies(routes);
  env.Stamp(block);

  // The carousel file is watched while the run goes on: it is removed once
  // refused, so its largest size is what counts.
  std::atomic<bool> running{true};
  std::atomic<uintmax_t> largest_picture{0};
  std::thread watcher([&] {
    while (running) {
      for (const auto& f : env.FindFiles("carousel_0.png")) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(f, ec);
        if (!ec && size > largest_picture) largest_picture = size;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args;
  if (c.picture.is_null()) args = {"--mode", "2"};
  const int code = env.WaitExit(env.Spawn(args), 150s);  // -1: killed, or ended by a signal
  const auto took = std::chrono::steady_clock::now() - start;
  running = false;
  watcher.join();

  EXPECT_EQ(code, c.exit_code) << env.Log();
  EXPECT_LT(took, 150s);
  EXPECT_NE(env.Log().find(c.log_line), std::string::npos) << env.Log();
  EXPECT_LE(largest_picture.load(), kPictureCap);
  if (c.exit_code != 0) {
    EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileServerInstallTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
