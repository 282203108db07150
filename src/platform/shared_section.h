// A small memory block shared by every process of the machine that
// attaches it by name, in place of a shared section of an executable image:
// a file under <sysroot>/objects/section/, mapped MAP_SHARED. It is all
// zero when the first attacher arrives (no live holder) and lives while any
// attacher holds it; a holder that dies lets go by itself (OFD locks).
// Numbered slot locks beside the block let holders take turns. The folder
// is checked as every named object's is (platform/named_object.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/named_object.h"

namespace platform {

class SharedSection {
 public:
  // Attaches the section `name` of `size` bytes; nullptr when the file
  // cannot be made, reserved on the disk or mapped, or another process keeps
  // it locked past named_object::kLockWait: the reason (the file and the
  // system's error) goes to *error when given and is noted as the machine's
  // fault (platform/machine_fault.h) unless `need` is kOptional. Names are
  // escaped into one file name.
  static std::unique_ptr<SharedSection> Attach(std::string_view name, size_t size, std::string* error = nullptr,
                                               named_object::Need need = named_object::Need::kRequired);
  ~SharedSection();  // detaches
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  void* data() const { return data_; }
  size_t size() const { return size_; }

  // Slot locks (slot < 64), exclusive between processes; threads of one
  // process share this object's lock and must take turns themselves.
  bool TryLockSlot(unsigned slot);
  void UnlockSlot(unsigned slot);

 private:
  SharedSection(int fd, void* data, size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform
