// A record that travels as a struct of the wire codec: its type-name text,
// and its writer and reader (in that order), which writeStruct and
// readStruct call.
#pragma once

#include "report/wire/wire_stream.h"

class WirePackage {
 public:
  WirePackage() = default;
  WirePackage(const WirePackage&) = default;
  WirePackage& operator=(const WirePackage&) = default;
  virtual ~WirePackage() = default;
  // "event.EventRecord", "common.RequestPackage", ...
  virtual const char* type_name() const = 0;
  // Appends every field in ascending tag order, whatever its value.
  virtual int Write(WireStream& stream) const = 0;
  // Reads the fields in tag order from the stream's position; stops at the
  // first failure with its result code.
  virtual int Read(WireStream& stream) = 0;
};
