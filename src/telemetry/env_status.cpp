/*
 * Builds and sends the "env_status" event. CollectEnvStatusFacts reads the virtualization flags,
 * the board vendor and the exit code into EnvStatusFacts. EnvStatusParams turns those facts into
 * seven string keys, and ReportEnvStatus hands the result to Reporter::Report.
 */
#include "telemetry/env_status.h"

#include <mutex>

#include "foundation/product_env.h"
#include "foundation/system_info.h"
#include "platform/processor_features.h"

EnvStatusFacts CollectEnvStatusFacts() {
  EnvStatusFacts facts;
  facts.hyperv_state = IsHyperVPresent();
  facts.vt_enabled = platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED);
  facts.vt_support = GetCpuVirtualizationSupport();
  facts.ept_enabled = platform::IsProcessorFeaturePresent(platform::PF_SECOND_LEVEL_ADDRESS_TRANSLATION);
  static std::once_flag board_once;
  // QueryBaseBoardVendor runs only on the first call in the process; later calls read the value it
  // left through BaseBoardVendor.
  std::call_once(board_once, [] { QueryBaseBoardVendor(); });
  facts.base_board_vendor = BaseBoardVendor();
  facts.exit_code = GetMsSdkDownRet();
  return facts;
}

velmars_report::ParamMap EnvStatusParams(const std::string& source, const EnvStatusFacts& facts) {
  // Booleans become "1" or "0" and integers their decimal text, so a vt_support of -1 is sent as
  // "-1".
  return {
      {"source", source},
      {"hyperv_state", std::to_string(facts.hyperv_state)},
      {"vt_state", facts.vt_enabled ? "1" : "0"},
      {"vt_support", std::to_string(facts.vt_support)},
      {"ept_state", facts.ept_enabled ? "1" : "0"},
      {"base_board_vendor", facts.base_board_vendor},
      {"exit_code", facts.exit_code},
  };
}

void ReportEnvStatus(const std::string& source) {
  velmars_report::Reporter::GetInstance().Report("env_status", EnvStatusParams(source, CollectEnvStatusFacts()));
}
