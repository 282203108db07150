/*
 * Keeps the firewall rules as JSON in the sysroot, and takes every public read and change under an
 * exclusive flock on a separate lock file. ReadUnlocked parses the file into Rule values with
 * per-field defaults, and WriteUnlocked serialises them and replaces the file atomically.
 * ModifyRules runs the read, the caller's change and the write as one locked step, so concurrent
 * changers do not lose each other's edits.
 */
#include "platform/firewall_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/file_io.h"
#include "platform/named_object.h"
#include "platform/safe_open.h"
#include "platform/sysroot.h"

namespace platform::firewall {
namespace {

using nlohmann::json;

std::optional<std::vector<Rule>> ReadUnlocked() {
  json doc;
  try {
    doc = ReadBoundedJsonFile(SysrootFile("firewall.json"));
  } catch (const std::system_error& e) {
    // Anything but a missing file (a FIFO, a link, unreadable) is damaged.
    if (e.code() == std::errc::no_such_file_or_directory) return std::vector<Rule>{};
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  try {
    std::vector<Rule> rules;
    // A document with no "rules" key reads as an empty list.
    if (!doc.contains("rules")) return rules;
    // A field of the wrong type, or an item that is not an object, makes value() throw. The whole
    // file then counts as damaged rather than just that one rule being dropped.
    for (const json& item : doc.at("rules")) {
      Rule rule;
      rule.name = item.value("name", std::string());
      // A non-string application, including the null that WriteUnlocked writes, leaves the rule
      // without one.
      if (item.contains("application") && item["application"].is_string()) {
        rule.application = item["application"].get<std::string>();
      }
      rule.action = item.value("action", kActionAllow);
      rule.profiles = item.value("profiles", kProfilesAll);
      rule.enabled = item.value("enabled", false);
      rule.direction = item.value("direction", kDirectionIn);
      rules.push_back(std::move(rule));
    }
    return rules;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool WriteUnlocked(const std::vector<Rule>& rules) {
  json list = json::array();
  for (const Rule& rule : rules) {
    json item = {{"name", rule.name},
                 {"action", rule.action},
                 {"profiles", rule.profiles},
                 {"enabled", rule.enabled},
                 {"direction", rule.direction}};
    // Written as null rather than left out; ReadUnlocked reads it back as no application.
    item["application"] = rule.application ? json(*rule.application) : json(nullptr);
    list.push_back(std::move(item));
  }
  std::string text = json{{"rules", list}}.dump(2);
  return WriteFileAtomically(SysrootFile("firewall.json"), text);
}

// Holds an exclusive flock on <sysroot>/firewall.json.lock while alive. A
// lock another process keeps past kLockWait is a failure, not a wait: the
// exit path removes the installer's rule and must not hang on it.
class StoreLock {
 public:
  StoreLock() {
    std::filesystem::path lock = SysrootFile("firewall.json.lock");
    Found found = Found::kUnknown;
    // The lock lives on a file of its own because the rename in WriteUnlocked replaces
    // firewall.json's inode, and a lock on the old inode would not cover the new file.
    fd_ = OpenRegularFd(AT_FDCWD, lock.c_str(), O_RDWR | O_CREAT, 0600, &found);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + named_object::kLockWait;
    // Tries without blocking every 5 ms until kLockWait passes. EINTR and EWOULDBLOCK retry, and
    // any other error gives up at once.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~StoreLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::optional<std::vector<Rule>> ReadRules() {
  StoreLock lock;
  // Failing to get the lock in time reads as nullopt, the same answer as a damaged file.
  if (!lock.held()) return std::nullopt;
  return ReadUnlocked();
}

bool ModifyRules(const std::function<bool(std::vector<Rule>&)>& change) {
  StoreLock lock;
  if (!lock.held()) return false;
  std::optional<std::vector<Rule>> rules = ReadUnlocked();
  if (!rules) return false;
  // A change that returns false leaves the file untouched.
  if (!change(*rules)) return false;
  return WriteUnlocked(*rules);
}

}  // namespace platform::firewall
