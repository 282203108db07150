#include "platform/firewall_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/sysroot.h"

namespace platform::firewall {
namespace {

using nlohmann::json;

std::optional<std::vector<Rule>> ReadUnlocked() {
  std::filesystem::path file = SysrootFile("firewall.json");
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::vector<Rule>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    json doc = ParseBoundedJson(text.str());
    std::vector<Rule> rules;
    if (!doc.contains("rules")) return rules;
    for (const json& item : doc.at("rules")) {
      Rule rule;
      rule.name = item.value("name", std::string());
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
    item["application"] = rule.application ? json(*rule.application) : json(nullptr);
    list.push_back(std::move(item));
  }
  std::string text = json{{"rules", list}}.dump(2);
  std::filesystem::path file = SysrootFile("firewall.json");
  std::filesystem::path temp = file;
  temp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Holds an exclusive flock on <sysroot>/firewall.json.lock while alive.
class StoreLock {
 public:
  StoreLock() {
    std::filesystem::path lock = SysrootFile("firewall.json.lock");
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StoreLock() {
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
  if (!lock.held()) return std::nullopt;
  return ReadUnlocked();
}

bool ModifyRules(const std::function<bool(std::vector<Rule>&)>& change) {
  StoreLock lock;
  if (!lock.held()) return false;
  std::optional<std::vector<Rule>> rules = ReadUnlocked();
  if (!rules) return false;
  if (!change(*rules)) return false;
  return WriteUnlocked(*rules);
}

}  // namespace platform::firewall
