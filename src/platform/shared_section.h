// A small block shared by every process of the machine that attaches it by
// name, in place of a shared section of an executable image: a file under
// <sysroot>/objects/section/. It is all zero when the first attacher arrives
// (no live holder) and lives while any attacher holds it; a holder that
// dies lets go by itself (OFD locks). Numbered slot locks beside the block
// let holders take turns. The folder is checked as every named object's is
// (platform/named_object.h).
//
// The block is read and written with pread/pwrite, never mapped: the file
// is open to every user, and one that someone cuts short under a mapping
// would end the process with SIGBUS at its next access. A block found
// shorter than its size reads as a fresh one (all zero).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/named_object.h"

namespace platform {

class SharedSection {
 public:
  // Attaches the section `name` of `size` bytes; nullptr when the file
  // cannot be made or reserved on the disk, or another process keeps
  // it locked past named_object::kLockWait: the reason (the file and the
  // system's error) goes to *error when given and is noted as the machine's
  // fault (platform/machine_fault.h) unless `need` is kOptional. Names are
  // escaped into one file name.
  static std::unique_ptr<SharedSection> Attach(std::string_view name, size_t size, std::string* error = nullptr,
                                               named_object::Need need = named_object::Need::kRequired);
  ~SharedSection();  // detaches
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  size_t size() const { return size_; }

  // Reads the whole block into `out` (size() bytes). False, with `out` all
  // zero as a fresh block and the reason in *problem when given, when the
  // file was cut short under us or cannot be read. Each call is one read:
  // holders that need a read and a write to hang together take a slot lock.
  bool Read(void* out, std::string* problem = nullptr) const;
  // Writes `length` bytes at `offset` within the block (a file cut short is
  // made long enough again). False with the reason in *problem when given.
  bool Write(size_t offset, const void* data, size_t length, std::string* problem = nullptr);

  // Slot locks (slot < 64), exclusive between processes; threads of one
  // process share this object's lock and must take turns themselves.
  bool TryLockSlot(unsigned slot);
  void UnlockSlot(unsigned slot);

 private:
  SharedSection(int fd, std::string shown, size_t size) : fd_(fd), shown_(std::move(shown)), size_(size) {}
  int fd_ = -1;
  std::string shown_;  // "<name> (<file>)", for the reasons given
  size_t size_ = 0;
};

}  // namespace platform
