// Stand-in for the store client "PlayHarbor.exe": records how it was
// started, then stays a moment (VELMARS_STANDIN_LINGER_MS, default 0) so a
// test can find it running.
//
// When <sysroot>/standins/PlayHarbor.exe.behaviour.json exists, it also
// plays the store during an environment check, as the store client (client
// type 10001) on IPC:
//   {"store_state": {...},   answer to the store-state query 1 (no answer
//                            when absent)
//    "heartbeats": {"every_ms": 100, "count": 20},
//                            message 50005 {"result": 1} to the installer
//    "result": 3,            then one message 50005 with this result
//    "result_msg": "...",    and this "msg"
//    "app_states": [{"state": "app_downloading", "progress": "0.5"}, ...],
//                            then each as message 50001 (the other keys of
//                            the record get defaults; "app_id" should be
//                            given), "app_state_every_ms" apart (100)
//    "linger_ms": 5000}      how long it stays in all (from the start)
// A store started with another page than the device check (the app
// install, the store window) only records how it was started.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_query_responser.h"
#include "standin_common.h"

namespace {

constexpr int32_t kQueryStoreState = 1;
constexpr int32_t kMsgCheckEnvironmentResult = 50005;
constexpr int32_t kMsgAppInstallState = 50001;

void SendToInstaller(int32_t msg_id, const nlohmann::json& data) {
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::ZwyzInstaller, msg_id, data, true);
  ipc::IpcContext::Send(packet);
}

void SendResult(int result, const nlohmann::json& msg = nullptr) {
  nlohmann::json data = {{"result", result}};
  if (msg.is_string()) data["msg"] = msg;
  SendToInstaller(kMsgCheckEnvironmentResult, data);
}

void SendAppStates(const nlohmann::json& behaviour) {
  const auto every = std::chrono::milliseconds(behaviour.value("app_state_every_ms", 100));
  for (const nlohmann::json& partial : behaviour.value("app_states", nlohmann::json::array())) {
    nlohmann::json record = {{"app_id", ""},         {"state", ""},          {"progress", "0"},
                             {"completed_size", "0"}, {"total_size", "0"},    {"download_speed", "0"},
                             {"is_installing_engine", false}};
    record.update(partial);
    SendToInstaller(kMsgAppInstallState, record);
    std::this_thread::sleep_for(every);
  }
}

// True unless the store was started for another page than the device check.
bool PlaysTheCheck(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.find("PlayHarbor://") != std::string::npos) return arg.find("openDeviceCheck") != std::string::npos;
  }
  return true;
}

void PlayEnvironmentCheck(const nlohmann::json& behaviour, std::chrono::steady_clock::time_point start) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  if (behaviour.contains("store_state")) {
    nlohmann::json state = behaviour["store_state"];
    context.responser()->Register({kQueryStoreState, [state](const nlohmann::json&) { return state; }});
  }
  context.Init(ipc::ClientType::AppStore);
  const nlohmann::json heartbeats = behaviour.value("heartbeats", nlohmann::json::object());
  const auto every = std::chrono::milliseconds(heartbeats.value("every_ms", 100));
  for (int i = 0; i < heartbeats.value("count", 0); ++i) {
    SendResult(1);
    std::this_thread::sleep_for(every);
  }
  if (behaviour.contains("result")) SendResult(behaviour["result"].get<int>(), behaviour.value("result_msg", nlohmann::json()));
  SendAppStates(behaviour);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(behaviour.value("linger_ms", 0)));
  context.Uninit(false);
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  nlohmann::json line = standin::Invocation(argc, argv);
  line["program"] = "PlayHarbor.exe";
  standin::Record("PlayHarbor.exe.jsonl", line);
  std::optional<std::filesystem::path> machine = standin::MachineFolder();
  if (!machine) return 0;
  std::ifstream in(*machine / "standins" / "PlayHarbor.exe.behaviour.json");
  if (in && PlaysTheCheck(argc, argv)) {
    nlohmann::json behaviour = nlohmann::json::parse(in, nullptr, false);
    if (behaviour.is_object()) PlayEnvironmentCheck(behaviour, start);
  }
  if (const char* linger = std::getenv("VELMARS_STANDIN_LINGER_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(linger)));
  }
  return 0;
}
