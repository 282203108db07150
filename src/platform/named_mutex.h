// Named mutexes of the machine: an open-file-description lock on
// <sysroot>/objects/mutex/{global,local}/<escaped name>. "Global\" in the
// name chooses the global namespace, "Local\" or no prefix the local one.
// The kernel drops the lock when its holder dies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class NamedMutex {
 public:
  // Creates (and takes) the named mutex, as CreateMutex with initial owner.
  // When someone already holds it (another process, or another NamedMutex
  // of this process) the result is nullptr and *already_exists is true.
  // nullptr with *already_exists false means the object could not be made.
  static std::unique_ptr<NamedMutex> Create(std::string_view name, bool* already_exists);

  // True when someone holds the named mutex; takes nothing.
  static bool Exists(std::string_view name);

  // Like Exists, but tells a name that cannot be looked at (its lock file
  // cannot be opened, e.g. one of a more privileged user) from a free one.
  enum class Presence { kFree, kHeld, kUnknown };
  static Presence Probe(std::string_view name);

  ~NamedMutex();  // releases
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  const std::string& name() const { return name_; }

 private:
  NamedMutex(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_ = -1;
};

}  // namespace platform
