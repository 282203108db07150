/*
 * Table-driven check of ipc::Filtered::Check for a receiver of type kOwn (10008) running as
 * process kPid (4242). Each row expects either the refusal reason or nullopt for an accepted
 * packet. Taken together, the rows fix the order of the checks: target type first, then target
 * pid, then the self-message rule.
 */
#include "ipc/ipc_filter.h"

#include <gtest/gtest.h>

namespace {

constexpr int32_t kOwn = 10008;
constexpr uint64_t kPid = 4242;

struct Case {
  const char* what;
  int32_t to;
  // A target pid of 0 accepts any process of the type, but an absent target pid is refused, as the
  // "no target pid" row shows.
  std::optional<uint64_t> to_pid;
  std::optional<uint64_t> from_pid;
  std::optional<bool> handle_self;
  std::optional<std::string> reason;
};

}  // namespace

TEST(IpcFilter, ChecksInOrderFirstReasonWins) {
  const std::vector<Case> cases = {
      {"for us, any process", kOwn, 0, 1, std::nullopt, std::nullopt},
      {"for us, this process", kOwn, kPid, 1, std::nullopt, std::nullopt},
      {"no sender pid", kOwn, 0, std::nullopt, std::nullopt, std::nullopt},
      {"other type", 10011, 0, 1, std::nullopt, "Target client not matched."},
      {"other type beats other pid", 10011, 7, kPid, std::nullopt, "Target client not matched."},
      {"other process", kOwn, 7, 1, std::nullopt, "Target pid not matched."},
      {"no target pid", kOwn, std::nullopt, 1, std::nullopt, "Target pid not matched."},
      {"other pid beats self", kOwn, 7, kPid, std::nullopt, "Target pid not matched."},
      {"self", kOwn, 0, kPid, std::nullopt, "Skip self ipc message."},
      {"self, handle_self false", kOwn, 0, kPid, false, "Skip self ipc message."},
      {"self, handle_self true", kOwn, 0, kPid, true, std::nullopt},
  };
  for (const Case& c : cases) {
    ipc::IpcPacket p;
    p.from = 10001;
    p.to = c.to;
    p.msg_id = 1;
    p.to_process_id = c.to_pid;
    p.from_process_id = c.from_pid;
    p.handle_self_ipc = c.handle_self;
    EXPECT_EQ(ipc::Filtered::Check(p, kOwn, kPid), c.reason) << c.what;
  }
}
