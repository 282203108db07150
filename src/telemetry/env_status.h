// The environment-status event "env_status": the machine's virtualization
// state, its base-board vendor and the engine download result that another
// program of the platform left. It carries no common installer parameters.
#pragma once

#include <cstdint>
#include <string>

#include "telemetry/reporter.h"

struct EnvStatusFacts {
  int32_t hyperv_state = 0;   // IsHyperVPresent
  bool vt_enabled = false;    // firmware virtualization enabled
  int32_t vt_support = 0;     // GetCpuVirtualizationSupport: 1, 0 or -1
  bool ept_enabled = false;   // second-level address translation
  std::string base_board_vendor;
  std::string exit_code;      // "MsSdkDownRet", "" when absent
};

// The facts of this machine, in the event's order; the base-board vendor
// is queried once per process.
EnvStatusFacts CollectEnvStatusFacts();

// The seven keys: source, hyperv_state, vt_state, vt_support, ept_state,
// base_board_vendor, exit_code.
velmars_report::ParamMap EnvStatusParams(const std::string& source, const EnvStatusFacts& facts);

// Collects the facts and reports "env_status".
void ReportEnvStatus(const std::string& source);
