// The records the SDK sends: one event, the request that carries it, and
// the frame payload with the request headers and the encrypted request.
// Fields named by their tag hold values the service defines and the system
// leaves at their initial value.
#pragma once

#include <cstdint>
#include <string>

#include "report/wire/wire_package.h"

// "event.EventRecord": written as a struct at tag 0 inside the request.
struct EventRecord : WirePackage {
  std::string text0;
  std::string text1;
  std::string text2;
  std::string event_name;   // tag 3, required
  int32_t number4 = 0;
  WireMap params;           // tag 5: keys as given, values percent-encoded
  std::string bytes6;       // always empty
  int64_t event_time = 0;   // tag 7, required: ms since 1970-01-01 UTC
  bool flag8 = true;
  int16_t short9 = 1;
  std::string text10;

  const char* type_name() const override { return "event.EventRecord"; }
  int Write(WireStream& stream) const override;
  int Read(WireStream& stream) override;
};

// "common.RequestPackage": written at the top level, no struct head.
struct RequestPackage : WirePackage {
  int32_t protocol = 0;           // tag 0: 2
  std::string app_key;            // tag 1
  std::string text2;
  std::string sdk_version;        // tag 3: "1.1.2.3"
  WireList events{"event.EventRecord"};  // tag 4: encoded struct fields
  std::string text5;
  WireMap map6;
  std::string text7;
  std::string text8;
  std::string text9;
  std::string platform;           // tag 10: "win"

  const char* type_name() const override { return "common.RequestPackage"; }
  int Write(WireStream& stream) const override;
  int Read(WireStream& stream) override;
};

// "common.SocketRequestPackage": the payload of a request frame.
struct SocketRequestPackage : WirePackage {
  WireMap headers;   // tag 0: the seven request headers, in order
  std::string body;  // tag 1: the compressed, encrypted RequestPackage

  const char* type_name() const override { return "common.SocketRequestPackage"; }
  int Write(WireStream& stream) const override;
  int Read(WireStream& stream) override;
};
