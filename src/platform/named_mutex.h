// Named mutexes of the machine: open-file-description locks on
// <sysroot>/objects/mutex/{global,local}/<escaped name>. "Global\" in the
// name chooses the global namespace, "Local\" or no prefix the local one.
// The owner holds a write lock on byte 0; every open handle (the owner's
// too) holds a shared lock on byte 1, so the mutex exists while any process
// has it open, as on Windows. The kernel drops the locks when their holder
// dies. The folders are checked as every named object's are
// (platform/named_object.h); the lock files are open to every user, so a
// wait on a lock is bounded, and a lock held past the bound is a failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/named_object.h"

namespace platform {

class NamedMutex {
 public:
  // Creates (and takes) the named mutex, as CreateMutex with initial owner
  // followed by closing the handle when the name already existed: when
  // someone has it open (another process, or another NamedMutex of this
  // process) the result is nullptr and *already_exists is true. nullptr
  // with *already_exists false means the object could not be made: the
  // reason (the file and the system's error) goes to *error when given and
  // is noted as the machine's fault (platform/machine_fault.h).
  static std::unique_ptr<NamedMutex> Create(std::string_view name, bool* already_exists,
                                            std::string* error = nullptr);

  // CreateMutex with initial owner, keeping the handle either way: when the
  // name already existed (*already_exists true) the handle is open but does
  // not own the mutex. nullptr only when the object could not be made or
  // opened (as with Create), also when another handle keeps the name locked
  // past named_object::kLockWait; with named_object::Need::kOptional such a failure is
  // only the caller's (*error), not the machine's fault.
  static std::unique_ptr<NamedMutex> CreateOrOpen(std::string_view name, bool* already_exists,
                                                  std::string* error = nullptr,
                                                  named_object::Need need = named_object::Need::kRequired);

  // True when someone has the named mutex open; takes nothing.
  static bool Exists(std::string_view name);

  // Like Exists, but tells a name that cannot be looked at (its lock file
  // cannot be opened, e.g. one of a more privileged user) from a free one;
  // the reason of kUnknown goes to *error when given.
  enum class Presence { kFree, kHeld, kUnknown };
  static Presence Probe(std::string_view name, std::string* error = nullptr);

  ~NamedMutex();  // closes the handle (and releases the mutex when owned)
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  const std::string& name() const { return name_; }
  // False for a handle that opened a mutex someone else created.
  bool owned() const { return owned_; }

 private:
  NamedMutex(std::string name, int fd, bool owned) : name_(std::move(name)), fd_(fd), owned_(owned) {}
  static std::unique_ptr<NamedMutex> Make(std::string_view name, bool keep_existing, bool* already_exists,
                                          std::string* error, named_object::Need need);

  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace platform
