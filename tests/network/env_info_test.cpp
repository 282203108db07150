/*
 * Checks the environment record and the hardware virtualization probe behind it. QueryVtSupport
 * runs through a VtProbeBackend whose answers each test sets, and a VtProbeState keeps the result
 * so that a second call reuses it instead of probing again. GetEnvInfo is checked through its JSON
 * form after SetVtProbeBackend and SetEnvInfoSources replace the driver and telemetry lookups;
 * tests that install a backend clear it again before they end.
 */
#include "network/env_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/product_env.h"
#include "foundation/system_info.h"
#include "platform/child_launch.h"
#include "support/test_sysroot.h"

namespace network {
namespace {

using testing_support::TestSysroot;

// Each call is counted or recorded, so a test can tell how far the probe got: asked counts driver
// queries, written holds every stored state, and driver_path holds the path given to StartService.
class FakeVtBackend : public VtProbeBackend {
 public:
  std::string folder = "C:\\Program Files\\Corvane\\PlayHarbor\\PlayHarborEmulator\\5.0.0.1";
  bool starts = true;
  std::optional<uint32_t> answer = 0x2000;
  int asked = 0, removed = 0;
  std::vector<int32_t> written;
  std::string driver_path;

  std::string DriverFolder() override { return folder; }
  void RemoveService() override { ++removed; }
  bool StartService(const std::string& path) override {
    driver_path = path;
    return starts;
  }
  std::optional<uint32_t> AskDriver() override {
    ++asked;
    return answer;
  }
  void WriteVtState(int32_t state) override { written.push_back(state); }
};

// The table pins the mapping: answer 0x2000 gives 1, 0x1000 gives 0, and any other answer gives -1
// but is still written once; no answer, a service that fails to start, or an empty driver folder
// give -1 and write nothing.
TEST(QueryVtSupport, MapsTheDriverAnswerAndProbesOncePerProcess) {
  struct Case {
    std::string folder;
    bool starts;
    std::optional<uint32_t> answer;
    int32_t expected;
    size_t writes;
  } cases[] = {
      {"C:\\v", true, 0x2000, 1, 1},        {"C:\\v", true, 0x1000, 0, 1},
      {"C:\\v", true, 0x1234, -1, 1},       {"C:\\v", true, std::nullopt, -1, 0},
      {"C:\\v", false, 0x2000, -1, 0},      {"", true, 0x2000, -1, 0},
  };
  for (const auto& c : cases) {
    FakeVtBackend backend;
    backend.folder = c.folder;
    backend.starts = c.starts;
    backend.answer = c.answer;
    VtProbeState state;
    EXPECT_EQ(QueryVtSupport(state, backend), c.expected);
    EXPECT_EQ(backend.written.size(), c.writes);
    int asked = backend.asked;
    EXPECT_EQ(QueryVtSupport(state, backend), c.expected);  // cached, no second probe
    EXPECT_EQ(backend.asked, asked);
    if (!c.folder.empty()) {
      EXPECT_EQ(backend.driver_path, c.folder + "\\cpuinfo_signed.sys");
    }
  }
}

// The one-argument form runs without a backend from the test; on this machine the result is -1,
// and the state keeps it as well as returning it.
TEST(QueryVtSupport, ThisMachineHasNoDriverServiceSoTheStateIsUnknown) {
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  VtProbeState state;
  EXPECT_EQ(QueryVtSupport(state), -1);
  EXPECT_EQ(state.state, -1);
}

TEST(GetEnvInfo, CarriesThirtyKeysAndSkipsTheProbeOutsideWindows7) {
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  FakeVtBackend backend;
  SetVtProbeBackend(&backend);
  SetEnvInfoSources({[] { return std::string("GL Renderer"); }, [] { return std::string("nvidia"); },
                     [] { return std::string("0123456789abcdef0123456789abcdef"); },
                     [] { return std::string("device-1"); }, [] { return 1; }});
  EnvInfo e = GetEnvInfo();
  nlohmann::json j = e;
  EXPECT_EQ(j.size(), 30u);
  EXPECT_EQ(j["is_support_hyperv"], 1);
  EXPECT_EQ(j["oem_type"], 0);
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  EXPECT_TRUE(j["client_type"].is_number_integer());
  EXPECT_EQ(j["graphics_model"], "GL Renderer");
  EXPECT_EQ(j["guid"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j["nivra"], "device-1");
  EXPECT_EQ(j["is_auto_pre_download"], 1);
  EXPECT_EQ(j["login_openid"], "");
  EXPECT_EQ(j["media_channel"], "2000");
  // Outside Windows 7 the state comes from GetVtState, and the backend is never asked.
  EXPECT_EQ(e.vt_state, GetVtState());
  EXPECT_EQ(backend.asked, 0);
  EXPECT_EQ(e.bcc_install_time, 0u);  // no install root yet
  EXPECT_EQ(e.is_open_market, 0);
  std::string region = e.region;
  for (char c : region) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
  SetVtProbeBackend(nullptr);
}

TEST(GetEnvInfo, OnWindows7TheProbeRunsOnlyWithProcessorSupport) {
  TestSysroot sysroot;
  // The facts file gives the version 6.1.7601, which makes GetEnvInfo take its Windows 7 path.
  sysroot.WriteJson("facts.json", {{"windows_version", "6.1.7601"}});
  ProductEnv::Instance().Init("PlayHarbor");
  FakeVtBackend backend;
  backend.answer = 0x2000;
  SetVtProbeBackend(&backend);
  EnvInfo first = GetEnvInfo();
  EnvInfo second = GetEnvInfo();
  // Whether the probe runs depends on the host processor, so both outcomes are accepted; without
  // processor support vt_state is 0 and the driver is never asked.
  if (GetCpuVirtualizationSupport() == 1) {
    EXPECT_EQ(first.vt_state, 1);
    EXPECT_EQ(backend.asked, 1);  // once per process
    EXPECT_EQ(backend.written, std::vector<int32_t>{1});
  } else {
    EXPECT_EQ(first.vt_state, 0);
    EXPECT_EQ(backend.asked, 0);
  }
  EXPECT_EQ(second.vt_state, first.vt_state);
  SetVtProbeBackend(nullptr);
}

TEST(GetEnvInfo, SeesTheStoreClientRunning) {
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  std::filesystem::path store = sysroot.path() / "bin" / "PlayHarbor.exe";
  std::filesystem::create_directories(store.parent_path());
  // A copy of /bin/sleep under the store client's file name gives a process with that name for 30
  // seconds.
  std::filesystem::copy_file("/bin/sleep", store);
  platform::LaunchSpec spec;
  spec.program = store.string();
  spec.argv = {"PlayHarbor.exe", "30"};
  platform::LaunchedChild store_client;
  ASSERT_EQ(platform::LaunchChild(spec, &store_client), 0);
  // The child is seen by its program only once its exec is through: the
  // name changes first, the environment (which tells its machine) comes a
  // little later.
  const std::string proc = "/proc/" + std::to_string(store_client.pid);
  // Polls up to 500 times, 10 ms apart, about 5 s in all; if the loop runs out, the check below
  // decides.
  for (int i = 0; i < 500; ++i) {
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::ifstream environ(proc + "/environ");
    if (std::getline(comm, name) && name == "PlayHarbor.exe" && environ.peek() != std::ifstream::traits_type::eof()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EnvInfo e = GetEnvInfo();
  platform::KillChild(store_client.pid);
  EXPECT_EQ(e.is_open_market, 1);
}

}  // namespace
}  // namespace network
