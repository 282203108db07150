/*
 * Applies three rules to a received packet in a fixed order and returns the first reason one
 * gives. The addressee type is therefore checked before the pid, and the pid before the self-send
 * test.
 */
#include "ipc/ipc_filter.h"

#include <functional>
#include <vector>

namespace ipc {
namespace {

struct Context {
  int32_t own_type;
  uint64_t own_pid;
};
using Rule = std::function<std::optional<std::string>(const IpcPacket&, const Context&)>;

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = {
      [](const IpcPacket& p, const Context& c) -> std::optional<std::string> {
        if (p.to == c.own_type) return std::nullopt;
        return "Target client not matched.";
      },
      [](const IpcPacket& p, const Context& c) -> std::optional<std::string> {
        // An absent to_process_id fails, so only packets naming 0 or this process's pid pass.
        if (p.to_process_id && (*p.to_process_id == 0 || *p.to_process_id == c.own_pid)) return std::nullopt;
        return "Target pid not matched.";
      },
      [](const IpcPacket& p, const Context& c) -> std::optional<std::string> {
        if (p.handle_self_ipc.value_or(false)) return std::nullopt;
        // A packet without from_process_id passes, since it cannot be matched to this process.
        if (!p.from_process_id || *p.from_process_id != c.own_pid) return std::nullopt;
        return "Skip self ipc message.";
      },
  };
  return rules;
}

}  // namespace

std::optional<std::string> Filtered::Check(const IpcPacket& packet, int32_t own_type, uint64_t own_pid) {
  Context context{own_type, own_pid};
  for (const Rule& rule : Rules()) {
    if (auto reason = rule(packet, context)) return reason;
  }
  return std::nullopt;
}

}  // namespace ipc
